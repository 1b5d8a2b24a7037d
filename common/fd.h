#pragma once
// The one owner of a file descriptor, for KORVEX's platform and for the
// programs beside it: move-only, closed when it goes. The opening helpers
// make every descriptor close-on-exec, so that no child (the BBS, a shell)
// inherits a line or a socket by accident.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

namespace common {

class Fd {
public:
    Fd() = default;
    // Takes over a descriptor that is already close-on-exec (accept4,
    // signalfd, posix_openpt with O_CLOEXEC, ...).
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    // open(2) with O_CLOEXEC added; an empty Fd on failure, errno set.
    static Fd Open(const char* path, int flags, mode_t mode = 0) { return Fd(::open(path, flags | O_CLOEXEC, mode)); }
    static Fd OpenAt(int directory, const char* path, int flags, mode_t mode = 0) {
        return Fd(::openat(directory, path, flags | O_CLOEXEC, mode));
    }
    // A connected pair of sockets, both close-on-exec; nullopt on failure.
    static std::optional<std::array<Fd, 2>> SocketPair(int type) {
        int ends[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
        return std::array<Fd, 2>{Fd(ends[0]), Fd(ends[1])};
    }
    static std::optional<std::array<Fd, 2>> Pipe(int flags = 0) {
        int ends[2];
        if (::pipe2(ends, flags | O_CLOEXEC) != 0) return std::nullopt;
        return std::array<Fd, 2>{Fd(ends[0]), Fd(ends[1])};
    }

    int Get() const { return fd_; }
    // Gives the descriptor away to whoever closes it instead.
    int Release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now, for a writer that must know the data went (a full disk
    // shows at close on some file systems).
    bool Close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_ = -1;
};

}  // namespace common
