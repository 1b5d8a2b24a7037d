#pragma once
// Which programs have a file open, as /proc tells: for the sysop's view of
// who holds each line. A process this user may not look into is not
// listed; the modem itself (`self`) never is.

#include <string>
#include <vector>

#include "tools/vmodem/control/protocol.h"

namespace vmodem::control {

// One list for each path, in order; one pass over /proc for all of them.
std::vector<std::vector<Opener>> OpenersOf(const std::vector<std::string>& paths, int self);

}  // namespace vmodem::control
