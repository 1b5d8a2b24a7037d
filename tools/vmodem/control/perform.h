#pragma once
// A sysop's request carried out on the switchboard, whichever way it came
// (the control socket, the board): the answer line. The spy is the
// caller's to set up; here it is refused.

#include <string>

#include "tools/vmodem/control/protocol.h"
#include "tools/vmodem/control/switchboard.h"

namespace vmodem::control {

std::string Perform(Switchboard& board, const Request& request, bool withOpeners = true);

}  // namespace vmodem::control
