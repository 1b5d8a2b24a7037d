#include "tools/vmodem/loop/loop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace vmodem {

namespace {

void Check(int status, const char* what) {
    if (status < 0) throw std::system_error(std::error_code(-status, std::generic_category()), what);
}

// libuv closes its handles at the end of a loop round: the memory goes
// then, whatever owned it before.
template <typename Handle>
void CloseAndFree(Handle* handle) {
    uv_close(reinterpret_cast<uv_handle_t*>(&handle->uv),
             [](uv_handle_t* closed) { delete static_cast<Handle*>(closed->data); });
}

}  // namespace

struct Loop::Watch::Handle {
    uv_poll_t uv{};
    std::function<void(unsigned)> handler;
    unsigned wanted = 0;
};

struct Loop::Timer::Handle {
    uv_timer_t uv{};
    std::function<void()> handler;
};

struct Loop::Prepare {
    uv_prepare_t uv{};
    std::function<void()> hook;
};

Loop::Loop() : loop_(new uv_loop_t) {
    const int status = uv_loop_init(loop_);
    if (status < 0) {
        delete loop_;
        Check(status, "uv_loop_init");
    }
}

Loop::~Loop() {
    signalWatch_ = Watch();
    if (prepare_) CloseAndFree(prepare_);
    // Handles still open belong to owners that outlive the loop by mistake;
    // close them so that the loop can go.
    uv_walk(
        loop_,
        [](uv_handle_t* handle, void*) {
            if (!uv_is_closing(handle)) uv_close(handle, nullptr);
        },
        nullptr);
    while (uv_run(loop_, UV_RUN_NOWAIT) != 0) {
    }
    uv_loop_close(loop_);
    delete loop_;
}

Loop::Watch::Watch(Loop& loop, int fd, std::function<void(unsigned)> handler) : handle_(new Handle) {
    handle_->handler = std::move(handler);
    handle_->uv.data = handle_;
    const int status = uv_poll_init(loop.loop_, &handle_->uv, fd);
    if (status < 0) {
        delete handle_;
        handle_ = nullptr;
        Check(status, "uv_poll_init");
    }
}

Loop::Watch::~Watch() {
    if (!handle_) return;
    uv_poll_stop(&handle_->uv);
    CloseAndFree(handle_);
}

Loop::Watch::Watch(Watch&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Loop::Watch& Loop::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        Watch gone(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void Loop::Watch::Want(unsigned events) {
    if (!handle_) return;
    events &= Readable | Writable;
    if (events == handle_->wanted && uv_is_active(reinterpret_cast<uv_handle_t*>(&handle_->uv))) return;
    handle_->wanted = events;
    if (events == 0) {
        uv_poll_stop(&handle_->uv);
        return;
    }
    const int flags = ((events & Readable) ? UV_READABLE : 0) | ((events & Writable) ? UV_WRITABLE : 0);
    uv_poll_start(&handle_->uv, flags, [](uv_poll_t* poll, int status, int got) {
        auto* handle = static_cast<Handle*>(poll->data);
        unsigned events = 0;
        if (got & UV_READABLE) events |= Readable;
        if (got & UV_WRITABLE) events |= Writable;
        // An error stops libuv's watch; a hang-up with nothing asked for
        // would come again at once: either way the owner reads and sees.
        if (status < 0 || events == 0) {
            events |= Hangup;
            uv_poll_stop(poll);
            handle->wanted = 0;
        }
        handle->handler(events);
    });
}

Loop::Timer::Timer(Loop& loop, std::function<void()> handler) : handle_(new Handle) {
    handle_->handler = std::move(handler);
    handle_->uv.data = handle_;
    uv_timer_init(loop.loop_, &handle_->uv);
}

Loop::Timer::~Timer() {
    if (!handle_) return;
    uv_timer_stop(&handle_->uv);
    CloseAndFree(handle_);
}

Loop::Timer::Timer(Timer&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Loop::Timer& Loop::Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        Timer gone(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void Loop::Timer::At(std::optional<Clock::time_point> at) {
    if (!handle_) return;
    uv_timer_stop(&handle_->uv);
    if (!at) return;
    // libuv counts whole milliseconds from the time of the loop's round,
    // cut: bring it up to now and add the millisecond the cut may take, so
    // that the handler never runs before its time. A time already past is
    // due at once: on a clock that stands still (a test's), a millisecond
    // more would never come.
    uv_update_time(handle_->uv.loop);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
    const auto delay = static_cast<std::uint64_t>(wait.count() > 0 ? wait.count() + 1 : 0);
    uv_timer_start(
        &handle_->uv, [](uv_timer_t* timer) { static_cast<Handle*>(timer->data)->handler(); }, delay, 0);
}

void Loop::OnSignals(std::initializer_list<int> numbers, std::function<void(int)> handler) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int number : numbers) sigaddset(&mask, number);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_ = common::Fd(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals_) throw std::system_error(std::error_code(errno, std::generic_category()), "signalfd");
    onSignal_ = std::move(handler);
    signalWatch_ = Watch(*this, signals_.Get(), [this](unsigned) {
        signalfd_siginfo info{};
        while (::read(signals_.Get(), &info, sizeof info) == sizeof info) onSignal_(static_cast<int>(info.ssi_signo));
        signalWatch_.Want(Readable);
    });
    signalWatch_.Want(Readable);
}

void Loop::BeforeSleep(std::function<void()> hook) {
    if (!prepare_) {
        prepare_ = new Prepare;
        prepare_->uv.data = prepare_;
        uv_prepare_init(loop_, &prepare_->uv);
        // The hook is no reason to keep the loop going on its own.
        uv_unref(reinterpret_cast<uv_handle_t*>(&prepare_->uv));
    }
    prepare_->hook = std::move(hook);
    uv_prepare_start(&prepare_->uv, [](uv_prepare_t* prepare) { static_cast<Prepare*>(prepare->data)->hook(); });
}

void Loop::Run() {
    stopped_ = false;
    while (!stopped_) {
        // The prepare hook runs before the wait, so the round after the
        // last handlers settles what they touched before sleeping.
        if (uv_run(loop_, UV_RUN_ONCE) == 0 && !stopped_) {
            // Nothing left to watch: nothing can ever happen again.
            return;
        }
    }
}

void Loop::Stop() {
    stopped_ = true;
    uv_stop(loop_);
}

}  // namespace vmodem
