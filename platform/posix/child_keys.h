#pragma once
// The operator's keys on their way to a program that KORVEX runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace posix {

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
