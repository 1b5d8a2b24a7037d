#include "tools/vmodem/commands/at_commands.h"

#include <cstdio>
#include <utility>

namespace vmodem {

namespace {

char Upper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// The number after a command letter; `present` false when there is none
// (the command's default, 0, applies). Large numbers saturate so that a
// range check rejects them.
int ParseNumber(std::string_view body, std::size_t& at, bool* present = nullptr) {
    int value = 0;
    bool any = false;
    while (at < body.size() && IsDigit(body[at])) {
        // Past 100000 the value stops growing while its digits are still consumed, so the largest
        // result is 1000009 and the int cannot overflow.
        value = value > 100000 ? value : value * 10 + (body[at] - '0');
        ++at;
        any = true;
    }
    if (present) *present = any;
    return value;
}

std::string_view ResultText(ResultCode code) {
    switch (code) {
        case ResultCode::Ok: return "OK";
        case ResultCode::Connect: return "CONNECT";
        case ResultCode::Ring: return "RING";
        case ResultCode::NoCarrier: return "NO CARRIER";
        case ResultCode::Error: return "ERROR";
        case ResultCode::NoDialtone: return "NO DIALTONE";
        case ResultCode::Busy: return "BUSY";
    }
    return "ERROR";
}

}  // namespace

std::string_view Identity() { return "korvex-vmodem 1.0"; }

// Registers not set here stay 0 from the array's initialiser, which leaves automatic answering
// off.
ModemSettings::ModemSettings() {
    s[sreg::EscapeChar] = '+';
    s[sreg::CarriageReturn] = '\r';
    s[sreg::LineFeed] = '\n';
    s[sreg::Backspace] = '\b';
    s[6] = 2;    // wait for dial tone
    s[7] = 50;   // wait for carrier
    s[8] = 2;    // comma pause
    s[9] = 6;    // carrier detect time
    s[10] = 14;  // carrier loss time
    s[sreg::EscapeGuard] = 50;
}

std::string CommandInterpreter::Result(ResultCode code, std::string_view detail) const {
    if (settings_.quiet) return {};
    // Both characters are read from the registers on each call, so a program that changes S3 or S4
    // changes the framing from the next text on.
    const char cr = static_cast<char>(settings_.s[sreg::CarriageReturn]);
    const char lf = static_cast<char>(settings_.s[sreg::LineFeed]);
    if (!settings_.verbose) return std::to_string(static_cast<int>(code)) + cr;
    std::string text{cr, lf};
    text += ResultText(code);
    text += detail;
    text += cr;
    text += lf;
    return text;
}

// Unlike Result this ignores quiet: ATQ1I still sends the identity, though no OK follows it. With
// verbose off only the leading CR and LF are left out.
std::string CommandInterpreter::Info(std::string_view text) const {
    const char cr = static_cast<char>(settings_.s[sreg::CarriageReturn]);
    const char lf = static_cast<char>(settings_.s[sreg::LineFeed]);
    std::string line;
    if (settings_.verbose) line += {cr, lf};
    line += text;
    line += cr;
    line += lf;
    return line;
}

CommandStep CommandInterpreter::Feed(std::string_view bytes) {
    CommandStep all;
    // Bytes go through one at a time, so settings changed by one line already apply to the next
    // line in the same chunk.
    for (char byte : bytes) {
        CommandStep step = Feed(byte);
        all.output += step.output;
        all.actions.insert(all.actions.end(), step.actions.begin(), step.actions.end());
    }
    return all;
}

CommandStep CommandInterpreter::Feed(char byte) {
    CommandStep step;
    const char cr = static_cast<char>(settings_.s[sreg::CarriageReturn]);
    const char bs = static_cast<char>(settings_.s[sreg::Backspace]);
    // The echo uses the setting as it stands before the byte is handled, so ATE0 is still echoed
    // up to and including its CR.
    if (settings_.echo) step.output += byte;
    if (byte == cr) {
        std::string line;
        // The swap empties typed_ before anything runs, so the next line starts fresh whichever
        // way this branch returns.
        line.swap(typed_);
        // An overlong line is answered with ERROR and none of it is run; the exchange clears the
        // flag for the next line.
        if (std::exchange(overflow_, false)) {
            step.output += Result(ResultCode::Error);
            return step;
        }
        // A modem finds the start of a command at "AT" and ignores what
        // came before it (line noise, a stray result echoed back).
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            // The first AT in either case wins, so xxate1 runs e1. A line without one gets no
            // answer at all.
            if (Upper(line[i]) == 'A' && Upper(line[i + 1]) == 'T') {
                // Stored from the AT on, so last_ holds at least two characters, which the
                // substr(2) for A/ relies on.
                last_ = line.substr(i);
                Execute(std::string_view(line).substr(i + 2), step);
                break;
            }
        }
        return step;
    }
    if (byte == bs || byte == '\x7f') {
        if (!typed_.empty()) {
            typed_.pop_back();
            // After an echoed backspace the space overwrites the old character and the second
            // backspace returns to its place.
            if (settings_.echo) step.output += " \b";
        }
        return step;
    }
    // Dropped so that the LF of a CR LF pair does not become the first character of the next line,
    // where it would also hide an A/.
    if (byte == '\n' || byte == '\0') return step;
    // The line holds 255 characters; the 256th is dropped and sets the flag that turns the line
    // into an ERROR at its CR.
    if (typed_.size() < 255) {
        typed_ += byte;
    } else {
        overflow_ = true;
    }
    // "A/" repeats the last command line at once, without a CR.
    if (typed_.size() == 2 && Upper(typed_[0]) == 'A' && typed_[1] == '/') {
        // Without this the A/ would stay in front of whatever is typed next. last_ is left alone,
        // so A/ can be given again.
        typed_.clear();
        if (settings_.echo) step.output += cr;
        Execute(std::string_view(last_).substr(2), step);
    }
    return step;
}

void CommandInterpreter::Execute(std::string_view body, CommandStep& step) {
    std::size_t at = 0;
    bool failed = false;
    bool resultByLine = false;  // ATA and ATO: the line sends CONNECT or NO CARRIER
    std::string info;
    while (at < body.size() && !failed) {
        const char command = Upper(body[at++]);
        bool present = false;
        switch (command) {
            case ' ': break;
            case 'E':
            case 'V':
            case 'Q': {
                const int value = ParseNumber(body, at);
                if (value > 1) {
                    failed = true;
                } else if (command == 'E') {
                    settings_.echo = value == 1;
                } else if (command == 'V') {
                    settings_.verbose = value == 1;
                } else {
                    settings_.quiet = value == 1;
                }
                break;
            }
            case 'H': {
                const int value = ParseNumber(body, at);
                if (value > 1) {
                    failed = true;
                } else {
                    step.actions.push_back(value == 0 ? Action::HangUp : Action::OffHook);
                }
                break;
            }
            case 'Z':
                ParseNumber(body, at);
                settings_ = ModemSettings{};
                step.actions.push_back(Action::Reset);
                at = body.size();  // the rest of the line goes with the old settings
                break;
            case 'I':
                if (ParseNumber(body, at) > 9) {
                    failed = true;
                } else {
                    info += Info(Identity());
                }
                break;
            case 'A':
                // A and O end the line: no error can follow them, so a line
                // that fails never answers nor goes online.
                step.actions.push_back(Action::Answer);
                resultByLine = true;
                at = body.size();
                break;
            case 'O':
                ParseNumber(body, at);
                step.actions.push_back(Action::Online);
                resultByLine = true;
                at = body.size();
                break;
            case 'D':
                // A virtual modem has no telephone line to dial out on.
                step.output += info;
                step.output += Result(ResultCode::NoDialtone);
                return;
            case 'S': {
                const int number = ParseNumber(body, at, &present);
                // Sn? reads a register, Sn=v sets it; anything else is an error.
                const char how = present && number <= 255 && at < body.size() ? body[at] : '\0';
                if (how == '?') {
                    ++at;
                    char value[4];
                    std::snprintf(value, sizeof value, "%03d", settings_.s[static_cast<std::size_t>(number)]);
                    info += Info(value);
                } else if (how == '=') {
                    ++at;
                    const int value = ParseNumber(body, at);
                    if (value > 255) {
                        failed = true;
                    } else {
                        settings_.s[static_cast<std::size_t>(number)] = static_cast<std::uint8_t>(value);
                    }
                } else {
                    failed = true;
                }
                break;
            }
            case '&':
                // &C, &D, &K, &W ... are accepted; &F is the factory settings.
                if (at >= body.size() || Upper(body[at]) < 'A' || Upper(body[at]) > 'Z') {
                    failed = true;
                } else {
                    const char which = Upper(body[at++]);
                    ParseNumber(body, at);
                    if (which == 'F') settings_ = ModemSettings{};
                }
                break;
            case '+':
            case '#': {
                // Extended commands run to a ';' or the end of the line.
                std::size_t end = body.find(';', at);
                if (end == std::string_view::npos) end = body.size();
                std::string_view text = body.substr(at, end - at);
                std::size_t nameEnd = text.find_first_of("=?");
                if (nameEnd == std::string_view::npos) nameEnd = text.size();
                std::string name(1, command);
                for (char ch : text.substr(0, nameEnd)) name += Upper(ch);
                CommandStep extended;
                if (!Extended(name, text.substr(nameEnd), extended)) {
                    failed = true;
                } else {
                    info += extended.output;
                }
                at = end < body.size() ? end + 1 : end;
                break;
            }
            case 'L':
            case 'M':
            case 'X':
            case 'B':
            case 'N':
            case 'W':
            case 'Y':
            case 'P':
            case 'T':
            case 'C':
            case 'F':
                ParseNumber(body, at);  // speaker, dial style, result set ...: nothing to do here
                break;
            default: failed = true; break;
        }
    }
    step.output += info;
    if (failed) {
        step.output += Result(ResultCode::Error);
    } else if (!resultByLine) {
        step.output += Result(ResultCode::Ok);
    }
}

// Both names work the same caller ID switch: ? reads it, =? lists its range, and =0 or =1 sets it.
// The rest is compared whole, so a bare name or a trailing blank returns false and ends the line
// in ERROR.
bool CommandInterpreter::Extended(std::string_view name, std::string_view rest, CommandStep& step) {
    if (name != "+VCID" && name != "#CID") return false;
    if (rest == "?") {
        step.output += Info(std::string(name) + ": " + (settings_.callerId ? "1" : "0"));
        return true;
    }
    if (rest == "=?") {
        step.output += Info(std::string(name) + ": (0-1)");
        return true;
    }
    if (rest == "=0" || rest == "=1") {
        settings_.callerId = rest == "=1";
        return true;
    }
    return false;
}

}  // namespace vmodem
