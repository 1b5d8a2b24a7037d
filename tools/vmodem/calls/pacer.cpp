#include "tools/vmodem/calls/pacer.h"

#include <algorithm>
#include <cmath>

namespace vmodem {

// At 33600 bit/s this gives 3360 characters a second and a bucket of 67.2; the minimum of 1 lets
// slow speeds still send whole characters.
Pacer::Pacer(long bitsPerSecond, Clock::time_point now)
    : perSecond_(std::max(1.0, static_cast<double>(bitsPerSecond) / 10.0)),
      capacity_(std::max(1.0, perSecond_ / 50.0)),
      tokens_(capacity_),
      last_(now) {}

std::size_t Pacer::Allowance(Clock::time_point now) {
    if (now > last_) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(capacity_, tokens_ + seconds * perSecond_);
        last_ = now;
    }
    return static_cast<std::size_t>(std::floor(tokens_));
}

void Pacer::Spend(std::size_t count) { tokens_ -= static_cast<double>(count); }

Pacer::Clock::time_point Pacer::Next() const {
    // Wait for a whole bucket, not one character, to keep the wake-ups few.
    const double missing = std::max(0.0, capacity_ - tokens_);
    return last_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(missing / perSecond_));
}

}  // namespace vmodem
