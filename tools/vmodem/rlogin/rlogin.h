#pragma once
// rlogin (RFC 1282) for a modem's caller, as pure parsers: the client's
// start (four NUL-ended strings: an empty one, the client's user name, the
// server user name, the terminal type and speed), and the client's stream,
// from which window-size messages (0xFF 0xFF 's' 's' and four 16-bit
// numbers) are taken out; everything else is data, unchanged both ways.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vmodem::rlogin {

// The longest start taken (the strings together, NULs included).
inline constexpr std::size_t MaxStart = 1024;

struct Start {
    enum class State { NeedMore, Bad, Done };
    State state = State::NeedMore;
    std::size_t length = 0;  // Done: the start's bytes; the caller's data follows
    std::string clientUser;  // as sent; the caller cuts it for its own use
    std::string terminal;    // "ansi-bbs" of "ansi-bbs/38400"
    // The server user name is not kept: BBS clients send a password there.
};

// `received`: the connection's first bytes as far as they have come.
Start ParseStart(std::string_view received);

// What the server sends when the start is read: the NUL, then (urgent,
// out of band) this control byte: send the window size. Alone: clients
// compare the byte, not its bits.
inline constexpr char StartAnswer = '\0';
inline constexpr unsigned char Control = 0x80;

struct Window {
    int rows = 0;
    int columns = 0;
};

// The client's stream: window messages out, data through. A message split
// across reads is held until it is whole.
class Decoder {
public:
    void Decode(std::string_view network, std::string& data);
    // The last window size since the last take, if any.
    std::optional<Window> TakeWindow();

private:
    std::string held_;  // the start of what may be a window message
    std::optional<Window> window_;
};

}  // namespace vmodem::rlogin
