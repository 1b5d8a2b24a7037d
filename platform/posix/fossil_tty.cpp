#include "platform/posix/fossil_tty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine_hooks.h"
#include "platform/posix/clock.h"
#include "platform/posix/line_opening.h"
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

constexpr std::chrono::milliseconds DrainPollInterval{10};

int PollMs(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

}  // namespace

std::vector<std::filesystem::path> FossilTty::StandardLockDirectories() { return {"/var/lock", "/run/lock"}; }

FossilTty::FossilTty(std::vector<std::filesystem::path> lockDirectories)
    : lockDirectories_(std::move(lockDirectories)) {}

FossilTty::~FossilTty() { HandOff(std::chrono::milliseconds(200)); }

std::string FossilTty::PortFile(uint16_t port) { return posix::PortFile(port); }

int FossilTty::LineFd() const { return reader_.HungUp() ? -1 : fd_.Get(); }

bool FossilTty::ServesPort(const Registers& regs) const { return fd_ && regs.dx == port_; }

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
            if (ServesPort(regs)) ::tcflush(fd_.Get(), TCOFLUSH);
            break;
        case PurgeInput:
            if (ServesPort(regs)) {
                ::tcflush(fd_.Get(), TCIFLUSH);
                reader_.Purge();
            }
            break;
        case TransmitNoWait: regs.ax = ServesPort(regs) ? Transmit(regs.AL()) : 0; break;
        case PeekAhead: regs.ax = ServesPort(regs) ? reader_.Peek() : NothingWaiting; break;
        case ReceiveChar: regs.ax = ServesPort(regs) ? reader_.Receive() : LineReader::TimedOut; break;
        default: break;  // functions the system never calls
    }
}

void FossilTty::Initialise(Registers& regs) {
    if (fd_ && regs.dx == port_) {
        regs.ax = Signature;
        return;
    }
    if (fd_) Deinitialise();
    regs.ax = 0;
    std::optional<OpenedLine> line = OpenPortLine(regs.dx, lockDirectories_, failure_);
    if (!line) return;
    fd_ = std::move(line->fd);
    lock_ = std::move(line->lock);
    device_ = line->device;
    saved_ = line->saved;
    port_ = regs.dx;
    reader_.Attach(fd_.Get(), line->raw);
    regs.ax = Signature;
}

void FossilTty::Deinitialise() {
    SetDtr(false);
    ::tcsetattr(fd_.Get(), TCSANOW, &saved_);
    ::ioctl(fd_.Get(), TIOCNXCL);
    Close();
}

void FossilTty::Close() {
    fd_.Reset();
    reader_.Detach();
    refused_ = false;
    lock_.reset();  // removes the lock file
}

uint16_t FossilTty::Transmit(uint8_t byte) {
    ssize_t n = ::write(fd_.Get(), &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && refused_) {
        // Refused again: the line is held (flow control, a far end that
        // does not read). Rather than be asked again at once, wait for it to
        // take bytes, up to the next clock tick, which is when the caller's
        // patience can next run out.
        pollfd ready{fd_.Get(), POLLOUT, 0};
        ::poll(&ready, 1, PollMs(std::chrono::ceil<std::chrono::milliseconds>(TimeToNextTick())));
        n = ::write(fd_.Get(), &byte, 1);
    }
    refused_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n == 1) return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // The line is gone for good: the byte is dropped rather than offered
    // again forever, since nobody is left to receive it.
    reader_.NoteGone();
    return 1;
}

void FossilTty::SetDtr(bool up) {
    // Fails on a pty, which has no DTR: nothing to do there.
    SetModemLine(fd_.Get(), up, TIOCM_DTR);
}

void FossilTty::HandOff(std::chrono::milliseconds drainDeadline) {
    if (!fd_) {
        lock_.reset();
        return;
    }
    // What was queued reaches the modem, but a stuck line (flow control held
    // off) must not keep the next program from starting.
    const auto deadline = std::chrono::steady_clock::now() + drainDeadline;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0 || queued <= 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::poll(nullptr, 0, PollMs(DrainPollInterval));
    }
    ::ioctl(fd_.Get(), TIOCNXCL);
    // Whatever is still waiting on the line (what the caller sent after the
    // CONNECT line) is for the program started next, in the raw modes.
    reader_.BackToBytes();
    termios now{};
    if (::tcgetattr(fd_.Get(), &now) == 0 && (now.c_cflag & HUPCL)) {
        now.c_cflag &= ~HUPCL;
        ::tcsetattr(fd_.Get(), TCSANOW, &now);
    }
    Close();
}

void FossilTty::EmergencyRelease() noexcept {
    if (fd_) ::ioctl(fd_.Get(), TIOCNXCL);
    reader_.EmergencyBackToBytes();
    if (lock_) lock_->EmergencyRelease();
}

namespace {
// The program's one line, made before main and never destroyed: its
// hand-off is the end path's (machine::End), never a static destructor's
// at some moment of the exit; and the emergency release in a signal
// handler finds it made.
FossilTty* const theLine = new FossilTty;
}  // namespace

FossilTty& TheLine() { return *theLine; }

int FossilLineFd() { return theLine->LineFd(); }

void FossilHandOff() { theLine->HandOff(); }

void EmergencyLineRelease() noexcept { theLine->EmergencyRelease(); }

}  // namespace posix
