#include "platform/posix/line_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace posix {
namespace {

constexpr std::chrono::milliseconds ReceivePollInterval{100};
// More than this many bytes waiting behind the one just read is a burst:
// it is worth reading whole lines from then on.
constexpr int BurstBytes = 32;
// The wait's look at the line stands for a read this long after it.
constexpr std::chrono::microseconds QuietFor{500};
// A line that has read as hung up for this long has gone for good.
constexpr std::chrono::seconds LostAfter{2};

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

}  // namespace

void LineReader::Attach(int fd, const termios& raw) {
    Detach();
    fd_ = fd;
    raw_ = raw;
    lines_ = LineReading(raw);
}

void LineReader::Detach() {
    fd_ = -1;
    head_ = tail_ = 0;
    bytewise_ = 0;
    mode_ = Mode::Bytes;
    quiet_ = false;
    hungUp_ = false;
    lost_ = false;
}

void LineReader::Purge() {
    head_ = tail_ = 0;
    bytewise_ = 0;
}

void LineReader::NoteQuiet() {
    // Only a line in byte mode polls readable for a part of a line.
    quiet_ = mode_ == Mode::Bytes;
    quietUntil_ = std::chrono::steady_clock::now() + QuietFor;
}

bool LineReader::SetMode(Mode mode) {
    if (mode_ == mode) return true;
    if (::tcsetattr(fd_, TCSANOW, mode == Mode::Lines ? &lines_ : &raw_) != 0) return false;
    mode_ = mode;
    return true;
}

void LineReader::EmergencyBackToBytes() noexcept {
    if (fd_ >= 0 && mode_ == Mode::Lines) ::tcsetattr(fd_, TCSANOW, &raw_);
}

void LineReader::NoteHangUp() {
    const auto now = std::chrono::steady_clock::now();
    if (!hungUp_) {
        hungUp_ = true;
        hungSince_ = now;
    } else if (now - hungSince_ >= LostAfter) {
        lost_ = true;
    }
}

ssize_t LineReader::ReadSome(uint8_t* into, std::size_t size) {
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

bool LineReader::Fill() {
    head_ = tail_ = 0;
    if (mode_ == Mode::Lines) {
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
        if (!SetMode(Mode::Bytes)) return false;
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
    if (::ioctl(fd_, TIOCINQ, &waiting) == 0 && waiting > BurstBytes && SetMode(Mode::Lines)) {
        int counted = 0;
        if (::ioctl(fd_, TIOCINQ, &counted) == 0 && counted >= waiting) {
            bytewise_ = static_cast<std::size_t>(counted);
        } else {
            SetMode(Mode::Bytes);
        }
    }
    return true;
}

uint16_t LineReader::Peek() {
    if (head_ >= tail_ && !Fill()) return NothingWaiting;
    return buffer_[head_];
}

uint16_t LineReader::Receive() {
    while (head_ >= tail_) {
        quiet_ = false;
        if (Fill()) break;
        if (hungUp_) return TimedOut;
        pollfd watch{fd_, POLLIN, 0};
        ::poll(&watch, 1, static_cast<int>(ReceivePollInterval.count()));
    }
    return buffer_[head_++];
}

}  // namespace posix
