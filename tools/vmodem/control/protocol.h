#pragma once
// The control socket's language: one JSON object a line each way. A request
// names its command and its arguments,
//   {"command":"status"}
//   {"command":"down","line":"2"}        (a number from 1, a link, or "all")
//   {"command":"hangup","line":"node1/COM1"}
//   {"command":"ban","address":"192.0.2.7","seconds":600}
//   {"command":"spy","line":"1","chat":false}
// and every answer has "ok", with "error" when false. Pure: no socket, no
// clock of its own, so every form is tested alone.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/vmodem/control/switchboard.h"

namespace vmodem::control {

// The longest request line taken; a longer one is refused.
inline constexpr std::size_t MaxRequestLine = 4096;

enum class Command { Status, Down, Up, HangUp, Ban, Unban, Spy };

struct Request {
    Command command = Command::Status;
    std::string line;             // Down, Up, HangUp, Spy
    std::string address;          // Ban, Unban: numeric, checked
    std::optional<long> seconds;  // Ban
    bool chat = false;            // Spy
};

// The request, or what is wrong with it.
std::variant<Request, std::string> ParseRequest(std::string_view text);
// The request as its line, newline included (what `ctl` sends).
std::string RequestLine(const Request& request);

// The lines a request names, as indexes, or what is wrong ("all" only when
// `allowAll`).
std::variant<std::vector<std::size_t>, std::string> ResolveLines(std::string_view which,
                                                                 const std::vector<LineReport>& lines, bool allowAll);

// A program that has a line open, as the system tells.
struct Opener {
    int pid = 0;
    std::string name;
};

struct StatusSnapshot {
    std::vector<LineReport> lines;
    std::vector<std::vector<Opener>> openers;  // one list a line (may be shorter: none known)
    std::vector<std::string> listeners;
    std::vector<BanReport> bans;
    std::vector<std::string> lastCalls;  // newest first
    Clock::time_point now{};
    std::chrono::system_clock::time_point wallNow{};
};

// The answers, each one line with its newline.
std::string StatusAnswer(const StatusSnapshot& status);
std::string OkAnswer();
std::string ErrorAnswer(std::string_view error);

// A status answer as a table for people; throws std::runtime_error when the
// answer is not a status.
std::string StatusTable(std::string_view answer);

}  // namespace vmodem::control
