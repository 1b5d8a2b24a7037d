#pragma once
// The CGA's sixteen colours as other colour systems name them.

#include <cstdint>

namespace posix {

// The CGA colour (0-15) nearest to an RGB colour.
uint8_t NearestCgaColour(uint8_t red, uint8_t green, uint8_t blue);
// The CGA colour of one of the 16 ANSI colours (which order red and blue
// the other way round).
constexpr uint8_t CgaFromAnsi(uint8_t ansi) {
    return static_cast<uint8_t>((ansi & 0x0A) | ((ansi & 1) << 2) | ((ansi & 4) >> 2));
}

}  // namespace posix
