#pragma once
// Opening a port's line: the file that names it, the device it leads to,
// the UUCP lock, the raw modes and DTR. Port N (DX = N - 1) is the file COMN
// in the current directory (normally a link to /dev/ttyUSB0, /dev/ttyS1 or a
// pty) and nothing else: without it there is no line, and no other device is
// ever tried. The line keeps the speed and flow control it was given (stty)
// and is made raw, local (CLOCAL) and free of hang-up on close.

#include <termios.h>
#include "common/fd.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/uucp_lock.h"

namespace posix {

struct OpenedLine {
    common::Fd fd;
    std::unique_ptr<UucpLock> lock;
    std::string device;      // the real path of the device
    termios saved{};         // the modes it was found in
    termios raw{};           // the modes it is used in
    bool exclusive = false;  // TIOCEXCL was set (not on a pty)
};

// The file that names a port's line: COMN here, in any case of letters.
std::string PortFile(uint16_t port);

// Opens the line of a port, locked in the first of the directories that can
// hold a lock. nullopt, with the reason for the operator, when it cannot be
// had: no file, a link to nothing, no permission, a live lock, modes that
// do not take.
std::optional<OpenedLine> OpenPortLine(uint16_t port, const std::vector<std::filesystem::path>& lockDirectories,
                                       std::string& failure);

// A pty has no modem lines: TIOCMBIS / TIOCMBIC fail there, which is no fault.
bool SetModemLine(int fd, bool raise, int bits);

}  // namespace posix
