#include "platform/posix/line_opening.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/dos/names.h"

namespace posix {
namespace {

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

// A pty has no modem lines: it answers ENOTTY or EINVAL, which is no fault.
bool NoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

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

// The device a port's file leads to; nullopt, with the reason, when none.
std::optional<std::string> PortDevice(uint16_t port, std::string& failure) {
    // DX FFFFh is what a port number of 0 comes to.
    if (port == 0xFFFF) {
        failure = "port 0 names no line: ports count from 1 (COM1)";
        return std::nullopt;
    }
    const std::string name = PortFile(port);
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            failure = name + ": " + ErrorText(error);
        } else {
            std::error_code ignored;
            failure = name + " not found in " + std::filesystem::current_path(ignored).string() +
                      ": link it to the line, e.g. ln -s /dev/ttyUSB0 " + name;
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
        failure = said + ": " + ErrorText(error);
    }
    return device;
}

// The first directory that can hold a lock decides. Where none can, the
// line is refused as for a live lock: without one, a second KORVEX (or a
// getty) would take the same line.
std::unique_ptr<UucpLock> LockLine(const std::string& device, const std::vector<std::filesystem::path>& directories,
                                   std::string& failure) {
    std::string unavailable;
    for (const std::filesystem::path& directory : directories) {
        auto lock = std::make_unique<UucpLock>(directory);
        const UucpLock::Outcome outcome = lock->Acquire(device);
        if (outcome == UucpLock::Outcome::Refused) {
            failure = lock->RefusalReason();
            return nullptr;
        }
        if (outcome == UucpLock::Outcome::Taken) return lock;
        if (!unavailable.empty()) unavailable += "; ";
        unavailable += lock->RefusalReason();
    }
    failure = "no lock file for " + device + " could be made (" + unavailable + ")";
    return nullptr;
}

}  // namespace

std::string PortFile(uint16_t port) { return dos::ResolveName("COM" + std::to_string(port + 1)); }

bool SetModemLine(int fd, bool raise, int bits) { return ::ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0; }

std::optional<OpenedLine> OpenPortLine(uint16_t port, const std::vector<std::filesystem::path>& lockDirectories,
                                       std::string& failure) {
    failure.clear();
    const std::optional<std::string> device = PortDevice(port, failure);
    if (!device) return std::nullopt;
    OpenedLine line;
    line.device = *device;
    line.lock = LockLine(*device, lockDirectories, failure);
    if (!line.lock) return std::nullopt;

    common::Fd opened = common::Fd::Open(device->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const int fd = opened.Get();
    if (!opened) {
        const int error = errno;
        failure = *device + ": " + ErrorText(error);
        if (error == EACCES) failure += " (add yourself to the dialout group, or give the device to this user)";
        if (error == EBUSY) failure += " (in exclusive use by another program)";
        return std::nullopt;  // the lock goes with the line
    }
    line.fd = std::move(opened);
    termios got{};
    bool ready = ::tcgetattr(fd, &line.saved) == 0;
    if (!ready) failure = *device + " is not a terminal line: " + ErrorText(errno);
    if (ready) {
        line.raw = RawLine(line.saved);
        ready = ::tcsetattr(fd, TCSANOW, &line.raw) == 0 && ::tcgetattr(fd, &got) == 0 && TookEffect(line.raw, got);
        if (!ready) {
            failure = *device + " does not take the raw line modes";
            ::tcsetattr(fd, TCSANOW, &line.saved);
        }
    }
    line.exclusive = !IsPty(fd);
    if (ready && line.exclusive && ::ioctl(fd, TIOCEXCL) != 0 && !NoModemLines(errno)) {
        failure = *device + ": exclusive use refused: " + ErrorText(errno);
        ready = false;
    }
    if (ready && !SetModemLine(fd, true, TIOCM_DTR) && !NoModemLines(errno)) {
        failure = *device + ": DTR cannot be raised: " + ErrorText(errno);
        ready = false;
    }
    if (!ready) {
        if (line.exclusive) ::ioctl(fd, TIOCNXCL);
        return std::nullopt;  // the descriptor closes with the line
    }
    return line;
}

}  // namespace posix
