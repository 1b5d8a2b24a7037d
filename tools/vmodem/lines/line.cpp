/*
 * Counts who has a line open, queues what goes to the program, and hangs the line up by swapping
 * its pty for a fresh one. LineEvents drains the shared inotify descriptor; OnEvent turns the
 * events of a line's watch into an open count, on which IsOpen and IsDown rest. Output goes
 * through Send into the queue and on by Flush, unless the other face is open. A drop starts with
 * BeginDrop and is carried on by repeated StepDrop calls, with DropCheck telling when to call
 * next.
 */
#include "tools/vmodem/lines/line.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace vmodem {

namespace {

// A descriptor opened only for reading closes with the NOWRITE event, a writable one with the
// WRITE event; without both, the open count would not come back to 0.
constexpr std::uint32_t WatchMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr auto DropPatience = std::chrono::seconds(2);
constexpr auto DropPoll = std::chrono::milliseconds(20);
constexpr auto DropRetry = std::chrono::seconds(1);

}  // namespace

LineEvents::LineEvents() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_) throw std::system_error(std::error_code(errno, std::generic_category()), "inotify_init1");
}

bool LineEvents::Read(const std::function<void(int, std::uint32_t)>& each) {
    bool complete = true;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
        if (got <= 0) return complete;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) complete = false;
            each(event->wd, event->mask);
        }
    }
}

int Line::AddWatch(const Pty& pty) const {
    const int watch = ::inotify_add_watch(inotify_, pty.SlaveName().c_str(), WatchMask);
    if (watch < 0) throw std::system_error(std::error_code(errno, std::generic_category()), "inotify_add_watch");
    return watch;
}

// The pty opens its own slave before the watch is added, so that descriptor is not counted as a
// program. The link comes last, so a program that comes by the name is already watched.
Line::Line(std::string linkPath, int inotifyFd, LineAccess access, LinkGuardian* guardian)
    : inotify_(inotifyFd),
      access_(access),
      pty_(std::make_unique<Pty>(access_)),
      watch_(AddWatch(*pty_)),
      link_(std::move(linkPath), pty_->SlaveName(), guardian) {}

Line::~Line() {
    if (watch_ >= 0) ::inotify_rm_watch(inotify_, watch_);
}

// Two programs on the pty take the count to 1 and 2, then back to 1 and 0; only the first open and
// the last close can report a change. A close at 0 is ignored, so the count never goes negative.
Line::Change Line::OnEvent(std::uint32_t mask, Clock::time_point now) {
    if (mask & IN_OPEN) {
        everOpened_ = true;
        if (++opens_ == 1) return FaceOpen() ? Change::None : Change::Opened;
    }
    if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        if (opens_ > 0 && --opens_ == 0) {
            hupclAtClose_ = pty_->Hupcl();
            closedAt_ = now;
            // The line stays open through its other face.
            return FaceOpen() ? Change::None : Change::Closed;
        }
    }
    return Change::None;
}

void Line::FaceClosed(Clock::time_point now) {
    everOpened_ = true;
    if (opens_ == 0) closedAt_ = now;
}

bool Line::IsDown(Clock::time_point now) const {
    if (IsOpen()) return false;
    return !everOpened_ || now - closedAt_ >= DownAfter;
}

void Line::Send(std::string_view bytes) {
    if (FaceOpen()) {
        face_->Send(bytes);
        return;
    }
    queue_.append(bytes);
    Flush();
}

void Line::Flush() {
    while (!queue_.empty()) {
        const ssize_t written = ::write(pty_->Master(), queue_.data(), queue_.size());
        if (written > 0) {
            queue_.erase(0, static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // full for now: POLLOUT says when to go on
        }
    }
}

std::size_t Line::Read(std::span<char> buffer) {
    const ssize_t got = ::read(pty_->Master(), buffer.data(), buffer.size());
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void Line::BeginDrop(Clock::time_point now) { dropStarted_ = now; }

std::optional<Line::Clock::time_point> Line::DropCheck() const {
    if (!dropStarted_) return std::nullopt;
    if (retryAt_) return *retryAt_;
    return Clock::now() + DropPoll;
}

// Waits until everything is sent and read, for at least 20 ms and until 2 s have passed; a line
// nobody has open does not wait. A retry that is due skips this wait, which was over before the
// first try.
bool Line::StepDrop(Clock::time_point now) {
    if (!dropStarted_) return false;
    if (retryAt_ && now < *retryAt_) return false;
    if (!retryAt_) {
        Flush();
        const bool read = Queued() == 0 && pty_->Unread() == 0 && now - *dropStarted_ >= DropPoll;
        if (!read && now - *dropStarted_ < DropPatience && IsOpen()) return false;
    }
    retryAt_.reset();
    if (HangUp(now)) return true;
    // No fresh pty (out of descriptors): the line stays dropping, busy to
    // callers, and the hang-up is tried again in a while.
    retryAt_ = now + DropRetry;
    return false;
}

// All that can fail comes first, and the old pty and watch stay in use until the link is
// re-pointed. The fresh slave is watched before the name leads to it, so its first open is
// counted.
bool Line::HangUp(Clock::time_point now) {
    // No exception on the way: descriptors may be used up, and nothing here
    // may need one to report that.
    std::unique_ptr<Pty> fresh = Pty::Make(access_, failure_);
    if (!fresh) return false;
    const int freshWatch = ::inotify_add_watch(inotify_, fresh->SlaveName().c_str(), WatchMask);
    if (freshWatch < 0) {
        failure_ = std::string("inotify_add_watch: ") + std::strerror(errno);
        return false;
    }
    if (!link_.TryRepoint(fresh->SlaveName(), failure_)) {
        ::inotify_rm_watch(inotify_, freshWatch);
        return false;
    }
    ::inotify_rm_watch(inotify_, watch_);
    watch_ = freshWatch;
    pty_ = std::move(fresh);  // the old master closes: the old slave hangs up
    queue_.clear();
    dropStarted_.reset();
    // With the old watch gone, closes of the old slave are not counted here, so the count is
    // zeroed by hand and DownAfter runs from now.
    if (opens_ > 0) closedAt_ = now;
    opens_ = 0;
    return true;
}

}  // namespace vmodem
