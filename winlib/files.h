#pragma once
// Whether an ordinary file is there, as the directory search finds it.

#include "platform/bounded_string.h"

// True when an ordinary file matches the name (wildcards included); a
// directory, a hidden or a system file never does. Only the first 79
// characters reach the search.
bool FileExists(String255 name);
