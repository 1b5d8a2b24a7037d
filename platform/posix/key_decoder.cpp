#include "platform/posix/key_decoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "platform/posix/cp437.h"

namespace posix {
namespace {

using namespace std::string_view_literals;

constexpr uint8_t Esc = 0x1B;

struct KeySequence {
    std::string_view bytes;
    uint8_t ch, scan;
};

// Every terminal's form of the cursor and function keys, one row each. Modified forms
// (xterm's CSI 1;5A, rxvt's CSI 5^) are looked up here without their
// modifier.
// clang-format off
constexpr KeySequence Sequences[] = {
    // Cursor keys: normal and application mode; rxvt's shifted and control forms.
    {"\x1b[A"sv, 0, 0x48}, {"\x1bOA"sv, 0, 0x48}, {"\x1b[a"sv, 0, 0x48}, {"\x1bOa"sv, 0, 0x48},
    {"\x1b[B"sv, 0, 0x50}, {"\x1bOB"sv, 0, 0x50}, {"\x1b[b"sv, 0, 0x50}, {"\x1bOb"sv, 0, 0x50},
    {"\x1b[C"sv, 0, 0x4D}, {"\x1bOC"sv, 0, 0x4D}, {"\x1b[c"sv, 0, 0x4D}, {"\x1bOc"sv, 0, 0x4D},
    {"\x1b[D"sv, 0, 0x4B}, {"\x1bOD"sv, 0, 0x4B}, {"\x1b[d"sv, 0, 0x4B}, {"\x1bOd"sv, 0, 0x4B},
    // Home and End: xterm, tmux/screen and the console (1~ 4~), rxvt (7~ 8~).
    {"\x1b[H"sv, 0, 0x47}, {"\x1bOH"sv, 0, 0x47}, {"\x1b[1~"sv, 0, 0x47}, {"\x1b[7~"sv, 0, 0x47},
    {"\x1b[F"sv, 0, 0x4F}, {"\x1bOF"sv, 0, 0x4F}, {"\x1b[4~"sv, 0, 0x4F}, {"\x1b[8~"sv, 0, 0x4F},
    {"\x1b[2~"sv, 0, 0x52},  // Ins
    {"\x1b[3~"sv, 0, 0x53},  // Del
    {"\x1b[5~"sv, 0, 0x49},  // PgUp
    {"\x1b[6~"sv, 0, 0x51},  // PgDn
    // F1-F4: xterm and tmux (SS3), rxvt (11~-14~), the console (CSI [ A-E).
    {"\x1bOP"sv, 0, 0x3B}, {"\x1b[11~"sv, 0, 0x3B}, {"\x1b[[A"sv, 0, 0x3B},
    {"\x1bOQ"sv, 0, 0x3C}, {"\x1b[12~"sv, 0, 0x3C}, {"\x1b[[B"sv, 0, 0x3C},
    {"\x1bOR"sv, 0, 0x3D}, {"\x1b[13~"sv, 0, 0x3D}, {"\x1b[[C"sv, 0, 0x3D},
    {"\x1bOS"sv, 0, 0x3E}, {"\x1b[14~"sv, 0, 0x3E}, {"\x1b[[D"sv, 0, 0x3E},
    {"\x1b[15~"sv, 0, 0x3F}, {"\x1b[[E"sv, 0, 0x3F},
    {"\x1b[17~"sv, 0, 0x40}, {"\x1b[18~"sv, 0, 0x41}, {"\x1b[19~"sv, 0, 0x42},
    {"\x1b[20~"sv, 0, 0x43}, {"\x1b[21~"sv, 0, 0x44},
    {"\x1b[23~"sv, 0, 0x85}, {"\x1b[24~"sv, 0, 0x86},
    // Shift-Tab, and the keypad Enter in application mode.
    {"\x1b[Z"sv, 0, 0x0F},
    {"\x1bOM"sv, 13, 0x1C},
};
// clang-format on

std::optional<KeySequence> Lookup(std::string_view bytes) {
    for (const KeySequence& sequence : Sequences) {
        if (sequence.bytes == bytes) return sequence;
    }
    return std::nullopt;
}

// The US keyboard's scan code for each ASCII character 20h-7Eh.
// clang-format off
constexpr std::array<uint8_t, 0x5F> AsciiScan = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // space ! " # $ % & ' ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 0-9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // @ A-O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // P-Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // ` a-o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // p-z { | } ~
};
// clang-format on

uint8_t ScanOf(uint8_t ascii) { return ascii >= 0x20 && ascii < 0x7F ? AsciiScan[ascii - 0x20] : 0; }

// A control byte as the BIOS gives the Ctrl key that makes it.
std::optional<InputEvent> ControlKey(uint8_t byte) {
    switch (byte) {
        case 0x00: return InputEvent::Key(0, 0x03);  // Ctrl-@
        case 0x08:
        case 0x7F: return InputEvent::Key(8, 0x0E);  // Backspace, in either convention
        case 0x09: return InputEvent::Key(9, 0x0F);
        case 0x0D: return InputEvent::Key(13, 0x1C);
        case 0x0A: return InputEvent::Key(10, 0x24);  // Ctrl-J
        case 0x1C: return InputEvent::Key(0x1C, 0x2B);
        case 0x1D: return InputEvent::Key(0x1D, 0x1B);
        case 0x1E: return InputEvent::Key(0x1E, 0x07);
        case 0x1F: return InputEvent::Key(0x1F, 0x0C);
        default: break;
    }
    if (byte >= 0x01 && byte <= 0x1A) return InputEvent::Key(byte, ScanOf(static_cast<uint8_t>('a' + byte - 1)));
    return std::nullopt;
}

// Esc followed by a key: that key with Alt held, as the enhanced BIOS reports it.
std::optional<InputEvent> AltKey(uint8_t byte) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return InputEvent::Key(0, ScanOf(byte));
    if (byte >= '1' && byte <= '9') return InputEvent::Key(0, static_cast<uint8_t>(0x78 + (byte - '1')));
    switch (byte) {
        case '0': return InputEvent::Key(0, 0x81);
        case '-': return InputEvent::Key(0, 0x82);
        case '=': return InputEvent::Key(0, 0x83);
        case '[':
        case ']':
        case ';':
        case '\'':
        case '`':
        case '\\':
        case ',':
        case '.':
        case '/': return InputEvent::Key(0, ScanOf(byte));
        case 0x7F:
        case 0x08: return InputEvent::Key(0, 0x0E);
        case 0x0D: return InputEvent::Key(0, 0x1C);
        case 0x09: return InputEvent::Key(0, 0xA5);
        default: return std::nullopt;
    }
}

enum class Syntax { Incomplete, Complete, Invalid };

// Pre: bytes starts with ESC [ or ESC O.
Syntax SequenceSyntax(std::string_view bytes) {
    const char introducer = bytes[1];
    std::string_view rest = bytes.substr(2);
    if (rest.empty()) return Syntax::Incomplete;
    if (introducer == '[' && rest[0] == '[') {
        // The console's function keys: one more letter.
        if (rest.size() == 1) return Syntax::Incomplete;
        return rest.size() == 2 ? Syntax::Complete : Syntax::Invalid;
    }
    if (introducer == '[' && rest[0] == 'M') {
        // An X10 mouse report: three raw bytes follow.
        if (rest.size() < 4) return Syntax::Incomplete;
        return rest.size() == 4 ? Syntax::Complete : Syntax::Invalid;
    }
    bool digits = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto c = static_cast<uint8_t>(rest[i]);
        const bool last = i + 1 == rest.size();
        if (c >= 0x30 && c <= 0x3F) {
            digits = true;
            continue;
        }
        // rxvt ends its shifted keys with $.
        if (c == '$' && digits && introducer == '[') return last ? Syntax::Complete : Syntax::Invalid;
        if (c >= 0x20 && c <= 0x2F) continue;
        if (c >= 0x40 && c <= 0x7E) return last ? Syntax::Complete : Syntax::Invalid;
        return Syntax::Invalid;
    }
    return Syntax::Incomplete;
}

// The key a modified form stands for: CSI 1;5A as CSI A (or SS3 A),
// CSI 5;5~ and rxvt's CSI 5^ / 5$ / 5@ as CSI 5~, SS3 5P as SS3 P.
std::optional<KeySequence> LookupUnmodified(std::string_view bytes) {
    const char introducer = bytes[1];
    const char final = bytes.back();
    const std::string_view parameters = bytes.substr(2, bytes.size() - 3);
    const std::string_view first = parameters.substr(0, parameters.find(';'));
    if (introducer == 'O') return Lookup(std::string("\x1bO") + final);
    if (final == '~' || final == '^' || final == '$' || final == '@') {
        return Lookup(std::string("\x1b[") + std::string(first) + '~');
    }
    if (first == "1" || first.empty()) {
        if (auto key = Lookup(std::string("\x1b[") + final)) return key;
        return Lookup(std::string("\x1bO") + final);
    }
    return std::nullopt;
}

constexpr std::string_view PasteStart = "\x1b[200~";
constexpr std::string_view PasteEnd = "\x1b[201~";
constexpr std::size_t LongestSequence = 32;

}  // namespace

void KeyDecoder::Feed(std::span<const uint8_t> bytes, TimePoint now) {
    for (uint8_t byte : bytes) Feed(byte, now);
}

void KeyDecoder::Feed(uint8_t byte, TimePoint now) {
    Expire(now);
    if (pasting_) {
        PasteByte(byte);
    } else if (inString_) {
        StringByte(byte, now);
    } else if (!pending_.empty()) {
        EscapeByte(byte, now);
    } else {
        Ground(byte, now);
    }
}

std::optional<KeyDecoder::TimePoint> KeyDecoder::Deadline() const {
    if (pending_.empty() && utf8Remaining_ == 0) return std::nullopt;
    return lastByte_ + EscapeWait;
}

void KeyDecoder::Expire(TimePoint now) {
    if (now - lastByte_ < EscapeWait) return;
    // An ESC that ended a string, with nothing after it, went with the string.
    if (stringEscape_) {
        stringEscape_ = false;
        inString_ = false;
    }
    if (inString_ && now - lastByte_ >= StringWait) inString_ = false;
    if (!pending_.empty()) Settle(true);
    if (!pasting_) utf8Remaining_ = 0;  // a character cut short stays unfinished
}

std::optional<InputEvent> KeyDecoder::Next() {
    if (events_.empty()) return std::nullopt;
    InputEvent event = events_.front();
    events_.pop_front();
    return event;
}

void KeyDecoder::Ground(uint8_t byte, TimePoint now) {
    lastByte_ = now;
    if (utf8Remaining_ > 0 || byte >= 0x80) {
        char32_t character = 0;
        if (Utf8Byte(byte, character)) Typed(character);
        if (byte >= 0x80) return;
    }
    if (byte == Esc) {
        pending_.assign(1, static_cast<char>(Esc));
    } else if (byte == 0x03) {
        events_.push_back(InputEvent::Break());
    } else if (auto key = ControlKey(byte)) {
        events_.push_back(*key);
    } else {
        events_.push_back(InputEvent::Key(byte, ScanOf(byte)));
    }
}

bool KeyDecoder::Utf8Byte(uint8_t byte, char32_t& character) {
    if (utf8Remaining_ > 0 && (byte & 0xC0) == 0x80) {
        utf8Value_ = (utf8Value_ << 6) | (byte & 0x3F);
        if (--utf8Remaining_ > 0) return false;
        character = utf8Value_;
        // An overlong form would smuggle in a character under another name.
        return character >= utf8Least_;
    }
    // Anything else ends a character cut short; it is dropped.
    utf8Remaining_ = 0;
    if (byte >= 0xC2 && byte <= 0xDF) {
        utf8Value_ = byte & 0x1F;
        utf8Remaining_ = 1;
        utf8Least_ = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        utf8Value_ = byte & 0x0F;
        utf8Remaining_ = 2;
        utf8Least_ = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        utf8Value_ = byte & 0x07;
        utf8Remaining_ = 3;
        utf8Least_ = 0x10000;
    }
    return false;
}

void KeyDecoder::Typed(char32_t character) {
    if (auto code = Cp437FromUnicode(character)) {
        events_.push_back(InputEvent::Key(*code, *code < 0x80 ? ScanOf(*code) : 0));
    }
}

void KeyDecoder::EscapeByte(uint8_t byte, TimePoint now) {
    lastByte_ = now;
    if (pending_.size() == 1) {
        if (byte == '[' || byte == 'O' || byte == ']' || byte == 'P') {
            pending_ += static_cast<char>(byte);
            return;
        }
        pending_.clear();
        if (byte == Esc) {
            // Esc pressed twice, or an Esc prefix on a sequence: the first is a key.
            events_.push_back(InputEvent::Key(27, 0x01));
            pending_.assign(1, static_cast<char>(Esc));
        } else if (auto alt = AltKey(byte)) {
            events_.push_back(*alt);
        } else {
            events_.push_back(InputEvent::Key(27, 0x01));
            Ground(byte, now);
        }
        return;
    }
    if (pending_[1] == ']' || pending_[1] == 'P') {
        // A byte right behind ESC ] or ESC P: the terminal is sending a string.
        pending_.clear();
        inString_ = true;
        stringEscape_ = false;
        stringLength_ = 0;
        StringByte(byte, now);
        return;
    }
    if (pending_.starts_with("\x1b[M") || pending_.starts_with("\x1b[<") || (byte >= 0x20 && byte < 0x7F)) {
        pending_ += static_cast<char>(byte);
        Settle(false);
        return;
    }
    // A control byte cannot be part of a sequence: what came before is
    // dropped, the byte counts by itself.
    pending_.clear();
    Ground(byte, now);
}

void KeyDecoder::Settle(bool expired) {
    if (pending_.size() == 1) {
        if (expired) {
            events_.push_back(InputEvent::Key(27, 0x01));
            pending_.clear();
        }
        return;
    }
    if (pending_.size() == 2) {
        // Alt-[, Alt-O, Alt-] and Alt-P are what ESC [, ESC O, ESC ] and
        // ESC P are when nothing follows.
        if (expired) {
            events_.push_back(*AltKey(static_cast<uint8_t>(pending_[1])));
            pending_.clear();
        }
        return;
    }
    if (pending_.starts_with("\x1b[<")) {
        const char last = pending_.back();
        if (last == 'M' || last == 'm') {
            Mouse(pending_);
            pending_.clear();
        } else if (expired || pending_.size() > LongestSequence ||
                   !((last >= '0' && last <= '9') || last == ';' || last == '<')) {
            pending_.clear();
        }
        return;
    }
    const Syntax syntax = SequenceSyntax(pending_);
    if (syntax == Syntax::Incomplete && !expired && pending_.size() <= LongestSequence) return;
    if (syntax == Syntax::Complete) {
        if (pending_ == PasteStart) {
            pasting_ = true;
            pasteEndMatched_ = 0;
            pasteAfterCr_ = false;
        } else if (pending_.starts_with("\x1b[M")) {
            MouseX10(pending_);
        } else if (auto key = Lookup(pending_)) {
            events_.push_back(InputEvent::Key(key->ch, key->scan));
        } else if (auto unmodified = LookupUnmodified(pending_)) {
            events_.push_back(InputEvent::Key(unmodified->ch, unmodified->scan));
        }
    }
    // Unknown, invalid or cut short: dropped whole.
    pending_.clear();
}

// Pre: inString_. Nothing of the string is kept: only where it ends matters.
void KeyDecoder::StringByte(uint8_t byte, TimePoint now) {
    lastByte_ = now;
    constexpr uint8_t Bel = 0x07, Can = 0x18, Sub = 0x1A;
    if (stringEscape_) {
        // ESC \ is the string's terminator; ESC and anything else ends the
        // string too, and starts a sequence of its own.
        stringEscape_ = false;
        inString_ = false;
        if (byte == '\\') return;
        pending_.assign(1, static_cast<char>(Esc));
        EscapeByte(byte, now);
        return;
    }
    if (byte == Esc) {
        stringEscape_ = true;
        return;
    }
    // BEL ends the string, CAN and SUB cancel it; with no terminator in sight
    // what follows is typed.
    const bool ends = byte == Bel || byte == Can || byte == Sub;
    if (ends || ++stringLength_ > LongestString) inString_ = false;
}

void KeyDecoder::PasteByte(uint8_t byte) {
    if (static_cast<char>(byte) == PasteEnd[pasteEndMatched_]) {
        if (++pasteEndMatched_ == PasteEnd.size()) {
            pasting_ = false;
            pasteEndMatched_ = 0;
            utf8Remaining_ = 0;
        }
        return;
    }
    // An Esc inside pasted text is not text; what followed it up to here
    // is dropped with it.
    pasteEndMatched_ = 0;
    if (byte == Esc) {
        pasteEndMatched_ = 1;
        return;
    }
    PasteText(byte);
}

void KeyDecoder::PasteText(uint8_t byte) {
    const bool afterCr = pasteAfterCr_;
    pasteAfterCr_ = byte == 0x0D;
    if (utf8Remaining_ > 0 || byte >= 0x80) {
        char32_t character = 0;
        if (Utf8Byte(byte, character)) Typed(character);
        if (byte >= 0x80) return;
    }
    if (byte == 0x0D || (byte == 0x0A && !afterCr)) {
        events_.push_back(InputEvent::Key(13, 0x1C));
    } else if (byte == 0x09) {
        events_.push_back(InputEvent::Key(9, 0x0F));
    } else if (byte >= 0x20 && byte < 0x7F) {
        events_.push_back(InputEvent::Key(byte, ScanOf(byte)));
    }
    // Other control bytes in a paste are not typed keys: dropped.
}

void KeyDecoder::PointerAt(int column, int row) {
    column = std::clamp(column, 1, columns_);
    row = std::clamp(row, 1, rows_);
    events_.push_back(
        InputEvent::Mouse(static_cast<uint16_t>((column - 1) * 8), static_cast<uint16_t>((row - 1) * 8), buttons_));
}

// Pre: report is ESC [ < b ; x ; y followed by M (press, motion) or m (release).
void KeyDecoder::Mouse(std::string_view report) {
    std::array<int, 3> values{};
    std::string_view rest = report.substr(3, report.size() - 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t end = rest.find(';');
        const std::string_view field = rest.substr(0, end);
        const auto result = std::from_chars(field.data(), field.data() + field.size(), values[i]);
        if (result.ec != std::errc() || result.ptr != field.data() + field.size()) return;
        if ((end == std::string_view::npos) != (i + 1 == values.size())) return;
        if (end != std::string_view::npos) rest.remove_prefix(end + 1);
    }
    const int code = values[0];
    const bool release = report.back() == 'm';
    const int button = code & 3;
    if ((code & 64) == 0) {  // wheel turns only move
        const uint16_t bit = button == 0 ? 1 : button == 2 ? 2 : 0;
        if (button == 3) {
            buttons_ = 0;
        } else if ((code & 32) == 0) {
            buttons_ = release ? static_cast<uint16_t>(buttons_ & ~bit) : static_cast<uint16_t>(buttons_ | bit);
        }
    }
    PointerAt(values[1], values[2]);
}

// Pre: report is ESC [ M and three bytes, each value + 32.
void KeyDecoder::MouseX10(std::string_view report) {
    const int code = static_cast<uint8_t>(report[3]) - 32;
    const int column = static_cast<uint8_t>(report[4]) - 32;
    const int row = static_cast<uint8_t>(report[5]) - 32;
    if ((code & 64) == 0) {
        const int button = code & 3;
        if (button == 3) {
            buttons_ = 0;
        } else if ((code & 32) == 0) {
            buttons_ = static_cast<uint16_t>(buttons_ | (button == 0 ? 1 : button == 2 ? 2 : 0));
        }
    }
    PointerAt(column, row);
}

}  // namespace posix
