// The program's random numbers.

#include "platform/machine.h"

namespace {
uint32_t randomState = 0x2545F491;
}  // namespace

uint16_t Random(uint16_t n) {
    // xorshift32 from a fixed seed: the same sequence at every start.
    randomState ^= randomState << 13;
    randomState ^= randomState >> 17;
    randomState ^= randomState << 5;
    return n == 0 ? 0 : static_cast<uint16_t>((static_cast<uint64_t>(randomState) * n) >> 32);
}
