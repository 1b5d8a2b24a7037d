#include "platform/posix/uucp_lock.h"

#include "common/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace posix {
namespace {

// Races with a dying owner or another taker end after this many rounds.
constexpr int AcquireRounds = 4;

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string LockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// What an existing lock file says. It is opened so that nothing planted at
// its name can block us or lead us elsewhere: not waiting (a FIFO), not
// following a link, and only a regular file counts as a lock.
struct LockReading {
    bool usable = true;  // false: something other than a lock file is there
    pid_t owner = 0;     // 0 when it names none, or is gone
};

LockReading ReadLock(const std::filesystem::path& path) {
    const common::Fd fd = common::Fd::Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    // A link there (ELOOP) is no lock; one we cannot read names nobody we know.
    if (!fd) return LockReading{errno != ELOOP, 0};
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return LockReading{false, 0};
    char text[64];
    ssize_t n;
    do n = ::read(fd.Get(), text, sizeof text);
    while (n < 0 && errno == EINTR);
    return LockReading{true, n > 0 ? UucpLock::ParseOwner(std::string_view(text, static_cast<std::size_t>(n))) : 0};
}

pid_t ReadOwner(const std::filesystem::path& path) { return ReadLock(path).owner; }

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

UucpLock::UucpLock(std::filesystem::path directory) : directory_(std::move(directory)) {}

UucpLock::~UucpLock() { Release(); }

std::string UucpLock::LockName(std::string_view devicePath) {
    const std::size_t slash = devicePath.rfind('/');
    return "LCK.." + std::string(slash == std::string_view::npos ? devicePath : devicePath.substr(slash + 1));
}

pid_t UucpLock::ParseOwner(std::string_view text) {
    // Old programs wrote the pid as a binary int of four bytes.
    const bool binary = text.size() == 4 && std::string_view("0123456789 \n").find(text[3]) == std::string_view::npos;
    if (binary) {
        int32_t pid;
        std::memcpy(&pid, text.data(), sizeof pid);
        return pid > 0 ? pid : 0;
    }
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    int64_t pid = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + (text[i] - '0');
        digits = true;
        if (pid > INT32_MAX) return 0;
    }
    return digits ? static_cast<pid_t>(pid) : 0;
}

UucpLock::Outcome UucpLock::Acquire(std::string_view devicePath) {
    const std::filesystem::path wanted = directory_ / LockName(devicePath);
    if (held_ && wanted == lockPath_) return Outcome::Taken;
    Release();

    // The lock appears complete or not at all: written under a name of our
    // own first, then linked to its real name, which fails if it exists.
    reason_.clear();
    const pid_t self = ::getpid();
    const std::filesystem::path temporary = directory_ / ("LTMP." + std::to_string(self));
    constexpr int CreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK;
    common::Fd fd = common::Fd::Open(temporary.c_str(), CreateFlags, 0644);
    if (!fd && errno == EEXIST) {
        ::unlink(temporary.c_str());
        fd = common::Fd::Open(temporary.c_str(), CreateFlags, 0644);
    }
    if (!fd) {
        reason_ = directory_.native() + ": " + std::strerror(errno);
        return Outcome::Unavailable;
    }
    const std::string text = LockText(self);
    const bool written = WriteAll(fd.Get(), text);
    if (!fd.Close() || !written) {
        reason_ = directory_.native() + ": the lock file cannot be written";
        ::unlink(temporary.c_str());
        return Outcome::Unavailable;
    }

    Outcome outcome = Outcome::Refused;
    reason_ = "the lock " + wanted.native() + " kept changing hands";
    for (int round = 0; round < AcquireRounds; ++round) {
        bool created = ::link(temporary.c_str(), wanted.c_str()) == 0;
        if (!created && errno != EEXIST) {
            // File systems without hard links: an exclusive create instead.
            if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) {
                reason_ = wanted.native() + ": " + std::strerror(errno);
                outcome = Outcome::Unavailable;
                break;
            }
            const common::Fd lockFd = common::Fd::Open(wanted.c_str(), CreateFlags, 0644);
            if (!lockFd && errno != EEXIST) {
                reason_ = wanted.native() + ": " + std::strerror(errno);
                outcome = Outcome::Unavailable;
                break;
            }
            if (lockFd) {
                created = WriteAll(lockFd.Get(), text);
                if (!created) ::unlink(wanted.c_str());
            }
        }
        if (created) {
            outcome = Outcome::Taken;
            break;
        }
        const LockReading existing = ReadLock(wanted);
        const pid_t owner = existing.owner;
        if (!existing.usable) {
            // A FIFO, a link or a directory planted at the lock's name: not
            // a lock anyone can take, and not ours to remove.
            reason_ = wanted.native() + " is not a regular lock file; remove it to free the line";
            outcome = Outcome::Refused;
            break;
        }
        if (owner == self) {
            outcome = Outcome::Taken;
            break;
        }
        if (owner > 0 && Alive(owner)) {
            reason_ = "the line is locked by process " + std::to_string(owner) + " (" + wanted.native() + ")";
            outcome = Outcome::Refused;
            break;
        }
        // A stale lock of a process that is gone: take it over.
        if (::unlink(wanted.c_str()) != 0 && errno != ENOENT) {
            reason_ = "stale lock " + wanted.native() + (owner > 0 ? " of process " + std::to_string(owner) : "") +
                      " cannot be removed: " + std::strerror(errno);
            outcome = Outcome::Refused;
            break;
        }
        reason_ = "the lock " + wanted.native() + " kept changing hands";
    }
    ::unlink(temporary.c_str());

    if (outcome == Outcome::Taken) {
        reason_.clear();
        lockPath_ = wanted;
        const std::string& path = lockPath_.native();
        if (path.size() < emergencyPath_.size()) {
            std::memcpy(emergencyPath_.data(), path.c_str(), path.size() + 1);
        }
        held_ = true;
    }
    return outcome;
}

void UucpLock::Release() {
    if (!held_) return;
    held_ = false;
    emergencyPath_[0] = '\0';
    // Only our own lock goes: another process may have taken the line since.
    if (ReadOwner(lockPath_) == ::getpid()) ::unlink(lockPath_.c_str());
    lockPath_.clear();
}

void UucpLock::EmergencyRelease() noexcept {
    if (held_ && emergencyPath_[0] != '\0') ::unlink(emergencyPath_.data());
}

}  // namespace posix
