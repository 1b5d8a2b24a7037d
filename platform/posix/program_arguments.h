#pragma once
// The arguments a DOS command tail becomes when a program is run.

#include <string>
#include <string_view>
#include <vector>

namespace posix {

// The arguments a DOS command tail becomes. "/C rest" (any case, blanks
// before it allowed) is an interpreter call: "-c" and the rest of the line
// as one argument, as a POSIX shell expects. Other tails are split at blanks.
// The tail is code page 437 as typed; the arguments are UTF-8.
std::vector<std::string> ProgramArguments(std::string_view tail);

}  // namespace posix
