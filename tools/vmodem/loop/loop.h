#pragma once
// The modem's event loop: descriptors watched with their handlers,
// deadlines kept in order, signals and a hook run before each sleep. It
// knows no call and no line. libuv carries it (epoll, a timer heap), so
// nothing wakes it while nothing is due, and libwebsockets can run its
// WebSocket connections on the same loop.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "common/fd.h"

struct uv_loop_s;

namespace vmodem {

class Loop {
public:
    using Clock = std::chrono::steady_clock;

    // What a watched descriptor is ready for. Hangup comes with an error
    // or a hang-up on the descriptor: a read tells which.
    enum Events : unsigned { Readable = 1, Writable = 2, Hangup = 4 };

    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // One descriptor watched for what its owner wants now. Stops watching
    // when it goes; the descriptor itself stays its owner's.
    class Watch {
    public:
        Watch() = default;
        Watch(Loop& loop, int fd, std::function<void(unsigned events)> handler);
        ~Watch();
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;

        // Readable and/or Writable; 0 stops watching until asked again.
        void Want(unsigned events);

    private:
        struct Handle;
        Handle* handle_ = nullptr;
    };

    // One deadline with its handler; set again or cleared at will.
    class Timer {
    public:
        Timer() = default;
        Timer(Loop& loop, std::function<void()> handler);
        ~Timer();
        Timer(Timer&& other) noexcept;
        Timer& operator=(Timer&& other) noexcept;

        // The handler runs once at (or just after) `at`; nullopt clears it.
        void At(std::optional<Clock::time_point> at);

    private:
        struct Handle;
        Handle* handle_ = nullptr;
    };

    // The signals are blocked and read from a signalfd on the loop.
    // Throws std::system_error.
    void OnSignals(std::initializer_list<int> numbers, std::function<void(int number)> handler);
    // Runs once before each wait for events, after the handlers of the
    // last round: the place to settle what the handlers touched.
    void BeforeSleep(std::function<void()> hook);

    // libuv's own loop, for a library that joins this one (libwebsockets).
    uv_loop_s* Native() const { return loop_; }

    // Until Stop.
    void Run();
    void Stop();

private:
    struct Prepare;

    uv_loop_s* loop_;
    bool stopped_ = false;
    common::Fd signals_;
    Watch signalWatch_;
    std::function<void(int)> onSignal_;
    Prepare* prepare_ = nullptr;
};

}  // namespace vmodem
