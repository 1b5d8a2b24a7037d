#pragma once
// Files of the front end's own that are replaced whole (KORVEX.STS,
// BBSEXE.BAT): the new text goes to a new temporary file that is then
// renamed over the old one. A write cut short leaves the old file or the
// new, never a torn one, and a link planted at either name is replaced, not
// followed.

#include "platform/bounded_string.h"
#include "platform/dos.h"

// Opens temporaryName, new, for writing. False with the system's reason in
// why when it cannot be made.
bool BeginReplacement(TextFile& file, const char* temporaryName, String255& why);
// Puts what was written on the disk and renames it to name. False with the
// reason in why; the temporary file is then gone and the old file kept.
bool FinishReplacement(TextFile& file, const char* temporaryName, const char* name, String255& why);
