#pragma once
// A BBS's bytes (code page 437) for a UTF-8 terminal, and the sysop's typed
// UTF-8 back to CP437. The controls (CR, LF, ESC and the ANSI sequences)
// pass unchanged, so a spied screen moves as the caller's does.

#include <string>
#include <string_view>

namespace vmodem::control {

std::string Cp437ToUtf8(std::string_view bytes);

// Cp437ToUtf8 for the sysop's own terminal, read after read. The strings a
// DOS screen never uses (OSC, DCS, APC, PM and SOS: window titles, the
// clipboard, answers typed back into the terminal) are dropped, so a caller
// whose typing the BBS echoes cannot reach the sysop's terminal through them.
class SpyText {
public:
    std::string Pass(std::string_view bytes);

private:
    enum class State { Text, Escape, String, StringEscape };
    State state_ = State::Text;
};
// A character split across reads waits in `pending`; characters CP437 has
// no glyph for are dropped.
std::string Utf8ToCp437(std::string_view text, std::string& pending);

}  // namespace vmodem::control
