#pragma once
// korvex --check: KORVEX.CFG and KORVEX.EVT read line by line as the
// program reads them, each line with what it reads as and what about it
// will surprise a sysop.

#include <string>

// Reads both files of the current directory and says what they read as on
// standard output (nothing when quiet). 0 when nothing found would stop a
// node, 1 otherwise.
int CheckSettingsFiles(bool quiet);

// The start-up failure line for a port setting that names no port: the
// KORVEX.CFG line it comes from, or that there is none.
std::string NoPortNote();
