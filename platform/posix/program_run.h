#pragma once
// Program runs (4B00h) as on a PC: the child's output lands in video memory.
// The child runs on a pty of the screen's size; libvterm interprets what it
// writes straight into the cells and the console cursor, so its text shows
// inside KORVEX's screen and scrolls with it. The operator's keys go to the
// child while it runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace posix {

// The arguments a DOS command tail becomes. "/C rest" (any case, blanks
// before it allowed) is an interpreter call: "-c" and the rest of the line
// as one argument, as a POSIX shell expects. Other tails are split at blanks.
// The tail is code page 437 as typed; the arguments are UTF-8.
std::vector<std::string> ProgramArguments(std::string_view tail);

// The CGA colour (0-15) nearest to an RGB colour.
uint8_t NearestCgaColour(uint8_t red, uint8_t green, uint8_t blue);
// The CGA colour of one of the 16 ANSI colours (which order red and blue
// the other way round).
constexpr uint8_t CgaFromAnsi(uint8_t ansi) {
    return static_cast<uint8_t>((ansi & 0x0A) | ((ansi & 1) << 2) | ((ansi & 4) >> 2));
}

// The operator's key bytes on their way to the child. They pass as they
// come, but for what the child did not ask the terminal for: mouse reports
// and paste brackets are KORVEX's own modes and are dropped. The cursor keys
// come out as keys, to be encoded for the child's cursor-key mode (the
// terminal does not know what mode the child set on its pty). Pure.
class ChildKeys {
public:
    using Clock = std::chrono::steady_clock;
    // A sequence broken off for this long is passed on as it stands (a
    // lone Esc, for one).
    static constexpr std::chrono::milliseconds EscapeWait{25};

    enum class CursorKey : uint8_t { Up, Down, Right, Left, Home, End };
    struct Piece {
        std::string bytes;  // to the child as they are, when no key
        std::optional<CursorKey> key;
        uint8_t modifiers = 0;  // bit 0 Shift, bit 1 Alt, bit 2 Ctrl
        friend bool operator==(const Piece&, const Piece&) = default;
    };

    void Feed(std::span<const uint8_t> bytes, Clock::time_point now);
    void Expire(Clock::time_point now);
    std::optional<Clock::time_point> Deadline() const;
    // What is ready to go, in order; taken.
    std::vector<Piece> Take();

private:
    void Byte(uint8_t byte);
    void Sequence();  // pending_ holds a complete sequence
    void Raw(std::string_view bytes);

    std::string pending_;  // an unfinished sequence, ESC included
    Clock::time_point lastByte_{};
    std::vector<Piece> ready_;
};

}  // namespace posix
