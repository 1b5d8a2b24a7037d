#pragma once
// haproxy's agent check: a TCP port that answers each connection with the
// modem's state in haproxy's words and closes. "up ready maxconn:N" while
// a line is free (N the calls the modem holds at most now: its free lines
// and the calls up, since haproxy counts the connections it has open),
// "drain" when none is free or the sysop took every line out of the hunt,
// "down" when no line is up at all.

#include <string>
#include <vector>

#include "tools/vmodem/callers/listener.h"
#include "tools/vmodem/control/switchboard.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem::control {

std::string AgentAnswer(const std::vector<LineReport>& lines);

class AgentServer {
public:
    // Throws std::runtime_error with a message for the user.
    AgentServer(Loop& loop, const Switchboard& board, const ListenAddress& where);
    const std::string& Bound() const { return listener_.Bound(); }

private:
    void Accept();

    const Switchboard& board_;
    Listener listener_;
    Loop::Watch watch_;
};

}  // namespace vmodem::control
