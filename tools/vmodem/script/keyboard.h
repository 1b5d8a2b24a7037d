#pragma once
// For the script player of the virtual modem: the stop signals, and the
// operator's keyboard one key at a time.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace posix {

namespace detail {
inline std::system_error LastError(const char* step) {
    return std::system_error(std::error_code(errno, std::generic_category()), step);
}
}  // namespace detail

// SIGINT, SIGTERM and SIGHUP only raise a flag, so that the tool's loops
// end by returning and every destructor (the link, the keyboard's modes)
// runs. No SA_RESTART: a blocked call returns and the flag is seen.
class StopSignals {
public:
    StopSignals() {
        struct sigaction stop {};
        stop.sa_handler = Raise;
        sigemptyset(&stop.sa_mask);
        for (std::size_t i = 0; i < Numbers.size(); ++i) ::sigaction(Numbers[i], &stop, &before_[i]);
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < Numbers.size(); ++i) ::sigaction(Numbers[i], &before_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static bool Requested() { return raised_ != 0; }

private:
    static constexpr std::array<int, 3> Numbers{SIGINT, SIGTERM, SIGHUP};
    static void Raise(int) { raised_ = 1; }

    static inline volatile std::sig_atomic_t raised_ = 0;
    std::array<struct sigaction, Numbers.size()> before_{};
};

// The operator's keyboard (standard input) one key at a time, without echo,
// for as long as the object lives; signal keys (Ctrl-C) still raise their
// signals. Changes nothing when standard input is no terminal. The modes go
// back on every way out: the destructor on a normal end (the stop signals
// end the tool that way too), and a crash or a fatal signal (SIGQUIT from
// Ctrl-\, SIGABRT, SIGSEGV ...) restores them before the signal does its
// usual work. One object at a time.
class KeyboardRawMode {
public:
    KeyboardRawMode() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios keys = saved_;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        emergency_ = saved_;
        struct sigaction restore {};
        restore.sa_handler = RestoreAndRaise;
        restore.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < Fatal.size(); ++i) ::sigaction(Fatal[i], &restore, &before_[i]);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
        if (!active_) PutHandlersBack();
    }
    ~KeyboardRawMode() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        PutHandlersBack();
    }
    KeyboardRawMode(const KeyboardRawMode&) = delete;
    KeyboardRawMode& operator=(const KeyboardRawMode&) = delete;

private:
    static constexpr std::array<int, 6> Fatal{SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

    // Async-signal-safe: tcsetattr and raise only. SA_RESETHAND has put the
    // default action back, so the signal ends the process as it would have.
    static void RestoreAndRaise(int number) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &emergency_);
        ::raise(number);
    }
    void PutHandlersBack() {
        for (std::size_t i = 0; i < Fatal.size(); ++i) ::sigaction(Fatal[i], &before_[i], nullptr);
    }

    static inline termios emergency_{};
    termios saved_{};
    std::array<struct sigaction, Fatal.size()> before_{};
    bool active_ = false;
};

// One key from standard input; false at its end (or when the read fails).
inline bool ReadKey(char& key) { return ::read(STDIN_FILENO, &key, 1) == 1; }

}  // namespace posix
