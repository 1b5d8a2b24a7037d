#pragma once
// `korvex-vmodem ctl`: the sysop's command on a running modem's control
// socket: its status as a table or JSON, a line down or up, a call hung up,
// a ban, and the spy on a line's screen.

#include <string>
#include <vector>

namespace vmodem::control {

// The arguments after "ctl"; the exit status (0 done, 1 refused or failed,
// 2 a bad command line).
int RunCtl(const std::vector<std::string>& arguments);

}  // namespace vmodem::control
