/*
 * Makes pty pairs and the links that name them, with a way to do both that reports failure as text
 * instead of throwing, for use when descriptors may be used up. Pty::Open does the work for both
 * the throwing constructor and Make; MakeSymlink does it for the LineLink constructor, Repoint and
 * TryRepoint. Each link made is also told to the guardian, if there is one, and released when the
 * destructor removes it.
 */
#include "tools/vmodem/lines/pty_pair.h"

#include "tools/vmodem/lines/link_guardian.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vmodem {

namespace {

std::string ReadLink(const std::string& path) {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    return length < 0 ? std::string{} : std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Why the link could not be made; empty when it was.
std::string MakeSymlink(const std::string& target, const std::string& path) {
    // A temporary name beside the link, then rename over it: atomic, and
    // rename replaces a symbolic link itself, never what it points to. The
    // name needs no descriptor (a random device would), as descriptors may
    // be used up when a line is hung up.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The process number keeps two modems apart and the counter keeps the attempts of one
        // apart: process 1234 tries COM1.vmodem-1234-1, then COM1.vmodem-1234-2.
        const std::string temporary = path + ".vmodem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        if (::symlink(target.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return "cannot create the link " + path + ": " + std::strerror(errno);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int failed = errno;
            ::unlink(temporary.c_str());
            return "cannot create the link " + path + ": " + std::strerror(failed);
        }
        return {};
    }
    return "cannot create the link " + path + ": no free temporary name";
}

void Symlink(const std::string& target, const std::string& path) {
    if (const std::string failed = MakeSymlink(target, path); !failed.empty()) throw std::runtime_error(failed);
}

}  // namespace

Pty::Pty(const LineAccess& access) {
    if (const std::string failed = Open(access); !failed.empty()) {
        throw std::system_error(std::error_code(errno, std::generic_category()), failed);
    }
}

// On success the failure text is emptied, which also clears the reason of an earlier try.
std::unique_ptr<Pty> Pty::Make(const LineAccess& access, std::string& failure) {
    std::unique_ptr<Pty> pty(new Pty(Unopened{}));
    failure = pty->Open(access);
    if (failure.empty()) return pty;
    // errno still belongs to the step that failed; it must be read before the half-made pty is
    // destroyed on return, as closing its descriptors may change it.
    failure += std::string(": ") + std::strerror(errno);
    return nullptr;
}

// Returns the name of the failed step with errno left as that step set it, or an empty string on
// success. Both callers read errno right afterwards, so nothing may come between a failing call
// and its return.
std::string Pty::Open(const LineAccess& access) {
    master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) return "posix_openpt";
    if (::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0) return "unlockpt";
    std::array<char, 256> name{};
    if (::ptsname_r(master_.Get(), name.data(), name.size()) != 0) return "ptsname";
    slaveName_ = name.data();
    slave_ = Fd(::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave_) return "open pty slave";
    // Comes after grantpt, which sets the slave's owner and mode itself and would undo this. A
    // user id of -1 leaves the owner as it is; group and mode change only when they are given.
    if (access.group && ::fchown(slave_.Get(), static_cast<uid_t>(-1), *access.group) != 0) return "chown pty slave";
    if (access.mode && ::fchmod(slave_.Get(), *access.mode) != 0) return "chmod pty slave";
    // A full pty must make a write to the master fail at once, not block: Line::Flush then keeps
    // the rest in its queue. Line::Read likewise counts on an empty one returning.
    const int flags = ::fcntl(master_.Get(), F_GETFL);
    ::fcntl(master_.Get(), F_SETFL, flags | O_NONBLOCK);
    termios raw{};
    if (::tcgetattr(slave_.Get(), &raw) != 0) return "tcgetattr";
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B38400);
    raw.c_cflag |= HUPCL | CREAD;  // as a serial port starts out
    if (::tcsetattr(slave_.Get(), TCSANOW, &raw) != 0) return "tcsetattr";
    SetWindow(25, 80);
    return {};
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

int Pty::Unread() const {
    int count = 0;
    if (::ioctl(slave_.Get(), TIOCINQ, &count) != 0) return 0;
    return count;
}

void Pty::FlushInput() const { ::tcflush(slave_.Get(), TCIFLUSH); }

LineLink::LineLink(std::string path, const std::string& target, LinkGuardian* guardian)
    : path_(std::move(path)), guardian_(guardian) {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        throw std::runtime_error(path_ + " exists and is not a symbolic link; not replacing it");
    }
    Symlink(target, path_);
    target_ = target;
    // Only now, as the guardian looks up the inode and change time of the link at this path and
    // needs the finished one.
    if (guardian_) guardian_->Hold(path_, target_);
}

LineLink::~LineLink() {
    // A link that points elsewhere by now was made by someone else and stays.
    if (!target_.empty() && ReadLink(path_) == target_) {
        ::unlink(path_.c_str());
        if (guardian_) guardian_->Release(path_);
    }
}

void LineLink::Repoint(const std::string& target) {
    std::string failed;
    if (!TryRepoint(target, failed)) throw std::runtime_error(failed);
}

// On failure the old link and target_ stay as they were, and failure holds the reason; on success
// failure is empty.
bool LineLink::TryRepoint(const std::string& target, std::string& failure) {
    failure = MakeSymlink(target, path_);
    if (!failure.empty()) return false;
    target_ = target;
    // The rename put a new link in place, with its own inode and change time; without telling the
    // guardian again, it would not know this link as the modem's and would leave it behind.
    if (guardian_) guardian_->Hold(path_, target_);
    return true;
}

}  // namespace vmodem
