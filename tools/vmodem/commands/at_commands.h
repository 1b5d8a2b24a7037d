#pragma once
// The modem's command mode as a pure interpreter: bytes typed by the program
// on the line go in, the echo and the result text come out, and what the
// line itself must do (answer, hang up, go back on line) is handed back as
// actions. No descriptors, no clock: the line owns those.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vmodem {

// Numeric forms are the classic Hayes codes.
enum class ResultCode { Ok = 0, Connect = 1, Ring = 2, NoCarrier = 3, Error = 4, NoDialtone = 6, Busy = 7 };

// S-registers with a meaning here; the others are stored and read back.
namespace sreg {
constexpr int AutoAnswer = 0;  // answer on this ring, 0: only on ATA
constexpr int RingCount = 1;   // rings of the present call
constexpr int EscapeChar = 2;  // '+'; above 127 turns the escape off
constexpr int CarriageReturn = 3;
constexpr int LineFeed = 4;
constexpr int Backspace = 5;
constexpr int EscapeGuard = 12;  // in fiftieths of a second
}  // namespace sreg

struct ModemSettings {
    bool echo = true;
    bool verbose = true;
    bool quiet = false;
    bool callerId = false;
    std::array<std::uint8_t, 256> s{};
    ModemSettings();
};

// What a command line asks of the line, in the order given.
enum class Action {
    HangUp,   // ATH, ATH0: end the call, on hook
    OffHook,  // ATH1: busy to callers until back on hook
    Answer,   // ATA: the line sends CONNECT or NO CARRIER itself
    Online,   // ATO: back to data mode, the line sends CONNECT or NO CARRIER
    Reset,    // ATZ: settings back to the defaults, and hang up
};

struct CommandStep {
    std::string output;  // echo and results, in order
    std::vector<Action> actions;
};

class CommandInterpreter {
public:
    // One byte typed in command mode.
    CommandStep Feed(char byte);
    // Several bytes; the actions of all lines in order.
    CommandStep Feed(std::string_view bytes);

    // A result as the present settings send it: "\r\nCONNECT 33600\r\n",
    // "1\r" in numeric form, nothing when quiet. `detail` follows the text
    // in verbose form only (the speed after CONNECT).
    std::string Result(ResultCode code, std::string_view detail = {}) const;
    // An information line (S-register value, caller ID) in the same framing.
    std::string Info(std::string_view text) const;

    const ModemSettings& Settings() const { return settings_; }
    void SetRegister(int number, std::uint8_t value) { settings_.s[static_cast<std::size_t>(number)] = value; }
    // Drops a half-typed line, as when the line's owner changes.
    void ClearTyped() {
        typed_.clear();
        overflow_ = false;
    }

private:
    void Execute(std::string_view body, CommandStep& step);
    bool Extended(std::string_view name, std::string_view rest, CommandStep& step);

    ModemSettings settings_;
    std::string typed_;
    std::string last_ = "AT";
    bool overflow_ = false;  // the line grew past 255 characters
};

// "korvex-vmodem 1.0": ATI's answer and --version's.
std::string_view Identity();

}  // namespace vmodem
