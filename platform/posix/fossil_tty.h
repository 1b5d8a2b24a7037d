#pragma once
// The FOSSIL driver of interrupt 14h over a POSIX tty, in plain termios.
// Port N (DX = N - 1) is the file COMN in the current directory (normally a
// link to /dev/ttyUSB0, /dev/ttyS1 or a pty) and nothing else: without it
// there is no line, and no other device is ever tried. The line keeps the speed and flow control it was given
// (stty) and is made raw, local (CLOCAL) and free of hang-up on close.

#include <termios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/posix/uucp_lock.h"

namespace posix {

class FossilTty {
public:
    static constexpr uint16_t Signature = 0x1954;
    static constexpr uint16_t NothingWaiting = 0xFFFF;
    // The lock directories tried in order; the first that can hold a lock is used.
    static std::vector<std::filesystem::path> StandardLockDirectories();

    explicit FossilTty(std::vector<std::filesystem::path> lockDirectories = StandardLockDirectories());
    ~FossilTty();  // a line still open is handed off
    FossilTty(const FossilTty&) = delete;
    FossilTty& operator=(const FossilTty&) = delete;

    // One INT 14h call: functions 02h, 04h, 05h, 06h, 09h, 0Ah, 0Bh, 0Ch.
    void Serve(Registers& regs);

    int LineFd() const;  // -1 when no port is open or the line has hung up
    // Received bytes already taken from the line wait for 0Ch / 02h, or a
    // burst is being read: the next look-ahead finds more without a wait.
    bool Busy() const { return head_ < tail_ || mode_ == ReadMode::Lines; }
    // The machine's wait has just looked at the line and found nothing to
    // read: the look-ahead right after may skip its read.
    void NoteQuiet();
    // The line went away (unplugged, the far end of a pty closed) and does
    // not come back: true once it has been hung up for long enough.
    bool Lost() const { return lost_; }
    const std::string& Device() const { return device_; }
    // Why the last 04h answered no signature, for the operator.
    const std::string& FailureReason() const { return failure_; }
    // Drains within the deadline, releases exclusive use and the lock, and
    // closes with DTR left up.
    void HandOff(std::chrono::milliseconds drainDeadline = std::chrono::seconds(2));
    void EmergencyRelease() noexcept;

    // The file that names a port's line: COMN here, in any case of letters.
    static std::string PortFile(uint16_t port);

private:
    void Initialise(Registers& regs);
    // The device a port's file leads to; nullopt, with the reason, when none.
    std::optional<std::string> PortLine(uint16_t port);
    void Deinitialise();
    uint16_t Peek();
    uint16_t Receive();
    uint16_t Transmit(uint8_t byte);
    void SetDtr(bool up);
    void Close();
    bool ServesPort(const Registers& regs) const;
    bool Fill();  // one non-blocking read into the receive buffer
    // How received bytes are taken from the kernel. Bytes: one at a time, so
    // nothing beyond a line end is ever taken. Lines: the line discipline
    // (canonical mode, CR and LF ending a line) hands over one whole line
    // per read, so a burst is read in blocks and still never past the end
    // of the line the front end acts on.
    enum class ReadMode { Bytes, Lines };
    bool SetReadMode(ReadMode mode);
    ssize_t ReadSome(uint8_t* into, std::size_t size);
    void NoteHangUp();
    void Fail(std::string reason);

    std::vector<std::filesystem::path> lockDirectories_;
    std::unique_ptr<UucpLock> lock_;
    int fd_ = -1;
    uint16_t port_ = 0;
    termios saved_{};
    termios raw_{};
    termios lines_{};
    ReadMode mode_ = ReadMode::Bytes;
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
    // A refused byte: the next refusal waits for the line to take bytes.
    bool refused_ = false;
    std::string device_;
    std::string failure_;
};

// The machine's one line, behind machine::Fossil.
FossilTty& TheLine();

}  // namespace posix
