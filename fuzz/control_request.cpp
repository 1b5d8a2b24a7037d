// The control socket's request line on arbitrary bytes, answered as the
// socket answers it (the parser, then the request carried out on a
// switchboard of two lines), checked against a plain reading of the
// language: every answer is one JSON object on one line with "ok", an
// error with its words; an unknown command is answered as one; a request
// is taken exactly when its command takes each of its fields with a value
// of the right kind; and a request taken reads back the same from the
// line ctl would send for it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/control/perform.h"
#include "tools/vmodem/control/protocol.h"

namespace {

namespace control = vmodem::control;
using nlohmann::json;

class TwoLines : public control::Switchboard {
public:
    std::vector<control::LineReport> Lines() const override {
        control::LineReport first;
        first.link = "COM1";
        first.state = "connected";
        control::LineReport second;
        second.link = "node2/COM1";
        second.state = "free";
        return {first, second};
    }
    std::vector<std::string> Listeners() const override { return {"127.0.0.1:2323 (telnet)"}; }
    std::vector<control::BanReport> Bans() const override { return {}; }
    std::vector<std::string> LastCalls() const override { return {}; }
    void Hold(std::size_t line, bool) override { FUZZ_CHECK(line < 2); }
    bool HangUp(std::size_t line) override {
        FUZZ_CHECK(line < 2);
        return line == 0;
    }
    void Ban(const std::string& address, std::optional<std::chrono::seconds>) override { FUZZ_CHECK(!address.empty()); }
    bool Unban(const std::string&) override { return false; }
    void AddSpy(std::size_t, control::Spy&) override { FUZZ_CHECK(false); }
    void RemoveSpy(std::size_t, control::Spy&) override { FUZZ_CHECK(false); }
    bool Type(std::size_t, std::string_view) override { return false; }
};

// The fields each command takes.
const std::map<std::string, std::set<std::string>>& Fields() {
    static const std::map<std::string, std::set<std::string>> fields{{"status", {}},
                                                                     {"down", {"line"}},
                                                                     {"up", {"line"}},
                                                                     {"hangup", {"line"}},
                                                                     {"ban", {"address", "seconds"}},
                                                                     {"unban", {"address"}},
                                                                     {"spy", {"line", "chat"}}};
    return fields;
}

// Whether a request of a known command is one the language takes, but for
// the address's own form (which the guard's parser judges): none, a
// wrong field, a value of the wrong kind or a missing one.
enum class Plain { Taken, TakenIfAddress, Refused };

Plain Read(const json& request, const std::string& command) {
    const std::set<std::string>& takes = Fields().at(command);
    for (const auto& [key, value] : request.items()) {
        if (key == "command") continue;
        if (!takes.contains(key)) return Plain::Refused;
        if (key == "line" && !(value.is_number_integer() || value.is_string())) return Plain::Refused;
        if (key == "address" && !value.is_string()) return Plain::Refused;
        if (key == "chat" && !value.is_boolean()) return Plain::Refused;
        if (key == "seconds") {
            if (value.is_number_unsigned()) {
                if (value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 31536000) return Plain::Refused;
            } else if (!value.is_number_integer() || value.get<std::int64_t>() < 1) {
                return Plain::Refused;
            }
        }
    }
    if (takes.contains("line")) {
        const auto line = request.find("line");
        if (line == request.end() || (line->is_string() && line->get<std::string>().empty())) return Plain::Refused;
    }
    if (takes.contains("address")) {
        const auto address = request.find("address");
        if (address == request.end()) return Plain::Refused;
        return Plain::TakenIfAddress;
    }
    return Plain::Taken;
}

// One line, one JSON object with a boolean "ok"; with an error's words when false.
json Answer(const std::string& answer) {
    FUZZ_CHECK(!answer.empty() && answer.back() == '\n');
    FUZZ_CHECK(answer.find('\n') == answer.size() - 1);
    const json parsed = json::parse(answer, nullptr, false);
    FUZZ_CHECK(parsed.is_object());
    FUZZ_CHECK(parsed.contains("ok") && parsed["ok"].is_boolean());
    if (!parsed["ok"].get<bool>()) {
        FUZZ_CHECK(parsed.contains("error") && parsed["error"].is_string() &&
                   !parsed["error"].get<std::string>().empty());
    }
    return parsed;
}

bool SameRequest(const control::Request& a, const control::Request& b) {
    return a.command == b.command && a.line == b.line && a.address == b.address && a.seconds == b.seconds &&
           a.chat == b.chat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(bytes), size);
    TwoLines board;
    const auto parsed = control::ParseRequest(line);
    const auto* error = std::get_if<std::string>(&parsed);
    std::string answer;
    if (error) {
        answer = control::ErrorAnswer(*error);
    } else if (std::get<control::Request>(parsed).command != control::Command::Spy) {
        answer = control::Perform(board, std::get<control::Request>(parsed), false);
    } else {
        answer = control::OkAnswer();  // the socket's own to set up
    }
    const json shown = Answer(answer);

    const json request = size > control::MaxRequestLine ? json(nullptr) : json::parse(line, nullptr, false);
    if (size > control::MaxRequestLine) {
        FUZZ_CHECK(error && *error == "request too long");
        return 0;
    }
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
        FUZZ_CHECK(error);
        return 0;
    }
    const std::string command = request["command"].get<std::string>();
    if (!Fields().contains(command)) {
        FUZZ_CHECK(error && *error == "unknown command: " + command);
        FUZZ_CHECK(shown["error"] == *error);
        return 0;
    }
    const Plain plain = Read(request, command);
    if (plain == Plain::Refused) FUZZ_CHECK(error);
    if (plain == Plain::Taken) FUZZ_CHECK(!error);
    if (plain == Plain::TakenIfAddress && error) FUZZ_CHECK(error->starts_with("not an address: "));
    if (error) return 0;
    const control::Request& taken = std::get<control::Request>(parsed);
    std::string again = control::RequestLine(taken);
    FUZZ_CHECK(again.back() == '\n');
    again.pop_back();
    const auto reread = control::ParseRequest(again);
    FUZZ_CHECK(std::holds_alternative<control::Request>(reread));
    FUZZ_CHECK(SameRequest(std::get<control::Request>(reread), taken));
    return 0;
}
