#pragma once
// Reading an open line for the FOSSIL look-ahead (0Ch) and receive (02h):
// a byte at a time, or whole lines through the line discipline while a
// burst comes, never past the end of the line the front end acts on; and
// what the reads say of the far end (hung up, then gone for good).

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace posix {

class LineReader {
public:
    static constexpr uint16_t NothingWaiting = 0xFFFF;
    // Receive with wait on a line that has hung up: the timeout bit.
    static constexpr uint16_t TimedOut = 0x8000;

    // Reads fd from now on; raw are the modes it is in.
    void Attach(int fd, const termios& raw);
    // Forgets the line and everything read of it.
    void Detach();

    uint16_t Peek();     // 0Ch: the next byte, left waiting
    uint16_t Receive();  // 02h: the next byte, waited for
    void Purge();        // 0Ah: drops what was read ahead

    // Received bytes already taken wait, or a burst is being read: the next
    // look-ahead finds more without a wait.
    bool Busy() const { return head_ < tail_ || mode_ == Mode::Lines; }
    // The machine's wait has just looked at the line and found nothing to
    // read: the look-ahead right after may skip its read.
    void NoteQuiet();
    // A write found the line gone.
    void NoteGone() { hungUp_ = true; }
    bool HungUp() const { return hungUp_; }
    // Hung up for long enough to have gone for good (unplugged, the far end
    // of a pty closed).
    bool Lost() const { return lost_; }

    // Back to the raw modes, for whoever reads the line next.
    void BackToBytes() { SetMode(Mode::Bytes); }
    // Async-signal-safe form of BackToBytes.
    void EmergencyBackToBytes() noexcept;

private:
    // Bytes: one at a time, so nothing beyond a line end is ever taken.
    // Lines: the line discipline (canonical mode, CR and LF ending a line)
    // hands over one whole line per read, so a burst is read in blocks.
    enum class Mode { Bytes, Lines };
    bool SetMode(Mode mode);
    bool Fill();  // one non-blocking read into the buffer
    ssize_t ReadSome(uint8_t* into, std::size_t size);
    void NoteHangUp();

    int fd_ = -1;
    termios raw_{};
    termios lines_{};
    Mode mode_ = Mode::Bytes;
    // Bytes that were waiting when line mode began carry no line ends of
    // the discipline's own, so they are still taken one at a time.
    std::size_t bytewise_ = 0;
    std::array<uint8_t, 4096> buffer_{};
    std::size_t head_ = 0, tail_ = 0;
    bool quiet_ = false;
    std::chrono::steady_clock::time_point quietUntil_{};
    bool hungUp_ = false;
    std::chrono::steady_clock::time_point hungSince_{};
    bool lost_ = false;
};

}  // namespace posix
