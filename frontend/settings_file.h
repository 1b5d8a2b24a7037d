#pragma once
// The operator's settings files, KORVEX.CFG and KORVEX.EVT, read line by
// line: one line per read, the end of the file or a failed read ends the
// reading. Either line end is taken, CR LF or the LF of a Linux editor.

#include <cstdint>
#include <string_view>

#include "platform/bounded_string.h"
#include "platform/dos.h"

// Opens name for reading; a file that cannot be opened reads as one empty
// line.
void OpenSettingsFile(TextFile& file, const char* name);
// A number as the data files write one: leading blanks, an optional sign,
// then decimal digits or "$" and hexadecimal digits, and nothing after them.
// Anything else, and any value outside -32768..32767, reads as 0.
int16_t NumberValue(std::string_view text);

// Reads the next line (its first 255 characters kept) into line. False when
// no line follows it: the end of the file, or a read that failed.
bool ReadSettingsLine(TextFile& file, String255& line);
