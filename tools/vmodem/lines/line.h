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
#include <utility>

#include "tools/vmodem/lines/pty_pair.h"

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

// Another way a program reaches the line beside its pty (an emulator's
// serial port over TCP): while it is open, what the modem sends goes there.
class LineFace {
public:
    virtual ~LineFace() = default;
    virtual bool IsOpen() const = 0;
    virtual void Send(std::string_view bytes) = 0;
    virtual std::size_t Queued() const = 0;
};

class Line {
public:
    using Clock = std::chrono::steady_clock;
    // No program for this long: the line is down and callers are not rung.
    static constexpr Clock::duration DownAfter = std::chrono::seconds(10);

    // Throws std::system_error or std::runtime_error (the link).
    Line(std::string linkPath, int inotifyFd, LineAccess access = {}, LinkGuardian* guardian = nullptr);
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

    // The line is open while its pty or its other face is.
    bool IsOpen() const { return opens_ > 0 || FaceOpen(); }
    bool PtyOpen() const { return opens_ > 0; }
    // The other face, owned by whoever made it; it outlives the line's use.
    void Attach(LineFace* face) { face_ = face; }
    // The other face closed: the line is closed from now on if the pty is.
    void FaceClosed(Clock::time_point now);
    // No program has had the line open for DownAfter (or never had it).
    bool IsDown(Clock::time_point now) const;
    // HUPCL as the program left it when it closed the line: set means the
    // program dropped DTR, as a BBS on a real modem hangs up.
    bool ClosedWithHupcl() const { return hupclAtClose_; }

    // Bytes for the program; kept until the master takes them.
    void Send(std::string_view bytes);
    std::size_t Queued() const { return queue_.size() + (FaceOpen() ? face_->Queued() : 0); }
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
    // Why the last hang-up could not make a fresh pty, once; empty when it could.
    std::string TakeFailure() { return std::exchange(failure_, {}); }
    // A fresh pty under the name; false, with the reason kept, when none
    // could be had.
    bool HangUp(Clock::time_point now);

private:
    int AddWatch(const Pty& pty) const;
    bool FaceOpen() const { return face_ && face_->IsOpen(); }

    int inotify_;
    LineAccess access_;
    std::unique_ptr<Pty> pty_;
    int watch_ = -1;
    LineLink link_;
    int opens_ = 0;
    bool everOpened_ = false;
    bool hupclAtClose_ = false;
    Clock::time_point closedAt_{};
    std::string queue_;
    std::optional<Clock::time_point> dropStarted_;
    std::optional<Clock::time_point> retryAt_;  // a failed hang-up is tried again then
    std::string failure_;
    LineFace* face_ = nullptr;
};

}  // namespace vmodem
