#include "platform/posix/fossil_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/machine_hooks.h"
#include "platform/posix/clock.h"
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
// More than this many bytes waiting behind the one just read is a burst:
// it is worth reading whole lines from then on.
constexpr int BurstBytes = 32;
// The wait's look at the line stands for a read this long after it.
constexpr std::chrono::microseconds QuietFor{500};
// A line that has read as hung up for this long has gone for good.
constexpr std::chrono::seconds LostAfter{2};
// A pty's exclusive-use flag belongs to the pty, not to our descriptor:
// left by a killed KORVEX, it would keep every later start (not root) off
// the line. The lock file already keeps others away.
bool IsPty(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    const unsigned int major = ::major(info.st_rdev);
    return major >= 136 && major <= 143;  // the Unix 98 pty slaves
}

std::string ErrorText(int error) { return std::strerror(error); }

int PollMs(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

// A pty has no modem lines: it answers ENOTTY or EINVAL, which is no fault.
bool NoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

bool ModemLine(int fd, unsigned long request, int bits) { return ::ioctl(fd, request, &bits) == 0; }

std::optional<std::string> RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// The line discipline's canonical mode over the raw line: whole lines per
// read, CR and LF each ending one, and no byte with a meaning of its own
// (no erase, kill or end-of-file character, nothing echoed).
termios LineReading(const termios& raw) {
    termios lines = raw;
    lines.c_lflag |= ICANON;
    lines.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ISIG | IEXTEN | EXTPROC);
    for (const int slot : {VERASE, VKILL, VEOF, VEOL2, VWERASE, VREPRINT, VLNEXT, VDISCARD}) lines.c_cc[slot] = 0;
    lines.c_cc[VEOL] = '\r';
    return lines;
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

std::string FossilTty::PortFile(uint16_t port) { return dos::ResolveName("COM" + std::to_string(port + 1)); }

int FossilTty::LineFd() const { return hungUp_ ? -1 : fd_; }

void FossilTty::NoteQuiet() {
    // Only a line in byte mode polls readable for a part of a line.
    quiet_ = mode_ == ReadMode::Bytes;
    quietUntil_ = std::chrono::steady_clock::now() + QuietFor;
}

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
                head_ = tail_ = 0;
                bytewise_ = 0;
            }
            break;
        case TransmitNoWait: regs.ax = ServesPort(regs) ? Transmit(regs.AL()) : 0; break;
        case PeekAhead: regs.ax = ServesPort(regs) ? Peek() : NothingWaiting; break;
        case ReceiveChar: regs.ax = ServesPort(regs) ? Receive() : ReceiveTimedOut; break;
        default: break;  // functions the system never calls
    }
}

void FossilTty::Fail(std::string reason) { failure_ = std::move(reason); }

std::optional<std::string> FossilTty::PortLine(uint16_t port) {
    // DX FFFFh is what a port number of 0 comes to.
    if (port == 0xFFFF) {
        Fail("port 0 names no line: ports count from 1 (COM1)");
        return std::nullopt;
    }
    const std::string name = PortFile(port);
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            Fail(name + ": " + ErrorText(error));
        } else {
            std::error_code ignored;
            Fail(name + " not found in " + std::filesystem::current_path(ignored).string() +
                 ": link it to the line, e.g. ln -s /dev/ttyUSB0 " + name);
        }
        return std::nullopt;
    }
    std::optional<std::string> device = RealPath(name);
    if (!device) {
        const int error = errno;
        std::string said = name;
        if (S_ISLNK(info.st_mode)) {
            std::array<char, PATH_MAX> target{};
            const ssize_t length = ::readlink(name.c_str(), target.data(), target.size() - 1);
            if (length > 0) said += " -> " + std::string(target.data(), static_cast<std::size_t>(length));
        }
        Fail(said + ": " + ErrorText(error));
    }
    return device;
}

void FossilTty::Initialise(Registers& regs) {
    if (fd_ >= 0 && regs.dx == port_) {
        regs.ax = Signature;
        return;
    }
    if (fd_ >= 0) Deinitialise();
    regs.ax = 0;
    failure_.clear();

    const std::optional<std::string> device = PortLine(regs.dx);
    if (!device) return;

    // The first directory that can hold a lock decides. Where none can, the
    // line is refused as for a live lock: without one, a second KORVEX (or
    // a getty) would take the same line.
    std::string unavailable;
    for (const std::filesystem::path& directory : lockDirectories_) {
        auto lock = std::make_unique<UucpLock>(directory);
        const UucpLock::Outcome outcome = lock->Acquire(*device);
        if (outcome == UucpLock::Outcome::Refused) {
            Fail(lock->RefusalReason());
            return;
        }
        if (outcome == UucpLock::Outcome::Taken) {
            lock_ = std::move(lock);
            break;
        }
        if (!unavailable.empty()) unavailable += "; ";
        unavailable += lock->RefusalReason();
    }
    if (!lock_) {
        Fail("no lock file for " + *device + " could be made (" + unavailable + ")");
        return;
    }

    const int fd = ::open(device->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        std::string reason = *device + ": " + ErrorText(error);
        if (error == EACCES) reason += " (add yourself to the dialout group, or give the device to this user)";
        if (error == EBUSY) reason += " (in exclusive use by another program)";
        Fail(reason);
        lock_.reset();
        return;
    }
    fd_ = fd;
    port_ = regs.dx;
    device_ = *device;
    termios got{};
    bool ready = ::tcgetattr(fd_, &saved_) == 0;
    if (!ready) Fail(*device + " is not a terminal line: " + ErrorText(errno));
    if (ready) {
        raw_ = RawLine(saved_);
        lines_ = LineReading(raw_);
        ready = ::tcsetattr(fd_, TCSANOW, &raw_) == 0 && ::tcgetattr(fd_, &got) == 0 && TookEffect(raw_, got);
        if (!ready) {
            Fail(*device + " does not take the raw line modes");
            ::tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    mode_ = ReadMode::Bytes;
    const bool exclusive = !IsPty(fd_);
    if (ready && exclusive && ::ioctl(fd_, TIOCEXCL) != 0 && !NoModemLines(errno)) {
        Fail(*device + ": exclusive use refused: " + ErrorText(errno));
        ready = false;
    }
    if (ready && !ModemLine(fd_, TIOCMBIS, TIOCM_DTR) && !NoModemLines(errno)) {
        Fail(*device + ": DTR cannot be raised: " + ErrorText(errno));
        ready = false;
    }
    if (!ready) {
        if (exclusive) ::ioctl(fd_, TIOCNXCL);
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
    head_ = tail_ = 0;
    bytewise_ = 0;
    mode_ = ReadMode::Bytes;
    quiet_ = false;
    hungUp_ = false;
    lost_ = false;
    refused_ = false;
    lock_.reset();  // removes the lock file
}

bool FossilTty::SetReadMode(ReadMode mode) {
    if (mode_ == mode) return true;
    if (::tcsetattr(fd_, TCSANOW, mode == ReadMode::Lines ? &lines_ : &raw_) != 0) return false;
    mode_ = mode;
    return true;
}

void FossilTty::NoteHangUp() {
    const auto now = std::chrono::steady_clock::now();
    if (!hungUp_) {
        hungUp_ = true;
        hungSince_ = now;
    } else if (now - hungSince_ >= LostAfter) {
        lost_ = true;
    }
}

ssize_t FossilTty::ReadSome(uint8_t* into, std::size_t size) {
    ssize_t n;
    do n = ::read(fd_, into, size);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        hungUp_ = false;
    } else if (n == 0 || errno == EIO) {
        // The far end has gone. Nothing is waiting, and the idle wait stops
        // watching the line so that it does not wake at every pass.
        NoteHangUp();
    }
    return n;
}

bool FossilTty::Fill() {
    head_ = tail_ = 0;
    if (mode_ == ReadMode::Lines) {
        const std::size_t want = bytewise_ > 0 ? 1 : buffer_.size();
        const ssize_t n = ReadSome(buffer_.data(), want);
        if (n > 0) {
            if (bytewise_ > 0) --bytewise_;
            tail_ = static_cast<std::size_t>(n);
            return true;
        }
        // No whole line waiting: back to bytes, so that the part of a line
        // that has come shows, and the idle wait wakes at the next byte.
        bytewise_ = 0;
        if (!SetReadMode(ReadMode::Bytes)) return false;
    }
    if (quiet_) {
        quiet_ = false;
        if (std::chrono::steady_clock::now() < quietUntil_) return false;
    }
    const ssize_t n = ReadSome(buffer_.data(), 1);
    if (n != 1) return false;
    tail_ = 1;
    // A burst behind this byte: take lines from here on. What was waiting
    // when the mode changed has no line ends marked, so it is read a byte
    // at a time; the discipline counts it among the whole lines waiting.
    int waiting = 0;
    if (::ioctl(fd_, TIOCINQ, &waiting) == 0 && waiting > BurstBytes && SetReadMode(ReadMode::Lines)) {
        int counted = 0;
        if (::ioctl(fd_, TIOCINQ, &counted) == 0 && counted >= waiting) {
            bytewise_ = static_cast<std::size_t>(counted);
        } else {
            SetReadMode(ReadMode::Bytes);
        }
    }
    return true;
}

uint16_t FossilTty::Peek() {
    if (head_ >= tail_ && !Fill()) return NothingWaiting;
    return buffer_[head_];
}

uint16_t FossilTty::Receive() {
    while (head_ >= tail_) {
        quiet_ = false;
        if (Fill()) break;
        if (hungUp_) return ReceiveTimedOut;
        pollfd watch{fd_, POLLIN, 0};
        ::poll(&watch, 1, PollMs(ReceivePollInterval));
    }
    return buffer_[head_++];
}

uint16_t FossilTty::Transmit(uint8_t byte) {
    ssize_t n = ::write(fd_, &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && refused_) {
        // Refused again: the line is held (flow control, a far end that
        // does not read). Rather than be asked again at once, wait for it to
        // take bytes, up to the next clock tick, which is when the caller's
        // patience can next run out.
        pollfd ready{fd_, POLLOUT, 0};
        ::poll(&ready, 1, PollMs(std::chrono::ceil<std::chrono::milliseconds>(TimeToNextTick())));
        n = ::write(fd_, &byte, 1);
    }
    refused_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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
    // Whatever is still waiting on the line (what the caller sent after the
    // CONNECT line) is for the program started next, in the raw modes.
    SetReadMode(ReadMode::Bytes);
    termios now{};
    if (::tcgetattr(fd_, &now) == 0 && (now.c_cflag & HUPCL)) {
        now.c_cflag &= ~HUPCL;
        ::tcsetattr(fd_, TCSANOW, &now);
    }
    Close();
}

void FossilTty::EmergencyRelease() noexcept {
    if (fd_ >= 0) ::ioctl(fd_, TIOCNXCL);
    if (fd_ >= 0 && mode_ == ReadMode::Lines) ::tcsetattr(fd_, TCSANOW, &raw_);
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

void machine::Fossil(Registers& regs) {
    posix::FossilTty& line = posix::TheLine();
    const bool init = regs.AH() == posix::Init;
    line.Serve(regs);
    if (init && regs.ax != posix::FossilTty::Signature && !line.FailureReason().empty()) {
        ExitNote(StartUpFailedNote, line.FailureReason());
    }
    if (line.Lost()) {
        ExitNote(
            LineLostNote,
            line.Device() + " reads as hung up (unplugged, or the far end closed); start KORVEX again when it is back");
        Halt(0);
    }
}
