#pragma once
// The FOSSIL driver of interrupt 14h over a POSIX tty, in plain termios.
// Port N (DX = N - 1) is the file COMN in the current directory when there
// is one (normally a link to /dev/ttyUSB0, /dev/ttyS1 or a pty), else
// /dev/ttyS(N-1). The line keeps the speed and flow control it was given
// (stty) and is made raw, local (CLOCAL) and free of hang-up on close.

#include <termios.h>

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
    // Drains within the deadline, releases exclusive use and the lock, and
    // closes with DTR left up.
    void HandOff(std::chrono::milliseconds drainDeadline = std::chrono::seconds(2));
    void EmergencyRelease() noexcept;

    // The device a port's name leads to: COMN here, else /dev/ttyS(N-1).
    static std::string PortDevice(uint16_t port);

private:
    void Initialise(Registers& regs);
    void Deinitialise();
    uint16_t Peek();
    uint16_t Receive();
    uint16_t Transmit(uint8_t byte);
    void SetDtr(bool up);
    void Close();
    bool ServesPort(const Registers& regs) const;
    bool Fill();  // one non-blocking read into the look-ahead

    std::vector<std::filesystem::path> lockDirectories_;
    std::unique_ptr<UucpLock> lock_;
    int fd_ = -1;
    uint16_t port_ = 0;
    termios saved_{};
    std::optional<uint8_t> lookAhead_;
    bool hungUp_ = false;
};

// The machine's one line, behind machine::Fossil.
FossilTty& TheLine();

}  // namespace posix
