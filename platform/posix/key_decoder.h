#pragma once
// Terminal input to BIOS keys. One table accepts the xterm, tmux/screen,
// rxvt and Linux-console forms of the cursor and function keys whatever
// TERM says; Alt arrives as an Esc prefix; typed UTF-8 becomes CP437;
// bracketed paste is text; SGR mouse reports track the pointer. Pure:
// bytes and the time they arrived go in, events come out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace posix {

struct InputEvent {
    enum class Kind : uint8_t { Key, Break, Mouse };
    Kind kind = Kind::Key;
    uint8_t ch = 0, scan = 0;            // Key: the BIOS pair
    uint16_t x = 0, y = 0, buttons = 0;  // Mouse: driver units (8 a cell), bit 0 left, bit 1 right
    friend bool operator==(const InputEvent&, const InputEvent&) = default;

    static InputEvent Key(uint8_t ch, uint8_t scan) { return {Kind::Key, ch, scan, 0, 0, 0}; }
    static InputEvent Break() { return {Kind::Break, 0, 0, 0, 0, 0}; }
    static InputEvent Mouse(uint16_t x, uint16_t y, uint16_t buttons) { return {Kind::Mouse, 0, 0, x, y, buttons}; }
};

class KeyDecoder {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    // A lone Esc is told from the start of a sequence by this much silence.
    static constexpr std::chrono::milliseconds EscapeWait{50};
    // OSC and DCS strings (ESC ] and ESC P) are a terminal's answers, never
    // keys: swallowed up to BEL or ESC \, but no further than this many
    // bytes, nor past this much silence, so that the keyboard comes back.
    static constexpr std::size_t LongestString = 4096;
    static constexpr std::chrono::milliseconds StringWait{1000};

    // The screen the pointer stays on, in cells.
    explicit KeyDecoder(int columns = 80, int rows = 25) : columns_(columns), rows_(rows) {}

    void Feed(uint8_t byte, TimePoint now);
    void Feed(std::span<const uint8_t> bytes, TimePoint now);
    // Settles what waited for a following byte when EscapeWait has passed.
    void Expire(TimePoint now);
    // When Expire has something to settle; nullopt when nothing waits.
    std::optional<TimePoint> Deadline() const;

    std::optional<InputEvent> Next();
    bool HasEvents() const { return !events_.empty(); }

private:
    void Ground(uint8_t byte, TimePoint now);
    void EscapeByte(uint8_t byte, TimePoint now);
    void Settle(bool expired);
    void StringByte(uint8_t byte, TimePoint now);
    void PasteByte(uint8_t byte);
    void PasteText(uint8_t byte);
    // True when byte completed a character, then given in character.
    bool Utf8Byte(uint8_t byte, char32_t& character);
    void Typed(char32_t character);
    void Mouse(std::string_view report);
    void MouseX10(std::string_view report);
    void PointerAt(int column, int row);

    int columns_, rows_;
    std::string pending_;  // an unfinished escape sequence, ESC included
    TimePoint lastByte_{};
    char32_t utf8Value_ = 0;
    char32_t utf8Least_ = 0;
    int utf8Remaining_ = 0;
    bool inString_ = false;
    bool stringEscape_ = false;  // an ESC inside the string: its end
    std::size_t stringLength_ = 0;
    bool pasting_ = false;
    std::size_t pasteEndMatched_ = 0;
    bool pasteAfterCr_ = false;
    uint16_t buttons_ = 0;
    std::deque<InputEvent> events_;
};

}  // namespace posix
