#pragma once
// The CGA's sixteen colours as other colour systems name them.

#include <cstdint>

namespace posix {

// The CGA colour (0-15) nearest to an RGB colour.
uint8_t NearestCgaColour(uint8_t red, uint8_t green, uint8_t blue);
// ANSI numbers the colours red-green-blue, the CGA blue-green-red: red and
// blue trade places, so the one swap turns either order into the other.
constexpr uint8_t CgaFromAnsi(uint8_t ansi) {
    return static_cast<uint8_t>((ansi & 0x0A) | ((ansi & 1) << 2) | ((ansi & 4) >> 2));
}
constexpr uint8_t AnsiFromCga(uint8_t cga) { return CgaFromAnsi(cga); }

}  // namespace posix
