// The terminal side of the Linux machine: start-up, the keyboard and mouse
// from the terminal, the screen presented on it, and the last steps of the
// process.

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "platform/machine_hooks.h"
#include "platform/posix/clock.h"
#include "platform/posix/key_decoder.h"
#include "platform/posix/posix_parts.h"
#include "platform/posix/screen_renderer.h"
#include "platform/posix/terminal.h"

namespace posix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ScreenRows = 25;
constexpr int ScreenColumns = 80;
constexpr auto FrameInterval = std::chrono::microseconds(16'667);  // about 60 a second
constexpr auto IdleWait = std::chrono::milliseconds(5);
// A hung-up line reports POLLHUP at once and for good: it is left out of
// the idle wait, and looked at again after this long.
constexpr auto HungLineRetry = std::chrono::seconds(1);

int PollTimeout(Clock::duration wait) {
    if (wait <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

std::string_view Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

class TerminalMachine {
public:
    explicit TerminalMachine(const TerminalProfile& profile)
        : renderer_(profile.colours, ScreenRows, ScreenColumns), decoder_(ScreenColumns, ScreenRows) {}

    Terminal& Tty() { return terminal_; }

    void Enter(bool mouse) {
        mouse_ = mouse;
        terminal_.Enter(mouse, ScreenRows);
    }

    void PresentNow() {
        lastFrame_ = Clock::now();
        if (!terminal_.Shows()) return;
        const bool resumed = terminal_.TakeResumed();
        const bool resized = terminal_.TakeResized();
        if (resumed || resized) renderer_.Invalidate();
        const uint8_t* video = machine::Video();
        const machine::CursorPosition cursor = machine::ScreenCursor();
        const std::string frame = renderer_.Frame(std::span<const uint8_t>(video, ScreenRows * ScreenColumns * 2),
                                                  CursorState{cursor.row, cursor.column, machine::CursorVisible()});
        terminal_.Write(frame);
    }

    void Present() {
        if (Clock::now() - lastFrame_ >= FrameInterval) PresentNow();
    }

    // Reads what the terminal has sent and hands the decoded input to the
    // core. Returns true when a key or a break was delivered.
    bool Pump() {
        const Clock::time_point now = Clock::now();
        const int fd = InputFd();
        if (fd >= 0) {
            std::array<uint8_t, 4096> bytes{};
            for (int reads = 0; reads < 16; ++reads) {
                const ssize_t got = ::read(fd, bytes.data(), bytes.size());
                if (got > 0) {
                    decoder_.Feed(std::span<const uint8_t>(bytes.data(), static_cast<std::size_t>(got)), now);
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                break;
            }
        }
        decoder_.Expire(now);
        bool delivered = false;
        while (std::optional<InputEvent> event = decoder_.Next()) {
            switch (event->kind) {
                case InputEvent::Kind::Key:
                    machine::PushKey(event->ch, event->scan);
                    delivered = true;
                    break;
                case InputEvent::Kind::Break:
                    machine::RaiseBreak();
                    delivered = true;
                    break;
                case InputEvent::Kind::Mouse:
                    if (mouse_) {
                        machine::MouseReport(event->x, event->y, event->buttons);
                        mouseMoved_ = true;
                    }
                    break;
            }
        }
        return delivered;
    }

    // Waits for a byte from the terminal or (withLine) the modem line,
    // whichever comes first, until the deadline (none: for good).
    void WaitForBytes(std::optional<Clock::time_point> until, bool withLine) {
        for (;;) {
            std::array<pollfd, 2> fds{};
            nfds_t count = 0;
            const int input = InputFd();
            if (input >= 0) fds[count++] = pollfd{input, POLLIN, 0};
            const int line = withLine ? FossilLineFd() : -1;
            if (line >= 0 && !(line == hungLine_ && Clock::now() - hungSince_ < HungLineRetry)) {
                fds[count++] = pollfd{line, POLLIN, 0};
            }
            const int timeout = until ? PollTimeout(*until - Clock::now()) : -1;
            const int ready = ::poll(count ? fds.data() : nullptr, count, timeout);
            // A signal (the window resized) is for the caller to look at.
            if (ready <= 0) return;
            bool readable = false;
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents & POLLIN) {
                    readable = true;
                } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    // Never readable again: left out, so the wait does not spin.
                    if (fds[i].fd == input) {
                        inputLost_ = true;
                    } else {
                        hungLine_ = line;
                        hungSince_ = Clock::now();
                    }
                }
            }
            if (readable || (until && Clock::now() >= *until)) return;
        }
    }

    void PollInput(bool mayWait) {
        Present();
        mouseMoved_ = false;
        if (Pump() || mouseMoved_ || !mayWait) return;
        Clock::time_point until = Clock::now() + IdleWait;
        if (const auto deadline = decoder_.Deadline()) until = std::min(until, *deadline);
        WaitForBytes(until, true);
        Pump();
    }

    void WaitForInput() {
        // Nothing changes video memory while we wait, so one frame brought
        // up to date is all the screen needs.
        bool frameOwed = true;
        for (;;) {
            if (terminal_.TakeResized()) {
                renderer_.Invalidate();
                frameOwed = true;
            }
            if (frameOwed && Clock::now() - lastFrame_ >= FrameInterval) {
                PresentNow();
                frameOwed = false;
            }
            if (Pump()) return;
            std::optional<Clock::time_point> wake = decoder_.Deadline();
            if (frameOwed) {
                const Clock::time_point frame = lastFrame_ + FrameInterval;
                wake = wake ? std::min(*wake, frame) : frame;
            }
            WaitForBytes(wake, false);
        }
    }

    void Beep() {
        AnsiWriter bell;
        bell.Bell();
        terminal_.Write(bell.Bytes());
    }

    int InputFd() const { return inputLost_ ? -1 : terminal_.InputFd(); }

private:
    Terminal terminal_;
    ScreenRenderer renderer_;
    KeyDecoder decoder_;
    bool mouse_ = false;
    bool mouseMoved_ = false;
    bool inputLost_ = false;
    Clock::time_point lastFrame_{};
    int hungLine_ = -1;
    Clock::time_point hungSince_{};
};

TerminalMachine* theMachine = nullptr;

// Start-up of the line and DOS side: the tick source starts counting from
// now, and DOS always has a command interpreter: here it is the user's shell.
void StartDos() {
    StartTickClock();
    if (!std::getenv("COMSPEC")) {
        const char* shell = std::getenv("SHELL");
        ::setenv("COMSPEC", shell && *shell ? shell : "/bin/sh", 1);
    }
}

}  // namespace

int TerminalInputFd() { return theMachine ? theMachine->InputFd() : -1; }

void PresentNow() {
    if (theMachine) theMachine->PresentNow();
}

}  // namespace posix

namespace machine {

ScreenSize Start() {
    const posix::TerminalProfile profile =
        posix::ProfileFor(posix::Environment("TERM"), posix::Environment("COLORTERM"));
    static posix::TerminalMachine instance(profile);
    posix::Terminal& terminal = instance.Tty();
    // Said before anything changes, so the shell is left exactly as it was.
    // It ends with 0 like the program's other start-up failures: any other
    // code would send the wrapper script off as for an event and straight
    // back into another start that fails the same way.
    if (const auto size = terminal.Size();
        size && (size->rows < posix::ScreenRows || size->columns < posix::ScreenColumns)) {
        std::fprintf(stderr,
                     "KORVEX needs a terminal of at least %d columns by %d rows; this one has %d columns by %d rows.\n",
                     posix::ScreenColumns, posix::ScreenRows, size->columns, size->rows);
        std::fflush(stderr);
        std::exit(0);
    }
    posix::StartDos();
    const bool mouse = profile.mouse && terminal.InputFd() >= 0 && terminal.Shows();
    instance.Enter(mouse);
    Mouse().present = mouse;
    posix::theMachine = &instance;
    return ScreenSize{posix::ScreenRows, posix::ScreenColumns};
}

void PollInput(bool mayWait) {
    if (posix::theMachine) posix::theMachine->PollInput(mayWait);
}

void WaitForInput() {
    if (posix::theMachine) posix::theMachine->WaitForInput();
}

void Present() {
    if (posix::theMachine) posix::theMachine->Present();
}

void Beep() {
    if (posix::theMachine) posix::theMachine->Beep();
}

void SwapSignals() {
    if (posix::theMachine) posix::theMachine->Tty().SwapSignals();
}

void HoldSignals(bool hold) { posix::HoldEndingSignals(hold); }

void End(uint8_t code) {
    std::fflush(stdout);
    if (posix::theMachine) {
        posix::theMachine->PresentNow();
        posix::theMachine->Tty().LeaveScreen();
    }
    posix::FossilHandOff();
    if (posix::theMachine) posix::theMachine->Tty().Restore();
    std::fflush(stdout);
    const std::string_view notes = ExitNotes();
    if (!notes.empty()) {
        std::fwrite(notes.data(), 1, notes.size(), stderr);
        std::fflush(stderr);
    }
    std::exit(code);
}

}  // namespace machine
