#pragma once
// The FOSSIL driver of interrupt 14h over a POSIX tty: the service calls,
// over the line opened by line_opening.h and read by line_reader.h.

#include <termios.h>
#include "common/fd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/posix/line_reader.h"
#include "platform/posix/uucp_lock.h"

namespace posix {

class FossilTty {
public:
    static constexpr uint16_t Signature = 0x1954;
    static constexpr uint16_t NothingWaiting = LineReader::NothingWaiting;
    // The lock directories tried in order; the first that can hold a lock is used.
    static std::vector<std::filesystem::path> StandardLockDirectories();

    explicit FossilTty(std::vector<std::filesystem::path> lockDirectories = StandardLockDirectories());
    ~FossilTty();  // a line still open is handed off
    FossilTty(const FossilTty&) = delete;
    FossilTty& operator=(const FossilTty&) = delete;

    // One INT 14h call: functions 02h, 04h, 05h, 06h, 09h, 0Ah, 0Bh, 0Ch.
    void Serve(Registers& regs);

    int LineFd() const;  // -1 when no port is open or the line has hung up
    // Received bytes wait, or a burst is being read (see LineReader::Busy).
    bool Busy() const { return reader_.Busy(); }
    // The machine's wait found nothing to read (see LineReader::NoteQuiet).
    void NoteQuiet() { reader_.NoteQuiet(); }
    // The line went away (unplugged, the far end of a pty closed) and does
    // not come back: true once it has been hung up for long enough.
    bool Lost() const { return fd_ && reader_.Lost(); }
    const std::string& Device() const { return device_; }
    // Why the last 04h answered no signature, for the operator; empty once
    // a port opened.
    const std::string& FailureReason() const { return failure_; }
    // Drains within the deadline, releases exclusive use and the lock, and
    // closes with DTR left up.
    void HandOff(std::chrono::milliseconds drainDeadline = std::chrono::seconds(2));
    void EmergencyRelease() noexcept;

    // The file that names a port's line: COMN here, in any case of letters.
    static std::string PortFile(uint16_t port);

private:
    void Initialise(Registers& regs);
    void Deinitialise();
    uint16_t Transmit(uint8_t byte);
    void SetDtr(bool up);
    void Close();
    bool ServesPort(const Registers& regs) const;

    std::vector<std::filesystem::path> lockDirectories_;
    std::unique_ptr<UucpLock> lock_;
    common::Fd fd_;
    uint16_t port_ = 0;
    termios saved_{};
    LineReader reader_;
    // A refused byte: the next refusal waits for the line to take bytes.
    bool refused_ = false;
    std::string device_;
    std::string failure_;
};

// The machine's one line, behind machine::Fossil.
FossilTty& TheLine();

}  // namespace posix
