#include "tools/vmodem/control/agent.h"

#include <sys/socket.h>

#include "tools/vmodem/log/call_log.h"

namespace vmodem::control {

std::string AgentAnswer(const std::vector<LineReport>& lines) {
    int free = 0, calls = 0, up = 0;
    bool allHeld = !lines.empty();
    for (const LineReport& line : lines) {
        if (!line.held) allHeld = false;
        const bool call = line.caller.has_value();
        if (call) ++calls;
        if (line.state != "down" || call) ++up;
        if (line.state == "free" && !line.held && !line.offHook) ++free;
    }
    if (allHeld) return "drain\n";
    if (up == 0) return "down\n";
    if (free == 0) return "drain\n";
    // "ready" ends a drain haproxy was told before.
    return "up ready maxconn:" + std::to_string(free + calls) + "\n";
}

AgentServer::AgentServer(Loop& loop, const Switchboard& board, const ListenAddress& where)
    : board_(board), listener_(where) {
    watch_ = Loop::Watch(loop, listener_.Get(), [this](unsigned) { Accept(); });
    watch_.Want(Loop::Readable);
    Log("agent check on " + listener_.Bound());
}

void AgentServer::Accept() {
    for (int i = 0; i < 16; ++i) {
        std::optional<Accepted> accepted = listener_.Accept();
        if (!accepted) return;
        // One short line fits any socket buffer: sent at once, never waited for.
        const std::string answer = AgentAnswer(board_.Lines());
        ::send(accepted->fd.Get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(accepted->fd.Get(), SHUT_WR);
        // What haproxy may have sent (agent-send) is read away, so that the
        // close sends no reset that could lose the answer.
        char ignored[512];
        while (::recv(accepted->fd.Get(), ignored, sizeof ignored, MSG_DONTWAIT) > 0) {
        }
    }
}

}  // namespace vmodem::control
