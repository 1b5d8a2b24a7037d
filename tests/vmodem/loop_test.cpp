// The loop alone: deadlines in their order, descriptors with their
// handlers, signals, the hook before each sleep.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem {
namespace {

using namespace std::chrono_literals;

TEST(Loop, TimersFireInTheOrderOfTheirDeadlines) {
    Loop loop;
    std::string order;
    // All three deadlines are counted from this one instant, so their order rests on the offsets
    // 10, 20 and 30 ms and not on how long the setup takes.
    const auto now = Loop::Clock::now();
    Loop::Timer late(loop, [&] {
        order += "late ";
        loop.Stop();
    });
    Loop::Timer early(loop, [&] { order += "early "; });
    Loop::Timer cleared(loop, [&] { order += "cleared "; });
    late.At(now + 30ms);
    early.At(now + 10ms);
    cleared.At(now + 20ms);
    // Passing no value takes the deadline back. At 20 ms it would have fallen between the other
    // two, so a timer still set would show as "early cleared late ".
    cleared.At(std::nullopt);
    loop.Run();
    EXPECT_EQ(order, "early late ");
    EXPECT_GE(Loop::Clock::now(), now + 30ms);  // never before its time
}

TEST(Loop, AWatchCallsItsHandlerWhileWantedOnly) {
    Loop loop;
    auto pipe = common::Fd::Pipe();
    ASSERT_TRUE(pipe);
    int calls = 0;
    Loop::Watch watch(loop, (*pipe)[0].Get(), [&](unsigned events) {
        EXPECT_TRUE(events & Loop::Readable);
        ++calls;
        char byte;
        ASSERT_EQ(::read((*pipe)[0].Get(), &byte, 1), 1);
        // The handler changes its own watch while it is being called, so the loop must cope with
        // that.
        watch.Want(0);  // no more, though another byte waits
    });
    watch.Want(Loop::Readable);
    ASSERT_EQ(::write((*pipe)[1].Get(), "ab", 2), 2);
    Loop::Timer stop(loop, [&] { loop.Stop(); });
    // The handler does not stop the loop, so this timer ends the run and leaves 50 ms in which a
    // wrong second call would be counted.
    stop.At(Loop::Clock::now() + 50ms);
    loop.Run();
    EXPECT_EQ(calls, 1);
}

TEST(Loop, AWatchGoneInItsOwnHandlerIsNotCalledAgain) {
    Loop loop;
    auto pair = common::Fd::SocketPair(SOCK_STREAM);
    ASSERT_TRUE(pair);
    int calls = 0;
    // Declared before it is filled so that the handler can capture it and destroy the watch from
    // inside its own call. The handler touches nothing after the reset.
    std::unique_ptr<Loop::Watch> watch;
    watch = std::make_unique<Loop::Watch>(loop, (*pair)[0].Get(), [&](unsigned) {
        ++calls;
        watch.reset();
    });
    watch->Want(Loop::Readable);
    ASSERT_EQ(::write((*pair)[1].Get(), "x", 1), 1);
    Loop::Timer stop(loop, [&] { loop.Stop(); });
    stop.At(Loop::Clock::now() + 50ms);
    loop.Run();
    // The byte is left unread, so the descriptor stays readable until the loop stops. A watch
    // still registered would be called again and again.
    EXPECT_EQ(calls, 1);
}

TEST(Loop, APeerGoneIsTold) {
    Loop loop;
    auto pair = common::Fd::SocketPair(SOCK_STREAM);
    ASSERT_TRUE(pair);
    unsigned seen = 0;
    Loop::Watch watch(loop, (*pair)[0].Get(), [&](unsigned events) {
        seen = events;
        loop.Stop();
    });
    watch.Want(Loop::Readable);
    (*pair)[1].Reset();
    loop.Run();
    // A closed peer may be told as end of file, which is readable, or as a hangup, so either bit
    // will do.
    EXPECT_TRUE(seen & (Loop::Readable | Loop::Hangup));
}

TEST(Loop, SignalsComeThroughTheLoop) {
    Loop loop;
    int got = 0;
    // The handler has to be in place before the raise, because the default action of SIGUSR1 ends
    // the process.
    loop.OnSignals({SIGUSR1}, [&](int number) {
        got = number;
        loop.Stop();
    });
    ::raise(SIGUSR1);
    loop.Run();
    EXPECT_EQ(got, SIGUSR1);
}

TEST(Loop, TheHookRunsBeforeEachSleepAndMaySetADeadline) {
    Loop loop;
    int hooks = 0;
    bool fired = false;
    Loop::Timer timer(loop, [&] {
        fired = true;
        loop.Stop();
    });
    loop.BeforeSleep([&] {
        // The deadline is set on the first call alone, just before a sleep. If the loop worked out
        // its sleep before calling the hook, it would miss this timer and not wake for it.
        if (++hooks == 1) timer.At(Loop::Clock::now() + 5ms);
    });
    Loop::Timer nudge(loop, [] {});
    nudge.At(Loop::Clock::now());
    loop.Run();
    EXPECT_TRUE(fired);
    EXPECT_GE(hooks, 1);
}

}  // namespace
}  // namespace vmodem
