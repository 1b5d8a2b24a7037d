#pragma once
// Code page 437 as the PC's character generator draws it: every byte 00h-FFh
// has a visible glyph, control codes included, so a byte stored in video
// memory can never act on the terminal.

#include <cstdint>
#include <optional>
#include <string_view>

namespace posix {

// The Unicode character of the glyph for a CP437 byte. 00h is a blank.
char32_t Cp437Glyph(uint8_t code);

// The glyph as UTF-8, ready to write to a terminal.
std::string_view Cp437Utf8(uint8_t code);

// The CP437 byte whose glyph is this character, control-code pictures
// included: what a screen cell showing it holds.
std::optional<uint8_t> Cp437FromGlyph(char32_t character);

// The CP437 byte a typed character arrives as. ASCII 20h-7Eh and the
// upper half (80h-FFh) are found; the pictures of the control codes are not,
// since typing a smiley must not act as Ctrl-A, nor a note as Enter.
std::optional<uint8_t> Cp437FromUnicode(char32_t character);

}  // namespace posix
