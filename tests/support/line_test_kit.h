#pragma once
// For the platform tests: a serial line made of a pty pair, its far end in
// the test's hands, its modes readable and settable as stty would, and
// processes whose pids can own or fail to own a line's lock. Header only, so
// nothing of it is linked into KORVEX; the product does not use it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/pty_session.h"

namespace posix {

// A line's termios modes, in the terms a test asks about.
class LineModes {
public:
    // Every flag, control character and speed alike.
    bool SameAs(const LineModes& other) const { return terminal_.SameAs(other.terminal_); }

    bool Canonical() const { return (raw().c_lflag & ICANON) != 0; }
    bool Echo() const { return (raw().c_lflag & ECHO) != 0; }
    bool Signals() const { return (raw().c_lflag & ISIG) != 0; }
    bool OutputProcessing() const { return (raw().c_oflag & OPOST) != 0; }
    bool HangUpOnClose() const { return (raw().c_cflag & HUPCL) != 0; }
    bool IgnoresModemStatus() const { return (raw().c_cflag & CLOCAL) != 0; }
    bool Receiving() const { return (raw().c_cflag & CREAD) != 0; }
    bool HardwareFlow() const { return (raw().c_cflag & CRTSCTS) != 0; }
    bool OutputXonXoff() const { return (raw().c_iflag & IXON) != 0; }  // XOFF from the far end stops us
    bool InputXonXoff() const { return (raw().c_iflag & IXOFF) != 0; }  // we send XOFF when full
    // The output speed in bits per second; -1 for a speed not in the table.
    int OutputBaud() const { return BaudOf(cfgetospeed(&raw())); }
    int MinimumBytes() const { return raw().c_cc[VMIN]; }
    int ReadTimeoutTenths() const { return raw().c_cc[VTIME]; }

    // Both directions; false for a speed not in the table.
    bool SetBaud(int baud) {
        for (const auto& [speed, bits] : Speeds) {
            if (bits == baud) return cfsetispeed(&raw(), speed) == 0 && cfsetospeed(&raw(), speed) == 0;
        }
        return false;
    }
    void SetHardwareFlow(bool on) { Set(raw().c_cflag, CRTSCTS, on); }
    void SetHangUpOnClose(bool on) { Set(raw().c_cflag, HUPCL, on); }
    void SetXonXoff(bool on) { Set(raw().c_iflag, IXON | IXOFF, on); }

private:
    friend class PtyLine;

    static constexpr std::array<std::pair<speed_t, int>, 14> Speeds{{{B0, 0},
                                                                     {B300, 300},
                                                                     {B1200, 1200},
                                                                     {B2400, 2400},
                                                                     {B4800, 4800},
                                                                     {B9600, 9600},
                                                                     {B19200, 19200},
                                                                     {B38400, 38400},
                                                                     {B57600, 57600},
                                                                     {B115200, 115200},
                                                                     {B230400, 230400},
                                                                     {B460800, 460800},
                                                                     {B921600, 921600},
                                                                     {B4000000, 4000000}}};
    static int BaudOf(speed_t speed) {
        for (const auto& [known, bits] : Speeds) {
            if (known == speed) return bits;
        }
        return -1;
    }
    static void Set(tcflag_t& flags, tcflag_t bits, bool on) { flags = on ? (flags | bits) : (flags & ~bits); }

    termios& raw() { return terminal_.modes; }
    const termios& raw() const { return terminal_.modes; }

    TerminalModes terminal_;
};

// A pty pair standing in for a serial line: the slave is the device the
// program under test opens by name, the master is the far end (the modem).
// The master does not block; both descriptors close with the object.
class PtyLine {
public:
    // None when no pty can be had.
    static std::unique_ptr<PtyLine> Open() {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return nullptr;
        const char* name = ::ttyname(slave);
        if (name == nullptr || ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
            ::close(master);
            ::close(slave);
            return nullptr;
        }
        return std::unique_ptr<PtyLine>(new PtyLine(master, slave, name));
    }
    ~PtyLine() {
        HangUp();
        ::close(slave_);
    }
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // The slave's path, such as /dev/pts/5.
    const std::string& Device() const { return device_; }

    // The line's modes as they are now (through our own slave descriptor);
    // none when they cannot be read.
    std::optional<LineModes> Modes() const {
        LineModes modes;
        if (::tcgetattr(slave_, &modes.raw()) != 0) return std::nullopt;
        return modes;
    }
    bool SetModes(const LineModes& modes) { return ::tcsetattr(slave_, TCSANOW, &modes.raw()) == 0; }

    // The kernel's exclusive-use flag of the line (TIOCEXCL): 1 when set,
    // 0 when clear; none when it cannot be read.
    std::optional<int> ExclusiveFlag() const {
        int exclusive = 0;
        if (::ioctl(slave_, TIOCGEXCL, &exclusive) != 0) return std::nullopt;
        return exclusive;
    }

    // One write on the far end: the count written, or -1.
    std::ptrdiff_t Write(std::string_view bytes) { return ::write(master_, bytes.data(), bytes.size()); }
    // One read on the far end of whatever is there now; empty when nothing is.
    std::string ReadNow() {
        char buffer[4096];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }
    // Everything that reaches the far end until it stays quiet for the
    // given time.
    std::string Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
        std::string got;
        char buffer[4096];
        pollfd watch{master_, POLLIN, 0};
        while (::poll(&watch, 1, static_cast<int>(quiet.count())) == 1) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The far end goes away: the line hangs up.
    void HangUp() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    PtyLine(int master, int slave, std::string device) : master_(master), slave_(slave), device_(std::move(device)) {}

    int master_ = -1, slave_ = -1;
    std::string device_;
};

// Whether a descriptor has something to read within the time (a pty moves
// bytes to the other side a moment after the write). A negative descriptor
// never does.
inline bool Readable(int fd, std::chrono::milliseconds limit) {
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, static_cast<int>(limit.count())) == 1;
}

// This process's pid, as a lock we take names it.
inline pid_t OwnPid() { return ::getpid(); }

// A child process that lives, doing nothing, until the object goes.
class LiveChild {
public:
    LiveChild() : pid_(::fork()) {
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_;
};

// The pid of a child that has ended and been reaped: no process has it
// (until the system hands it out again).
inline pid_t DeadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace posix
