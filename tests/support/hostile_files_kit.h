#pragma once
// For tests of files that are not what they seem: FIFOs planted at a name,
// descriptors that must not reach programs run later, and a disk that fills
// up. Header only, so that the tests themselves need no POSIX header.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

namespace posix {

// A FIFO at path: opening it to read or write the usual way waits for a peer.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

inline bool CloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// From now on no file of this process grows beyond bytes: a write past the
// limit fails as on a full disk (EFBIG, with SIGXFSZ ignored). Each test runs
// in its own process, so the limit ends with the test.
inline bool LimitFileSize(long bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace posix
