#pragma once
// A small command prompt behind "Drop to DOS": each typed line runs through
// the command interpreter named by COMSPEC, with a search for the program
// itself when the interpreter reports failure. EXIT returns.

#include "platform/bounded_string.h"

// Returns on EXIT, or at once when 5 KB or less of memory is free. The
// caller shows the cursor before and hides it after.
void DosShell(const String255& title);
