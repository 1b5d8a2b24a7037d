/*
 * Makes text from a log or a path fit to be shown or embedded. Cp437ToUtf8 maps bytes through two
 * glyph tables, and CleanUtf8 passes text through SequenceLength, which judges one character at a
 * time; the results of both are well-formed UTF-8. DisplayWidth and FitWidth find characters by
 * their first bytes alone, and JsonString and XmlText replace only ASCII characters, so these four
 * do not check the encoding themselves.
 */
#include "tools/stats/text.h"

#include <array>
#include <cstdio>

namespace stats {
namespace {

// The glyphs of bytes 00h-1Fh and 7Fh-FFh; 20h-7Eh are ASCII.
constexpr std::array<const char*, 32> Low = {" ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙",
                                             "♂", "♀", "♪", "♫", "☼", "►", "◄", "↕", "‼", "¶", "§",
                                             "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
// Entry 0 belongs to byte 7Fh, so 81h is entry 2, "ü", and FFh is entry 128, the last. Entries
// must keep their places.
constexpr std::array<const char*, 129> High = {
    "⌂", "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ", "ô", "ö",
    "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬",
    "½", "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└",
    "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓",
    "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞",
    "φ", "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " "};

// Length of the UTF-8 sequence that starts at `at`, 0 when it is not a
// well-formed, printable one.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
    // A plain char may be signed, and bytes from 80h up would then compare as negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x20 || lead == 0x7F) return 0;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    char32_t code = 0;
    // C0h and C1h could only start overlong forms, so they are refused here and the overlong test
    // below needs no case for two bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: C3h A9h gives 3, then 3 * 64 + 29h = E9h, "é".
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // These control characters take two bytes in UTF-8, so the test of the lead byte alone does
    // not catch them.
    const bool control = code >= 0x80 && code < 0xA0;
    if (overlong || surrogate || control || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF) return 0;
    return length;
}

}  // namespace

std::string Cp437ToUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20) {
            result += Low[byte];
        } else if (byte < 0x7F) {
            result += ch;
        } else {
            result += High[byte - 0x7F];
        }
    }
    return result;
}

std::string CleanUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            result += '?';
            ++at;
        } else {
            result.append(text.substr(at, length));
            at += length;
        }
    }
    return result;
}

std::size_t DisplayWidth(std::string_view utf8) {
    std::size_t width = 0;
    for (char ch : utf8) {
        // Continuation bytes have the form 10xxxxxx; all others start a character. Each character
        // counts as one column, wide or combining ones too.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++width;
    }
    return width;
}

std::string FitWidth(std::string_view utf8, std::size_t width) {
    if (DisplayWidth(utf8) <= width) return std::string(utf8);
    if (width == 0) return {};
    std::string result;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        const bool starts = (static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80;
        // Stops at the start of character number `width`, which leaves its place to the ellipsis
        // and never splits a character: "modem" in 4 becomes "mod…".
        if (starts && ++kept == width) break;
        result += utf8[at];
    }
    return result + "…";
}

std::string JsonString(std::string_view utf8) {
    std::string result = "\"";
    for (char ch : utf8) {
        switch (ch) {
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(ch));
                    result += escape;
                } else {
                    result += ch;
                }
        }
    }
    return result + "\"";
}

std::string XmlText(std::string_view utf8) {
    std::string result;
    result.reserve(utf8.size());
    for (char ch : utf8) {
        switch (ch) {
            // A single pass over the input, so the ampersands of the entities it adds are not
            // escaped again.
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&apos;"; break;
            default: result += ch;
        }
    }
    return result;
}

std::string Counted(unsigned long long count, std::string_view noun) {
    // Only an "s" is added, so the noun must form its plural that way; zero gives "0 calls".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace stats
