/*
 * Measures an RGB colour against the sixteen CgaRgb values by squared distance, which ranks them
 * as the true distance would without a root.
 */
#include "platform/posix/cga_colour.h"

#include <cstdint>

#include "platform/posix/screen_renderer.h"

namespace posix {

uint8_t NearestCgaColour(uint8_t red, uint8_t green, uint8_t blue) {
    uint8_t best = 0;
    int bestDistance = INT32_MAX;
    for (uint8_t colour = 0; colour < 16; ++colour) {
        const Rgb cga = CgaRgb(colour);
        const int dr = red - cga.red, dg = green - cga.green, db = blue - cga.blue;
        const int distance = dr * dr + dg * dg + db * db;
        // Strictly less, so on a tie the lower colour number stays.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = colour;
        }
    }
    return best;
}

}  // namespace posix
