#pragma once
// A line: a pty whose slave is linked under the name given, as the modem's
// call logic sees it. It tells when a program opens and closes the line,
// keeps what the modem sends until the master takes it, and hangs the line
// up (a carrier drop) by giving the name a fresh pty.
//
// Who has the line open is counted from inotify's open and close events on
// the slave's device node: the modem's own slave descriptor (see Pty) keeps
// the master from ever seeing the program go, and the events cost nothing
// while nothing happens. A close event comes at the last close of an open
// file, so a program's duplicated and inherited descriptors count once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/vmodem/lines/pty.h"

namespace vmodem {

// The inotify descriptor every line's watch is on.
class LineEvents {
public:
    // Throws std::system_error.
    LineEvents();
    int Get() const { return fd_.Get(); }
    // Reads what waits: each event's watch and mask. False when the kernel
    // lost events (open counts may then be off).
    bool Read(const std::function<void(int watch, std::uint32_t mask)>& each);

private:
    Fd fd_;
};

class Line {
public:
    using Clock = std::chrono::steady_clock;
    // No program for this long: the line is down and callers are not rung.
    static constexpr Clock::duration DownAfter = std::chrono::seconds(10);

    // Throws std::system_error or std::runtime_error (the link).
    Line(std::string linkPath, int inotifyFd);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    const std::string& Name() const { return link_.Path(); }
    const std::string& SlaveName() const { return pty_->SlaveName(); }
    int Master() const { return pty_->Master(); }
    int Watch() const { return watch_; }

    enum class Change { None, Opened, Closed };
    // An inotify event of this line's watch.
    Change OnEvent(std::uint32_t mask, Clock::time_point now);

    bool IsOpen() const { return opens_ > 0; }
    // No program has had the line open for DownAfter (or never had it).
    bool IsDown(Clock::time_point now) const;
    // HUPCL as the program left it when it closed the line: set means the
    // program dropped DTR, as a BBS on a real modem hangs up.
    bool ClosedWithHupcl() const { return hupclAtClose_; }

    // Bytes for the program; kept until the master takes them.
    void Send(std::string_view bytes);
    std::size_t Queued() const { return queue_.size(); }
    void Flush();

    // One read of what the program wrote; 0 when nothing waits.
    std::size_t Read(std::span<char> buffer);

    // Drops stale bytes the program left unread (no call is up).
    void FlushInput() { pty_->FlushInput(); }
    // The caller's window size, as the program reads it (TIOCGWINSZ).
    void SetWindow(int rows, int columns) { pty_->SetWindow(rows, columns); }

    // The carrier drop: once the program has read what was sent (NO
    // CARRIER), or after a short while, the pty is hung up: the program's
    // reads give end of file, its session gets SIGHUP when the line is its
    // controlling terminal, and the name points to a fresh pty.
    void BeginDrop(Clock::time_point now);
    bool Dropping() const { return dropStarted_.has_value(); }
    std::optional<Clock::time_point> DropCheck() const;
    // True when the line was hung up now.
    bool StepDrop(Clock::time_point now);
    void HangUp(Clock::time_point now);

private:
    int AddWatch(const Pty& pty) const;

    int inotify_;
    std::unique_ptr<Pty> pty_;
    int watch_ = -1;
    LineLink link_;
    int opens_ = 0;
    bool everOpened_ = false;
    bool hupclAtClose_ = false;
    Clock::time_point closedAt_{};
    std::string queue_;
    std::optional<Clock::time_point> dropStarted_;
};

}  // namespace vmodem
