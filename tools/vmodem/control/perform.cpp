#include "tools/vmodem/control/perform.h"

#include <unistd.h>

#include "tools/vmodem/control/openers.h"
#include "tools/vmodem/log/call_log.h"

namespace vmodem::control {

std::string Perform(Switchboard& board, const Request& request, bool withOpeners) {
    const std::vector<LineReport> lines = board.Lines();
    std::vector<std::size_t> chosen;
    if (!request.line.empty()) {
        const bool many = request.command == Command::Down || request.command == Command::Up;
        auto resolved = ResolveLines(request.line, lines, many);
        if (auto* error = std::get_if<std::string>(&resolved)) return ErrorAnswer(*error);
        chosen = std::get<std::vector<std::size_t>>(resolved);
    }
    switch (request.command) {
        case Command::Status: {
            StatusSnapshot status;
            status.lines = lines;
            if (withOpeners) {
                std::vector<std::string> devices;
                for (const LineReport& report : lines) devices.push_back(report.device);
                status.openers = OpenersOf(devices, static_cast<int>(::getpid()));
            }
            status.listeners = board.Listeners();
            status.bans = board.Bans();
            status.lastCalls = board.LastCalls();
            status.now = Clock::now();
            status.wallNow = std::chrono::system_clock::now();
            return StatusAnswer(status);
        }
        case Command::Down:
        case Command::Up: {
            // The log names the lines by the modem's own links, never by what the request said.
            std::string named;
            for (const std::size_t index : chosen) {
                board.Hold(index, request.command == Command::Down);
                named += (named.empty() ? "" : ", ") + lines[index].link;
            }
            Log(std::string("control: ") + (request.command == Command::Down ? "down " : "up ") + named);
            return OkAnswer();
        }
        case Command::HangUp:
            if (!board.HangUp(chosen.front())) return ErrorAnswer("no call on line " + request.line);
            Log("control: hung up " + lines[chosen.front()].link);
            return OkAnswer();
        case Command::Ban:
            board.Ban(request.address,
                      request.seconds ? std::optional(std::chrono::seconds(*request.seconds)) : std::nullopt);
            Log("control: banned " + request.address);
            return OkAnswer();
        case Command::Unban:
            if (!board.Unban(request.address)) return ErrorAnswer("no ban on " + request.address);
            Log("control: unbanned " + request.address);
            return OkAnswer();
        case Command::Spy: break;
    }
    return ErrorAnswer("spy is not carried out here");
}

}  // namespace vmodem::control
