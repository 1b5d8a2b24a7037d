#include "platform/posix/fossil_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/machine_hooks.h"
#include "platform/posix/dos/names.h"
#include "platform/posix/posix_parts.h"

namespace posix {
namespace {

constexpr uint8_t ReceiveChar = 0x02;
constexpr uint8_t Init = 0x04;
constexpr uint8_t Deinit = 0x05;
constexpr uint8_t Dtr = 0x06;
constexpr uint8_t PurgeOutput = 0x09;
constexpr uint8_t PurgeInput = 0x0A;
constexpr uint8_t TransmitNoWait = 0x0B;
constexpr uint8_t PeekAhead = 0x0C;

// Receive with wait on a line that has hung up: the timeout bit.
constexpr uint16_t ReceiveTimedOut = 0x8000;
constexpr std::chrono::milliseconds DrainPollInterval{10};
constexpr std::chrono::milliseconds ReceivePollInterval{100};

int PollMs(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

// A pty has no modem lines: it answers ENOTTY or EINVAL, which is no fault.
bool NoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

bool ModemLine(int fd, unsigned long request, int bits) { return ::ioctl(fd, request, &bits) == 0; }

std::optional<std::string> RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

termios RawLine(const termios& saved) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    // The speed and flow control stay as whoever set up the line chose them.
    raw.c_cflag = (raw.c_cflag & ~CRTSCTS) | (saved.c_cflag & CRTSCTS);
    raw.c_iflag = (raw.c_iflag & ~(IXON | IXOFF | IXANY)) | (saved.c_iflag & (IXON | IXOFF | IXANY));
    ::cfsetispeed(&raw, ::cfgetispeed(&saved));
    ::cfsetospeed(&raw, ::cfgetospeed(&saved));
    // No modem-control hang-up: a connected call survives our close.
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cflag &= ~HUPCL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// tcsetattr succeeds when any one change took, so the result is read back.
bool TookEffect(const termios& wanted, const termios& got) {
    return (got.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (got.c_cflag & HUPCL) == 0 && (got.c_cflag & CLOCAL) != 0 &&
           (got.c_cflag & CREAD) != 0 && got.c_cc[VMIN] == 1 && got.c_cc[VTIME] == 0 &&
           ::cfgetospeed(&got) == ::cfgetospeed(&wanted) && (got.c_cflag & CRTSCTS) == (wanted.c_cflag & CRTSCTS);
}

}  // namespace

std::vector<std::filesystem::path> FossilTty::StandardLockDirectories() { return {"/var/lock", "/run/lock"}; }

FossilTty::FossilTty(std::vector<std::filesystem::path> lockDirectories)
    : lockDirectories_(std::move(lockDirectories)) {}

FossilTty::~FossilTty() { HandOff(std::chrono::milliseconds(200)); }

std::string FossilTty::PortDevice(uint16_t port) {
    const std::string number = std::to_string(port + 1);
    const std::string link = dos::ResolveName("COM" + number);
    struct stat info {};
    if (::lstat(link.c_str(), &info) == 0) return link;
    return "/dev/ttyS" + std::to_string(port);
}

int FossilTty::LineFd() const { return hungUp_ ? -1 : fd_; }

bool FossilTty::ServesPort(const Registers& regs) const { return fd_ >= 0 && regs.dx == port_; }

void FossilTty::Serve(Registers& regs) {
    switch (regs.AH()) {
        case Init: Initialise(regs); break;
        case Deinit:
            if (ServesPort(regs)) Deinitialise();
            break;
        case Dtr:
            if (ServesPort(regs)) SetDtr(regs.AL() != 0);
            break;
        case PurgeOutput:
            if (ServesPort(regs)) ::tcflush(fd_, TCOFLUSH);
            break;
        case PurgeInput:
            if (ServesPort(regs)) {
                ::tcflush(fd_, TCIFLUSH);
                lookAhead_.reset();
            }
            break;
        case TransmitNoWait: regs.ax = ServesPort(regs) ? Transmit(regs.AL()) : 0; break;
        case PeekAhead: regs.ax = ServesPort(regs) ? Peek() : NothingWaiting; break;
        case ReceiveChar: regs.ax = ServesPort(regs) ? Receive() : ReceiveTimedOut; break;
        default: break;  // functions the system never calls
    }
}

void FossilTty::Initialise(Registers& regs) {
    if (fd_ >= 0 && regs.dx == port_) {
        regs.ax = Signature;
        return;
    }
    if (fd_ >= 0) Deinitialise();
    regs.ax = 0;

    const std::string name = PortDevice(regs.dx);
    const std::optional<std::string> device = RealPath(name);
    if (!device) return;

    // The first directory that can hold a lock decides; where none can, the
    // line is used without one rather than refused.
    for (const std::filesystem::path& directory : lockDirectories_) {
        auto lock = std::make_unique<UucpLock>(directory);
        const UucpLock::Outcome outcome = lock->Acquire(*device);
        if (outcome == UucpLock::Outcome::Refused) return;
        if (outcome == UucpLock::Outcome::Taken) {
            lock_ = std::move(lock);
            break;
        }
    }

    const int fd = ::open(device->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lock_.reset();
        return;
    }
    fd_ = fd;
    port_ = regs.dx;
    termios raw{};
    termios got{};
    bool ready = ::tcgetattr(fd_, &saved_) == 0;
    if (ready) {
        raw = RawLine(saved_);
        ready = ::tcsetattr(fd_, TCSANOW, &raw) == 0 && ::tcgetattr(fd_, &got) == 0 && TookEffect(raw, got);
        if (!ready) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    ready = ready && (::ioctl(fd_, TIOCEXCL) == 0 || NoModemLines(errno));
    ready = ready && (ModemLine(fd_, TIOCMBIS, TIOCM_DTR) || NoModemLines(errno));
    if (!ready) {
        ::ioctl(fd_, TIOCNXCL);
        Close();
        return;
    }
    regs.ax = Signature;
}

void FossilTty::Deinitialise() {
    SetDtr(false);
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::ioctl(fd_, TIOCNXCL);
    Close();
}

void FossilTty::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lookAhead_.reset();
    hungUp_ = false;
    lock_.reset();  // removes the lock file
}

bool FossilTty::Fill() {
    uint8_t byte = 0;
    const ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) {
        lookAhead_ = byte;
        hungUp_ = false;
        return true;
    }
    // 0 or EIO: the far end has gone. Nothing is waiting, and the idle wait
    // stops watching the line so that it does not wake at every pass.
    if (n == 0 || errno == EIO) hungUp_ = true;
    return false;
}

uint16_t FossilTty::Peek() {
    if (!lookAhead_ && !Fill()) return NothingWaiting;
    return *lookAhead_;
}

uint16_t FossilTty::Receive() {
    while (!lookAhead_ && !Fill()) {
        if (hungUp_) return ReceiveTimedOut;
        pollfd watch{fd_, POLLIN, 0};
        ::poll(&watch, 1, PollMs(ReceivePollInterval));
    }
    const uint8_t byte = *lookAhead_;
    lookAhead_.reset();
    return byte;
}

uint16_t FossilTty::Transmit(uint8_t byte) {
    const ssize_t n = ::write(fd_, &byte, 1);
    if (n == 1) return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // The line is gone for good: the byte is dropped rather than offered
    // again forever, since nobody is left to receive it.
    hungUp_ = true;
    return 1;
}

void FossilTty::SetDtr(bool up) {
    // Fails on a pty, which has no DTR: nothing to do there.
    ModemLine(fd_, up ? TIOCMBIS : TIOCMBIC, TIOCM_DTR);
}

void FossilTty::HandOff(std::chrono::milliseconds drainDeadline) {
    if (fd_ < 0) {
        lock_.reset();
        return;
    }
    // What was queued reaches the modem, but a stuck line (flow control held
    // off) must not keep the next program from starting.
    const auto deadline = std::chrono::steady_clock::now() + drainDeadline;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::poll(nullptr, 0, PollMs(DrainPollInterval));
    }
    ::ioctl(fd_, TIOCNXCL);
    termios now{};
    if (::tcgetattr(fd_, &now) == 0 && (now.c_cflag & HUPCL)) {
        now.c_cflag &= ~HUPCL;
        ::tcsetattr(fd_, TCSANOW, &now);
    }
    Close();
}

void FossilTty::EmergencyRelease() noexcept {
    if (fd_ >= 0) ::ioctl(fd_, TIOCNXCL);
    if (lock_) lock_->EmergencyRelease();
}

namespace {
FossilTty theLine;
}

FossilTty& TheLine() { return theLine; }

int FossilLineFd() { return theLine.LineFd(); }

void FossilHandOff() { theLine.HandOff(); }

void EmergencyLineRelease() noexcept { theLine.EmergencyRelease(); }

}  // namespace posix

void machine::Fossil(Registers& regs) { posix::TheLine().Serve(regs); }
