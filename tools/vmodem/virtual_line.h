#pragma once
// For the tools beside the front end (tools/vmodem): a serial line made of a
// pty pair whose slave is the "port" a program opens by name, the operator's
// keyboard one key at a time, and a wait over both. Header only, so nothing
// of it is linked into KORVEX; the product does not use it.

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
inline std::system_error LastError(const char* step) { return std::system_error(errno, std::generic_category(), step); }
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

// A symbolic link to the line's slave, so that a program finds the line
// under a fixed name (COM1); removed again with the object.
class LineLink {
public:
    // Whatever had the name before is replaced.
    LineLink(std::string path, const std::string& target) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        if (::symlink(target.c_str(), path_.c_str()) != 0) {
            path_.clear();
            throw detail::LastError("symlink");
        }
    }
    ~LineLink() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    LineLink(const LineLink&) = delete;
    LineLink& operator=(const LineLink&) = delete;

private:
    std::string path_;
};

// What a wait found. `line`: a read of the line will not block (bytes, or
// the line's end). `keyboard`: a key, or the end of standard input.
struct InputReady {
    bool line = false;
    bool keyboard = false;
};
enum class WatchKeyboard { No, Yes };

// The pty pair. The master is the modem's side; the slave stays open here
// too, because a master whose slave is closed reads EIO and the program on
// the line closes it between runs. The slave starts raw at 2400 bps.
class VirtualLine {
public:
    // An empty link path makes no link. Throws std::system_error naming the
    // step that failed ("openpty", "symlink").
    explicit VirtualLine(const std::string& linkPath) {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw detail::LastError("openpty");
        std::array<char, 256> name{};
        if (::ptsname_r(master_, name.data(), name.size()) != 0) {
            const std::system_error failed = detail::LastError("openpty");
            Close();
            throw failed;
        }
        slaveName_ = name.data();
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, B2400);
        ::tcsetattr(slave_, TCSANOW, &raw);
        if (!linkPath.empty()) {
            try {
                link_.emplace(linkPath, slaveName_);
            } catch (...) {
                Close();
                throw;
            }
        }
    }
    ~VirtualLine() { Close(); }
    VirtualLine(const VirtualLine&) = delete;
    VirtualLine& operator=(const VirtualLine&) = delete;

    // The slave's path, such as /dev/pts/5.
    const std::string& SlaveName() const { return slaveName_; }

    // Writes all of the bytes to the far end; the error when a write fails
    // for good (an interrupted or refused write is tried again).
    std::error_code Write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(master_, bytes.data(), bytes.size());
            if (written > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(written));
            } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
                return {errno, std::generic_category()};
            }
        }
        return {};
    }

    // One read of what the line carries, into the buffer; the count read,
    // 0 when nothing came (or the read failed). Blocks when nothing is
    // waiting: call it after a wait has said the line is ready.
    std::size_t Read(std::span<char> buffer) {
        const ssize_t got = ::read(master_, buffer.data(), buffer.size());
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    friend InputReady WaitForInput(const VirtualLine&, WatchKeyboard, std::chrono::milliseconds);

    void Close() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        master_ = slave_ = -1;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    std::optional<LineLink> link_;  // declared last: removed before the pair closes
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

// Waits for the line, or for the line and the keyboard, at most the limit.
// A negative limit counts as none; an interrupted wait (a stop signal)
// finds nothing.
inline InputReady WaitForInput(const VirtualLine& line, WatchKeyboard keyboard, std::chrono::milliseconds limit) {
    std::array<pollfd, 2> watch{{{line.master_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    const nfds_t count = keyboard == WatchKeyboard::Yes ? 2 : 1;
    const auto timeout = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
    InputReady ready;
    if (::poll(watch.data(), count, static_cast<int>(timeout)) <= 0) return ready;
    ready.line = (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    ready.keyboard = count == 2 && (watch[1].revents & (POLLIN | POLLHUP)) != 0;
    return ready;
}

}  // namespace posix
