// A korvex-stats run as the board makes it, on a real loop, with small
// programs in its place: what it printed, its failure, and its bounds (a
// run past its deadline or its output bound is stopped, the loop never
// waits on it).
#include "tools/vmodem/board/stats_child.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace vmodem::board {
namespace {

using namespace std::chrono_literals;

// The outcome stays empty when the run never reported, which the tests assert on before they look
// inside.
struct Ran {
    std::optional<RunOutcome> outcome;
    Loop::Clock::duration took{};
};

Ran RunOnLoop(const std::vector<std::string>& arguments, std::chrono::milliseconds deadline = 10s,
              std::size_t maxOutput = MaxStatsOutput) {
    Loop loop;
    Ran ran;
    const auto start = Loop::Clock::now();
    // Ends the loop after 30 s if the run never reports, so that a fault shows as an empty outcome
    // and not as a hanging test.
    Loop::Timer guard(loop, [&loop] { loop.Stop(); });
    guard.At(start + 30s);
    // Declared after the loop and the result its callback writes to, so it is destroyed before
    // them.
    StatsChild child(
        loop, arguments,
        [&](RunOutcome outcome) {
            ran.outcome = std::move(outcome);
            ran.took = Loop::Clock::now() - start;
            loop.Stop();
        },
        deadline, maxOutput);
    loop.Run();
    return ran;
}

TEST(StatsChild, HandsBackWhatTheRunPrintedAndItsStatus) {
    // Output, errors and status are each different, so a mix-up of the two pipes would show.
    const Ran ran = RunOnLoop({"/bin/sh", "-c", "echo '{}'; echo oops >&2; exit 3"});
    ASSERT_TRUE(ran.outcome);
    EXPECT_EQ(ran.outcome->exitCode, 3);
    EXPECT_EQ(ran.outcome->out, "{}\n");
    EXPECT_EQ(ran.outcome->errors, "oops\n");
    EXPECT_FALSE(ran.outcome->timedOut);
    EXPECT_FALSE(ran.outcome->overflowed);
}

// The descriptors this process would hand any child: those without close-on-exec.
std::set<int> Inheritable() {
    std::set<int> open;
    DIR* listing = ::opendir("/proc/self/fd");
    // The listing's own descriptor is left out: it is gone again once the directory is closed.
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const int fd = std::atoi(entry->d_name);
        // "." and ".." would otherwise be read as descriptor 0.
        if (entry->d_name[0] != '.' && fd != own && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) open.insert(fd);
    }
    ::closedir(listing);
    return open;
}

TEST(StatsChild, GetsNothingOnItsInputAndNoDescriptorOfTheLoopOrItsPipes) {
    // Taken before the run: what the test itself inherited may reach the child too and is not
    // counted against it.
    const std::set<int> before = Inheritable();
    // cat returns only at the end of its input; were the input left open, the run would last until
    // its deadline and have no exit code 0.
    const Ran ran = RunOnLoop({"/bin/sh", "-c", "cat; ls /proc/self/fd"});
    ASSERT_TRUE(ran.outcome);
    EXPECT_EQ(ran.outcome->exitCode, 0);
    std::istringstream listed(ran.outcome->out);
    std::set<int> extra;
    for (int fd = 0; listed >> fd;) {
        if (fd > 2 && !before.contains(fd)) extra.insert(fd);
    }
    // At most one more: ls's own listing of the directory.
    EXPECT_LE(extra.size(), 1u) << ran.outcome->out;
}

TEST(StatsChild, StopsARunPastItsDeadline) {
    const Ran ran = RunOnLoop({"/bin/sleep", "20"}, 200ms);
    ASSERT_TRUE(ran.outcome);
    EXPECT_TRUE(ran.outcome->timedOut);
    // A run killed by a signal has no exit code at all. The limit of 10 s below is half the sleep,
    // so waiting for the program's own end would fail.
    EXPECT_FALSE(ran.outcome->exitCode);
    EXPECT_EQ(ran.outcome->signal, SIGKILL);
    EXPECT_LT(ran.took, 10s);
}

TEST(StatsChild, StopsARunThatPrintsPastItsBound) {
    // yes prints without end, so only the bound can stop it; what is kept must be exactly the
    // bound, with the excess of the last read cut off.
    const Ran ran = RunOnLoop({"/usr/bin/yes"}, 10s, 100000);
    ASSERT_TRUE(ran.outcome);
    EXPECT_TRUE(ran.outcome->overflowed);
    EXPECT_EQ(ran.outcome->out.size(), 100000u);
    EXPECT_EQ(ran.outcome->signal, SIGKILL);
}

TEST(StatsChild, TellsAProgramThatIsNotThereAsAFailedRun) {
    const Ran ran = RunOnLoop({"/nonexistent/korvex-stats", "--json"});
    ASSERT_TRUE(ran.outcome);
    // 127 is the shell's status for a command not found. The failure comes back as an ordinary
    // outcome, its text on the error pipe, where FiguresOf picks it up; the 11 characters compared
    // below are "cannot run ".
    EXPECT_EQ(ran.outcome->exitCode, 127);
    EXPECT_NE(ran.outcome->errors.find("cannot run /nonexistent/korvex-stats"), std::string::npos);
    EXPECT_EQ(std::get<std::string>(FiguresOf(*ran.outcome)).substr(0, 11), "cannot run ");
}

TEST(StatsChild, GoneFirstKillsItsRunAndNeverReports) {
    Loop loop;
    bool reported = false;
    auto child = std::make_unique<StatsChild>(loop, std::vector<std::string>{"/bin/sleep", "20"},
                                              [&](RunOutcome) { reported = true; });
    // Destroys the child from within the running loop at 100 ms. The loop then goes on to 400 ms,
    // which leaves a late report 300 ms to show itself.
    Loop::Timer drop(loop, [&] { child.reset(); });
    drop.At(Loop::Clock::now() + 100ms);
    Loop::Timer stop(loop, [&] { loop.Stop(); });
    stop.At(Loop::Clock::now() + 400ms);
    const auto start = Loop::Clock::now();
    loop.Run();
    EXPECT_FALSE(reported);
    // Far below the 20 s of the sleep: destroying the child must not wait for the program's own
    // end.
    EXPECT_LT(Loop::Clock::now() - start, 5s);
}

}  // namespace
}  // namespace vmodem::board
