#pragma once
// The pieces of a line: a pty pair and the symbolic link a program finds
// the line by.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "common/fd.h"

namespace vmodem {

using common::Fd;

// A pty pair. The master is the modem's side; the slave is the "serial
// port". The modem holds a slave descriptor of its own as well: then the
// slave is never finally closed between two programs, so what the caller
// typed and the program did not read yet stays for the next program, and
// the master never reads EIO. The slave starts raw, as a serial port does.
// Who may open a line's pty besides the modem's own user: the group and
// the mode its slave is given (the system's own when unset).
struct LineAccess {
    std::optional<gid_t> group;
    std::optional<mode_t> mode;
};

class Pty {
public:
    // Throws std::system_error naming the step that failed.
    explicit Pty(const LineAccess& access = {});
    // Without an exception, for the hang-up that may find descriptors
    // used up: nullptr, and what failed in `failure`.
    static std::unique_ptr<Pty> Make(const LineAccess& access, std::string& failure);

    int Master() const { return master_.Get(); }
    int Slave() const { return slave_.Get(); }
    const std::string& SlaveName() const { return slaveName_; }

    // The slave's HUPCL as the program on it left it (the master reads the
    // slave's termios).
    bool Hupcl() const;
    // Bytes written to the slave and not read by the program yet.
    int Unread() const;
    // Drops what waits for the program (stale results from an old run).
    void FlushInput() const;
    // The size the program reads with TIOCGWINSZ; a change sends SIGWINCH
    // to the line's foreground process group. A fresh pty is 80 x 25.
    void SetWindow(int rows, int columns) const;

private:
    struct Unopened {};
    explicit Pty(Unopened) {}
    // The step that failed, errno set; empty when all went.
    std::string Open(const LineAccess& access);

    Fd master_;
    Fd slave_;
    std::string slaveName_;
};

// The name a program opens the line by (COM1): a symbolic link to the
// slave. Only a symbolic link is ever replaced; it is re-pointed atomically
// (a new link, then rename) so a program never finds the name missing. On
// destruction it is removed when it still points where we put it.
class LinkGuardian;

class LineLink {
public:
    // Throws std::runtime_error with a message for the user. The guardian,
    // when given, is told of every pointing.
    LineLink(std::string path, const std::string& target, LinkGuardian* guardian = nullptr);
    ~LineLink();
    LineLink(const LineLink&) = delete;
    LineLink& operator=(const LineLink&) = delete;

    void Repoint(const std::string& target);
    // Repoint without an exception: false, and why in `failure`.
    bool TryRepoint(const std::string& target, std::string& failure);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string target_;
    LinkGuardian* guardian_;
};

}  // namespace vmodem
