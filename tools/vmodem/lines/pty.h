#pragma once
// The pieces of a line: a pty pair and the symbolic link a program finds
// the line by.

#include <string>

#include "common/fd.h"

namespace vmodem {

using common::Fd;

// A pty pair. The master is the modem's side; the slave is the "serial
// port". The modem holds a slave descriptor of its own as well: then the
// slave is never finally closed between two programs, so what the caller
// typed and the program did not read yet stays for the next program, and
// the master never reads EIO. The slave starts raw, as a serial port does.
class Pty {
public:
    // Throws std::system_error naming the step that failed.
    Pty();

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
    Fd master_;
    Fd slave_;
    std::string slaveName_;
};

// The name a program opens the line by (COM1): a symbolic link to the
// slave. Only a symbolic link is ever replaced; it is re-pointed atomically
// (a new link, then rename) so a program never finds the name missing. On
// destruction it is removed when it still points where we put it.
class LineLink {
public:
    // Throws std::runtime_error with a message for the user.
    LineLink(std::string path, const std::string& target);
    ~LineLink();
    LineLink(const LineLink&) = delete;
    LineLink& operator=(const LineLink&) = delete;

    void Repoint(const std::string& target);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string target_;
};

}  // namespace vmodem
