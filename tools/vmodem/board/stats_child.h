#pragma once
// One korvex-stats run as a child of the modem, on the modem's loop: its
// arguments as given (no shell), its output read as it comes and bounded,
// a deadline after which it is killed. The loop never waits for it.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/vmodem/board/node_figures.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem::board {

// How long a run may take.
inline constexpr std::chrono::seconds StatsDeadline{20};

class StatsChild {
public:
    // `done` runs once, on the loop, when the run has ended; never when
    // the StatsChild went first (its child is then killed).
    StatsChild(Loop& loop, const std::vector<std::string>& arguments, std::function<void(RunOutcome)> done,
               std::chrono::milliseconds deadline = StatsDeadline, std::size_t maxOutput = MaxStatsOutput);
    ~StatsChild();
    StatsChild(const StatsChild&) = delete;
    StatsChild& operator=(const StatsChild&) = delete;

    struct Run;

private:
    Run* run_ = nullptr;
};

}  // namespace vmodem::board
