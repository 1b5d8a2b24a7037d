// The modem's command mode and its "+++" escape on arbitrary bytes.
//
// The command interpreter is checked against a plain model of the Hayes
// command set it speaks: the echo, backspace, the 255-character line, "A/",
// every command's effect on the settings, its result text in the form the
// settings ask for, and the actions handed to the line (never an answer
// from a line with an error). Fed a byte at a time and all at once, it must
// do the same.
//
// The escape guard is checked against the rule itself, worked out from the
// times of the bytes: three escape characters, each within the guard time
// of the one before, after a guard time of silence, become the escape once
// the guard time has passed with nothing after them; the line looks at it
// before each read and at every pause, as the modem's loop does.
//
// Input: the guard time (S12, fiftieths of a second), the escape character
// (above 127: no escape), then the bytes typed; for the guard, FE nn is a
// pause of nn fiftieths of a second (FE FE types FE itself).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/vmodem/commands/at_commands.h"
#include "tools/vmodem/commands/escape_guard.h"

namespace {

using vmodem::Action;
using vmodem::CommandInterpreter;
using vmodem::CommandStep;
using vmodem::ModemSettings;
using vmodem::ResultCode;

char Upper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// The Hayes command set as the modem speaks it, written plainly.
class PlainModem {
public:
    CommandStep Type(char byte) {
        CommandStep step;
        const char cr = static_cast<char>(s_.s[3]);
        if (s_.echo) step.output += byte;
        if (byte == cr) {
            const std::string line = typed_;
            const bool overflow = overflow_;
            typed_.clear();
            overflow_ = false;
            if (overflow) {
                step.output += Result(ResultCode::Error);
                return step;
            }
            for (std::size_t i = 0; i + 1 < line.size(); ++i) {
                if (Upper(line[i]) == 'A' && Upper(line[i + 1]) == 'T') {
                    last_ = line.substr(i);
                    Run(line.substr(i + 2), step);
                    break;
                }
            }
            return step;
        }
        if (byte == static_cast<char>(s_.s[5]) || byte == '\x7f') {
            if (!typed_.empty()) {
                typed_.pop_back();
                if (s_.echo) step.output += " \b";
            }
            return step;
        }
        if (byte == '\n' || byte == '\0') return step;
        if (typed_.size() == 255) {
            overflow_ = true;
            return step;
        }
        typed_ += byte;
        if (typed_.size() == 2 && Upper(typed_[0]) == 'A' && typed_[1] == '/') {
            typed_.clear();
            if (s_.echo) step.output += cr;
            Run(last_.substr(2), step);
        }
        return step;
    }

    const ModemSettings& Settings() const { return s_; }

private:
    std::string Result(ResultCode code) const {
        static const char* const Texts[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR", "", "NO DIALTONE", "BUSY"};
        if (s_.quiet) return "";
        const char cr = static_cast<char>(s_.s[3]);
        const char lf = static_cast<char>(s_.s[4]);
        if (!s_.verbose) return std::to_string(static_cast<int>(code)) + cr;
        return std::string{cr, lf} + Texts[static_cast<int>(code)] + cr + lf;
    }
    std::string Info(const std::string& text) const {
        const char cr = static_cast<char>(s_.s[3]);
        const char lf = static_cast<char>(s_.s[4]);
        return (s_.verbose ? std::string{cr, lf} : std::string()) + text + cr + lf;
    }

    // Digits after a command; none reads as 0. Large values only need to
    // stay large.
    static long Number(const std::string& body, std::size_t& at, bool* any = nullptr) {
        long value = 0;
        const std::size_t start = at;
        while (at < body.size() && IsDigit(body[at])) value = std::min(value * 10 + (body[at++] - '0'), 10000000L);
        if (any) *any = at > start;
        return value;
    }

    void Run(const std::string& body, CommandStep& step) {
        std::string info;
        bool error = false;
        bool lineAnswers = false;
        std::size_t at = 0;
        while (at < body.size() && !error) {
            const char command = Upper(body[at++]);
            if (command == ' ') continue;
            if (command == 'E' || command == 'V' || command == 'Q' || command == 'H') {
                const long value = Number(body, at);
                if (value > 1) {
                    error = true;
                } else if (command == 'E') {
                    s_.echo = value == 1;
                } else if (command == 'V') {
                    s_.verbose = value == 1;
                } else if (command == 'Q') {
                    s_.quiet = value == 1;
                } else {
                    step.actions.push_back(value == 0 ? Action::HangUp : Action::OffHook);
                }
            } else if (command == 'Z') {
                s_ = ModemSettings{};
                step.actions.push_back(Action::Reset);
                break;
            } else if (command == 'I') {
                if (Number(body, at) > 9) {
                    error = true;
                } else {
                    info += Info(std::string(vmodem::Identity()));
                }
            } else if (command == 'A' || command == 'O') {
                step.actions.push_back(command == 'A' ? Action::Answer : Action::Online);
                lineAnswers = true;
                break;
            } else if (command == 'D') {
                step.output += info + Result(ResultCode::NoDialtone);
                return;
            } else if (command == 'S') {
                bool any = false;
                const long number = Number(body, at, &any);
                if (!any || number > 255 || at >= body.size() || (body[at] != '?' && body[at] != '=')) {
                    error = true;
                } else if (body[at++] == '?') {
                    char value[8];
                    std::snprintf(value, sizeof value, "%03d", s_.s[static_cast<std::size_t>(number)]);
                    info += Info(value);
                } else {
                    const long value = Number(body, at);
                    if (value > 255) {
                        error = true;
                    } else {
                        s_.s[static_cast<std::size_t>(number)] = static_cast<std::uint8_t>(value);
                    }
                }
            } else if (command == '&') {
                if (at >= body.size() || Upper(body[at]) < 'A' || Upper(body[at]) > 'Z') {
                    error = true;
                } else {
                    if (Upper(body[at++]) == 'F') s_ = ModemSettings{};
                    Number(body, at);
                }
            } else if (command == '+' || command == '#') {
                std::size_t end = body.find(';', at);
                if (end == std::string::npos) end = body.size();
                const std::string text = body.substr(at, end - at);
                std::size_t split = text.find_first_of("=?");
                if (split == std::string::npos) split = text.size();
                std::string name(1, command);
                for (std::size_t i = 0; i < split; ++i) name += Upper(text[i]);
                const std::string rest = text.substr(split);
                if (name != "+VCID" && name != "#CID") {
                    error = true;
                } else if (rest == "?") {
                    info += Info(name + ": " + (s_.callerId ? "1" : "0"));
                } else if (rest == "=?") {
                    info += Info(name + ": (0-1)");
                } else if (rest == "=0" || rest == "=1") {
                    s_.callerId = rest == "=1";
                } else {
                    error = true;
                }
                at = end < body.size() ? end + 1 : end;
            } else if (std::string_view("LMXBNWYPTCF").find(command) != std::string_view::npos) {
                Number(body, at);
            } else {
                error = true;
            }
        }
        step.output += info;
        if (error) {
            step.output += Result(ResultCode::Error);
            std::vector<Action> kept;
            for (const Action action : step.actions) {
                if (action != Action::Answer && action != Action::Online) kept.push_back(action);
            }
            step.actions = kept;
        } else if (!lineAnswers) {
            step.output += Result(ResultCode::Ok);
        }
    }

    ModemSettings s_;
    std::string typed_;
    std::string last_ = "AT";
    bool overflow_ = false;
};

bool SameSettings(const ModemSettings& a, const ModemSettings& b) {
    return a.echo == b.echo && a.verbose == b.verbose && a.quiet == b.quiet && a.callerId == b.callerId && a.s == b.s;
}

void CheckCommands(std::string_view typed) {
    CommandInterpreter modem;
    PlainModem plain;
    CommandStep all;
    for (const char byte : typed) {
        const CommandStep step = modem.Feed(byte);
        const CommandStep expected = plain.Type(byte);
        FUZZ_CHECK(step.output == expected.output);
        FUZZ_CHECK(step.actions == expected.actions);
        FUZZ_CHECK(SameSettings(modem.Settings(), plain.Settings()));
        all.output += step.output;
        all.actions.insert(all.actions.end(), step.actions.begin(), step.actions.end());
    }
    CommandInterpreter atOnce;
    const CommandStep whole = atOnce.Feed(typed);
    FUZZ_CHECK(whole.output == all.output && whole.actions == all.actions);
}

using Clock = vmodem::EscapeGuard::Clock;
constexpr auto Fiftieth = std::chrono::milliseconds(20);

// The escape rule worked out from the bytes' times, as the line looks at it.
class PlainEscape {
public:
    PlainEscape(Clock::time_point start, unsigned escape, Clock::duration guard)
        : escape_(escape), guard_(guard), lastByte_(start) {}

    void Data(std::string_view bytes, Clock::time_point now) {
        for (const char byte : bytes) {
            if (escape_ <= 127 && static_cast<unsigned char>(byte) == escape_) {
                // A run of escape characters, each close to the one before,
                // counts from the one that followed a silence.
                if (run_ > 0 && now - lastByte_ < guard_) {
                    ++run_;
                } else {
                    run_ = now - lastByte_ >= guard_ ? 1 : 0;
                }
            } else {
                run_ = 0;
            }
            lastByte_ = now;
        }
    }

    bool Check(Clock::time_point now) {
        if (run_ != 3 || now - lastByte_ < guard_) return false;
        run_ = 0;
        return true;
    }

private:
    unsigned escape_;
    Clock::duration guard_;
    Clock::time_point lastByte_;
    int run_ = 0;  // escape characters in the present run; more than 3 is no escape
};

void CheckEscape(const uint8_t* bytes, std::size_t size, unsigned escape, Clock::duration guard) {
    Clock::time_point now{};
    vmodem::EscapeGuard line;
    line.Start(now);
    PlainEscape plain(now, escape, guard);
    const auto look = [&] {
        const bool expected = plain.Check(now);
        if (const std::optional<Clock::time_point> deadline = line.Deadline()) {
            FUZZ_CHECK(expected == (*deadline <= now));
        } else {
            FUZZ_CHECK(!expected);
        }
        FUZZ_CHECK(line.Check(now) == expected);
    };
    std::string chunk;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == 0xFE && i + 1 < size && bytes[i + 1] != 0xFE) {
            look();
            line.Data(chunk, now, escape, guard);
            plain.Data(chunk, now);
            chunk.clear();
            now += bytes[++i] * Fiftieth;
            look();
        } else {
            if (bytes[i] == 0xFE && i + 1 < size) ++i;
            chunk += static_cast<char>(bytes[i]);
        }
    }
    look();
    line.Data(chunk, now, escape, guard);
    plain.Data(chunk, now);
    now += guard;
    look();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const Clock::duration guard = bytes[0] * Fiftieth;
    const unsigned escape = bytes[1];
    CheckCommands(std::string_view(reinterpret_cast<const char*>(bytes + 2), size - 2));
    CheckEscape(bytes + 2, size - 2, escape, guard);
    return 0;
}
