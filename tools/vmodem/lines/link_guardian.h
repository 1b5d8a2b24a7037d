#pragma once
// The guardian of the lines' links: a small process of its own, forked
// before the modem opens anything, told of every link the modem points at
// a pty. When the modem is gone, however it went (SIGKILL, a crash), the
// guardian removes each link that still points where the modem left it,
// so that a name such as COM1 never leads to a pty number the system has
// since given to another terminal.

#include <sys/types.h>

#include <string>

#include "common/fd.h"

namespace vmodem {

class LinkGuardian {
public:
    // Forks the guardian; throws std::system_error.
    LinkGuardian();
    // The guardian finds the modem gone and ends.
    ~LinkGuardian();
    LinkGuardian(const LinkGuardian&) = delete;
    LinkGuardian& operator=(const LinkGuardian&) = delete;

    // The link at `path` now points at `target` (made just now).
    void Hold(const std::string& path, const std::string& target);
    // The modem removed the link itself.
    void Release(const std::string& path);

private:
    void Send(const std::string& message);

    common::Fd pipe_;
    pid_t pid_ = -1;
};

}  // namespace vmodem
