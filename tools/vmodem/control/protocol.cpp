#include "tools/vmodem/control/protocol.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/vmodem/guard/deny_list.h"

namespace vmodem::control {

namespace {

using nlohmann::json;

// The longest ban a sysop sets: a year.
constexpr long MaxBanSeconds = 31536000;

const std::map<std::string, Command, std::less<>>& Commands() {
    static const std::map<std::string, Command, std::less<>> commands{
        {"status", Command::Status}, {"down", Command::Down},   {"up", Command::Up},  {"hangup", Command::HangUp},
        {"ban", Command::Ban},       {"unban", Command::Unban}, {"spy", Command::Spy}};
    return commands;
}

std::string NameOf(Command command) {
    for (const auto& [name, value] : Commands()) {
        if (value == command) return name;
    }
    return "status";
}

bool TakesLine(Command command) {
    return command == Command::Down || command == Command::Up || command == Command::HangUp || command == Command::Spy;
}

std::string WallText(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

std::chrono::system_clock::time_point WallOf(const StatusSnapshot& status, Clock::time_point at) {
    return status.wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - status.now);
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string Duration(double seconds) {
    const long whole = seconds < 0 ? 0 : static_cast<long>(seconds);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

// A field of the table: what a caller sent (a user name) is shown, never
// acted on by the sysop's terminal.
std::string Printable(const std::string& text) {
    std::string shown;
    for (const char ch : text) shown += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? '?' : ch;
    return shown;
}

}  // namespace

std::variant<Request, std::string> ParseRequest(std::string_view text) {
    if (text.size() > MaxRequestLine) return std::string("request too long");
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::string("not a JSON object");
    const auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) return std::string("no command");
    const auto found = Commands().find(command->get<std::string>());
    if (found == Commands().end()) return "unknown command: " + command->get<std::string>();
    Request request;
    request.command = found->second;
    for (const auto& [key, value] : parsed.items()) {
        if (key == "command") continue;
        if (key == "line" && TakesLine(request.command)) {
            if (value.is_number_integer()) {
                request.line = std::to_string(value.get<long>());
            } else if (value.is_string()) {
                request.line = value.get<std::string>();
            } else {
                return std::string("line must be a number or a name");
            }
        } else if (key == "address" && (request.command == Command::Ban || request.command == Command::Unban)) {
            if (!value.is_string()) return std::string("address must be a string");
            const std::optional<IpAddress> address = ParseAddress(value.get<std::string>());
            if (!address) return "not an address: " + value.get<std::string>();
            request.address = address->ToString();
        } else if (key == "seconds" && request.command == Command::Ban) {
            if (!value.is_number_integer() || value.get<long>() < 1 || value.get<long>() > MaxBanSeconds) {
                return "seconds must be a whole number from 1 to " + std::to_string(MaxBanSeconds);
            }
            request.seconds = value.get<long>();
        } else if (key == "chat" && request.command == Command::Spy) {
            if (!value.is_boolean()) return std::string("chat must be true or false");
            request.chat = value.get<bool>();
        } else {
            return "unknown field for " + NameOf(request.command) + ": " + key;
        }
    }
    if (TakesLine(request.command) && request.line.empty()) return NameOf(request.command) + " needs a line";
    if ((request.command == Command::Ban || request.command == Command::Unban) && request.address.empty()) {
        return NameOf(request.command) + " needs an address";
    }
    return request;
}

std::string RequestLine(const Request& request) {
    json line{{"command", NameOf(request.command)}};
    if (TakesLine(request.command)) line["line"] = request.line;
    if (request.command == Command::Ban || request.command == Command::Unban) line["address"] = request.address;
    if (request.seconds) line["seconds"] = *request.seconds;
    if (request.command == Command::Spy) line["chat"] = request.chat;
    return line.dump() + "\n";
}

std::variant<std::vector<std::size_t>, std::string> ResolveLines(std::string_view which,
                                                                 const std::vector<LineReport>& lines, bool allowAll) {
    std::vector<std::size_t> chosen;
    if (which == "all") {
        if (!allowAll) return std::string("one line only, not all");
        for (std::size_t i = 0; i < lines.size(); ++i) chosen.push_back(i);
        return chosen;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].link == which) return std::vector<std::size_t>{i};
    }
    const bool digits =
        !which.empty() && which.size() <= 6 && which.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
        const std::size_t number = std::stoul(std::string(which));
        if (number >= 1 && number <= lines.size()) return std::vector<std::size_t>{number - 1};
    }
    return "no such line: " + std::string(which) + " (1 to " + std::to_string(lines.size()) + " or a link)";
}

std::string StatusAnswer(const StatusSnapshot& status) {
    json lines = json::array();
    for (std::size_t i = 0; i < status.lines.size(); ++i) {
        const LineReport& line = status.lines[i];
        json programs = json::array();
        if (i < status.openers.size()) {
            for (const Opener& opener : status.openers[i])
                programs.push_back({{"pid", opener.pid}, {"name", opener.name}});
        }
        json caller = nullptr;
        if (line.caller) {
            caller = {{"protocol", line.caller->protocol},
                      {"address", line.caller->address},
                      {"port", line.caller->port},
                      {"user", line.caller->user}};
        }
        lines.push_back({{"line", i + 1},
                         {"link", line.link},
                         {"device", line.device},
                         {"state", line.state},
                         {"held", line.held},
                         {"program_open", line.programOpen},
                         {"programs", programs},
                         {"off_hook", line.offHook},
                         {"caller", caller},
                         {"since", WallText(WallOf(status, line.since))},
                         {"seconds", SecondsBetween(line.since, status.now)},
                         {"speed", line.speed},
                         {"bytes_in", line.bytesIn},
                         {"bytes_out", line.bytesOut},
                         {"s0", line.autoAnswer},
                         {"caller_id", line.callerId}});
    }
    json bans = json::array();
    for (const BanReport& ban : status.bans) {
        bans.push_back({{"address", ban.address},
                        {"until", WallText(WallOf(status, ban.until))},
                        {"seconds_left", SecondsBetween(status.now, ban.until)}});
    }
    const json answer{{"ok", true},
                      {"lines", lines},
                      {"listeners", status.listeners},
                      {"bans", bans},
                      {"last_calls", status.lastCalls}};
    // A caller's bytes (an SSH user name) may be anything: replaced, never refused.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string OkAnswer() { return "{\"ok\":true}\n"; }

std::string ErrorAnswer(std::string_view error) {
    return json{{"ok", false}, {"error", std::string(error)}}.dump(-1, ' ', false, json::error_handler_t::replace) +
           "\n";
}

std::string StatusTable(std::string_view answer) {
    const json status = json::parse(answer, nullptr, false);
    if (status.is_discarded() || !status.is_object() || !status.value("ok", false) || !status.contains("lines")) {
        throw std::runtime_error("not a status answer");
    }
    std::string table;
    char row[512];
    std::snprintf(row, sizeof row, "%-4s %-16s %-10s %-5s %-34s %-8s %-6s %9s %9s %-20s %s\n", "LINE", "LINK", "STATE",
                  "HUNT", "CALLER", "SINCE", "SPEED", "IN", "OUT", "PROGRAM", "S0 CID");
    table += row;
    for (const json& line : status["lines"]) {
        std::string caller = "-";
        if (line["caller"].is_object()) {
            const json& who = line["caller"];
            caller = who.value("protocol", "") + " ";
            if (!who.value("user", "").empty()) caller += Printable(who.value("user", "")) + "@";
            caller += who.value("address", "");
        }
        std::string programs;
        for (const json& program : line["programs"]) {
            if (!programs.empty()) programs += ",";
            programs += Printable(program.value("name", "")) + "(" + std::to_string(program.value("pid", 0)) + ")";
        }
        if (programs.empty()) programs = line.value("program_open", false) ? "open" : "-";
        const std::string speed = line.value("speed", 0L) > 0 ? std::to_string(line.value("speed", 0L)) : "-";
        std::string state = line.value("state", "?");
        if (line.value("off_hook", false)) state += "/ATH1";
        std::snprintf(row, sizeof row, "%-4d %-16s %-10s %-5s %-34s %-8s %-6s %9" PRIu64 " %9" PRIu64 " %-20s %d %s\n",
                      line.value("line", 0), Printable(line.value("link", "")).c_str(), state.c_str(),
                      line.value("held", false) ? "no" : "yes", caller.c_str(),
                      Duration(line.value("seconds", 0.0)).c_str(), speed.c_str(),
                      line.value("bytes_in", std::uint64_t{0}), line.value("bytes_out", std::uint64_t{0}),
                      programs.c_str(), line.value("s0", 0), line.value("caller_id", false) ? "on" : "off");
        table += row;
    }
    table += "\nlisteners:";
    for (const json& where : status.value("listeners", json::array())) table += " " + where.get<std::string>();
    if (status.value("listeners", json::array()).empty()) table += " none";
    table += "\nbans:";
    if (status.value("bans", json::array()).empty()) table += " none";
    table += "\n";
    for (const json& ban : status.value("bans", json::array())) {
        std::snprintf(row, sizeof row, "  %-40s until %s (%s left)\n", ban.value("address", "").c_str(),
                      ban.value("until", "").c_str(), Duration(ban.value("seconds_left", 0.0)).c_str());
        table += row;
    }
    return table;
}

}  // namespace vmodem::control
