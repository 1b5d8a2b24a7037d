/*
 * Makes a raw pty pair and keeps a symbolic link to its slave, throwing when a step fails. The Pty
 * constructor opens both ends and sets them up; the other Pty methods then work through the master
 * or the slave descriptor, whichever end the kernel call needs. LineLink remembers the target it
 * last linked successfully, and its destructor uses that to tell its own link from a later one.
 */
#include "tools/vmodem/lines/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vmodem {

namespace {

std::system_error LastError(const char* step) { return std::system_error(errno, std::generic_category(), step); }

// readlink adds no terminating zero, so the length counts. A failure gives an empty string, which
// cannot match the target the destructor compares it with.
std::string ReadLink(const std::string& path) {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    return length < 0 ? std::string{} : std::string(buffer.data(), static_cast<std::size_t>(length));
}

void Symlink(const std::string& target, const std::string& path) {
    // A temporary name beside the link, then rename over it: atomic, and
    // rename replaces a symbolic link itself, never what it points to.
    std::random_device random;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string temporary = path + ".vmodem-" + std::to_string(random());
        if (::symlink(target.c_str(), temporary.c_str()) != 0) {
            // Another link has this temporary name; the next attempt draws a new number.
            if (errno == EEXIST) continue;
            throw std::runtime_error("cannot create the link " + path + ": " + std::strerror(errno));
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            // The unlink below may change errno, so the reason for the failed rename is kept
            // first.
            const int failed = errno;
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot create the link " + path + ": " + std::strerror(failed));
        }
        return;
    }
    throw std::runtime_error("cannot create the link " + path + ": no free temporary name");
}

}  // namespace

Pty::Pty() {
    master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) throw LastError("posix_openpt");
    // The slave cannot be opened until the pair is unlocked, so this comes before the open below.
    if (::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0) throw LastError("unlockpt");
    std::array<char, 256> name{};
    if (::ptsname_r(master_.Get(), name.data(), name.size()) != 0) throw LastError("ptsname");
    slaveName_ = name.data();
    slave_ = Fd(::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave_) throw LastError("open pty slave");
    const int flags = ::fcntl(master_.Get(), F_GETFL);
    ::fcntl(master_.Get(), F_SETFL, flags | O_NONBLOCK);
    termios raw{};
    if (::tcgetattr(slave_.Get(), &raw) != 0) throw LastError("tcgetattr");
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B38400);
    raw.c_cflag |= HUPCL | CREAD;  // as a serial port starts out
    if (::tcsetattr(slave_.Get(), TCSANOW, &raw) != 0) throw LastError("tcsetattr");
    SetWindow(25, 80);
}

void Pty::SetWindow(int rows, int columns) const {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_.Get(), TIOCSWINSZ, &size);
}

bool Pty::Hupcl() const {
    termios settings{};
    if (::tcgetattr(master_.Get(), &settings) != 0) return true;  // unreadable: the safe side is to hang up
    return (settings.c_cflag & HUPCL) != 0;
}

// Asked on the slave, whose input is what the master wrote. When the count cannot be had, it reads
// as 0, the same as everything read.
int Pty::Unread() const {
    int count = 0;
    if (::ioctl(slave_.Get(), TIOCINQ, &count) != 0) return 0;
    return count;
}

void Pty::FlushInput() const { ::tcflush(slave_.Get(), TCIFLUSH); }

LineLink::LineLink(std::string path, const std::string& target) : path_(std::move(path)) {
    struct stat info {};
    // lstat looks at the link itself, so a link whose pty is gone still counts as a link and is
    // replaced. A name that does not exist yet passes too.
    if (::lstat(path_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        throw std::runtime_error(path_ + " exists and is not a symbolic link; not replacing it");
    }
    Symlink(target, path_);
    target_ = target;
}

LineLink::~LineLink() {
    if (!target_.empty() && ReadLink(path_) == target_) ::unlink(path_.c_str());
}

// If the link cannot be made this throws before target_ changes, so target_ still matches the old
// link.
void LineLink::Repoint(const std::string& target) {
    Symlink(target, path_);
    target_ = target;
}

}  // namespace vmodem
