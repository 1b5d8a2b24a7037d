#include "tools/vmodem/ssh/startups.h"

#include <algorithm>

namespace vmodem {

bool RefuseStartup(const StartupLimits& limits, std::size_t inProgress, std::size_t fromAddress, unsigned random) {
    if (limits.perAddress > 0 && fromAddress >= static_cast<std::size_t>(limits.perAddress)) return true;
    const std::size_t full = static_cast<std::size_t>(std::max(1, limits.full));
    const std::size_t start = std::min(static_cast<std::size_t>(std::max(0, limits.start)), full);
    if (inProgress >= full) return true;
    if (inProgress < start) return false;
    // The chance of refusal climbs in a straight line from rate at start to
    // 100 percent at full.
    const std::size_t rate = static_cast<std::size_t>(std::clamp(limits.rate, 0, 100));
    const std::size_t chance = rate + (100 - rate) * (inProgress - start) / (full - start);
    return random < chance;
}

}  // namespace vmodem
