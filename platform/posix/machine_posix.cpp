// The terminal side of the Linux machine: start-up, the keyboard and mouse
// from the terminal, the screen presented on it, and the last steps of the
// process.

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "platform/machine_hooks.h"
#include "platform/posix/clock.h"
#include "platform/posix/fossil_tty.h"
#include "platform/posix/key_decoder.h"
#include "platform/posix/posix_parts.h"
#include "platform/posix/screen_renderer.h"
#include "platform/posix/terminal.h"

namespace posix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ScreenRows = 25;
constexpr int ScreenColumns = 80;
// Frame pacing: about 60 frames a second through a flood of changes, with
// room for two at once, so that the first change after a quiet spell (a
// ring after the clock's second) is shown at once.
constexpr auto FrameInterval = std::chrono::microseconds(16'667);
constexpr int FrameBurst = 2;
// While the line delivers a burst, the terminal is looked at this often
// rather than at every pass, and the screen brought up to date as often.
constexpr auto BusyPollSpacing = std::chrono::microseconds(100);
constexpr auto BusyPresentSpacing = std::chrono::milliseconds(1);
constexpr int BusyPassesBetweenLooks = 16;
// A hung-up line reports POLLHUP at once and for good: it is left out of
// the idle wait, and looked at again after this long.
constexpr auto HungLineRetry = std::chrono::seconds(1);
// How long the end waits for a terminal that has fallen behind to take the
// last frame: long enough for a slow link, short enough that a stalled
// terminal does not keep a caller from the BBS.
constexpr int LastFramePatience = 1000;  // milliseconds

int PollTimeout(Clock::duration wait) {
    if (wait <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

std::string_view Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

std::string TooSmallNotice(const TerminalSize& size) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "KORVEX needs a terminal of at least %d columns by %d rows; this one has %d columns by %d rows.",
                  ScreenColumns, ScreenRows, size.columns, size.rows);
    return text;
}

// The notice in lines that fit the window, broken between words: each of
// its clauses (up to a ';') starts a line of its own.
std::vector<std::string> WrapNotice(const std::string& text, int columns) {
    const std::size_t width = static_cast<std::size_t>(std::max(columns, 1));
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t blank = text.find(' ', at);
        const std::string word = text.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
        at = blank == std::string::npos ? text.size() : blank + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        if (!word.empty() && word.back() == ';') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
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

    // Shows video memory now, whatever the pacing says. Returns whether
    // anything was written.
    bool PresentNow() {
        if (!terminal_.Shows() || outputLost_) return false;
        // A terminal that has not taken the last frame gets no new one yet:
        // the next frame, drawn from the cells once it has room, brings it
        // up to date in one go, and the frames between are never made.
        if (!FlushBacklog()) return false;
        const bool resumed = terminal_.TakeResumed();
        const bool resized = terminal_.TakeResized();
        if (resumed || resized) renderer_.Invalidate();
        if (resized || resumed) CheckSize();
        if (tooSmall_) return false;
        const std::string frame = renderer_.Frame(VideoCells(), Cursor());
        if (frame.empty()) return false;
        if (!terminal_.Write(frame)) outputLost_ = true;
        return true;
    }

    void Present() { PresentIfDue(Clock::now()); }

    void PollInput(bool mayWait) {
        const bool lineBusy = TheLine().Busy();
        const bool wait = mayWait && !lineBusy && !decoder_.HasEvents();
        mouseMoved_ = false;
        // Through a burst, most passes need not even read the clock.
        if (!wait && ++busyPasses_ < BusyPassesBetweenLooks) {
            if (decoder_.HasEvents()) Deliver(Clock::now());
            return;
        }
        busyPasses_ = 0;
        const Clock::time_point now = Clock::now();
        if (wait || now - lastPresentCheck_ >= BusyPresentSpacing) PresentIfDue(now);
        if (!wait && now - lastPoll_ < BusyPollSpacing) {
            Deliver(now);
            return;
        }
        std::optional<Clock::time_point> until = now;
        if (wait) until = WakeTime(now);
        Poll(until, true);
        Deliver(Clock::now());
    }

    void WaitForInput() {
        // Nothing changes video memory while we wait, so one frame brought
        // up to date is all the screen needs.
        for (;;) {
            const Clock::time_point now = Clock::now();
            PresentIfDue(now);
            if (Deliver(now)) return;
            std::optional<Clock::time_point> wake = decoder_.Deadline();
            if (const auto frame = FrameDue(now)) wake = wake ? std::min(*wake, *frame) : *frame;
            Poll(wake, false);
            if (Deliver(Clock::now())) return;
        }
    }

    void Beep() {
        // A bell behind a stalled terminal would come late; it is left out.
        if (outputLost_ || !FlushBacklog()) return;
        AnsiWriter bell;
        bell.Bell();
        if (!terminal_.Write(bell.Bytes())) outputLost_ = true;
    }

    // The last frame before the screen is left, once the terminal has taken
    // what it still owes, if it does so soon.
    void PresentLast() {
        if (terminal_.Shows() && !outputLost_) terminal_.Drain(LastFramePatience);
        PresentNow();
    }

    int InputFd() const { return inputLost_ ? -1 : terminal_.InputFd(); }

    // Where what is written after the end goes, as DOS puts its prompt
    // after a program: the row of the console cursor (the one below, when
    // the cursor stands after text), while nothing is shown from there to
    // the screen's end. Otherwise nullopt: below the screen, so the last
    // frame stays whole.
    std::optional<int> PromptRow() const {
        if (tooSmall_) return std::nullopt;
        const machine::CursorPosition cursor = machine::ScreenCursor();
        const int row = cursor.column == 0 ? cursor.row : cursor.row + 1;
        if (row >= ScreenRows) return std::nullopt;
        const std::span<const uint8_t> cells = VideoCells();
        for (std::size_t at = static_cast<std::size_t>(row) * ScreenColumns * 2; at < cells.size(); at += 2) {
            const bool empty = cells[at] == ' ' || cells[at] == 0;
            const bool dark = (cells[at + 1] & 0x70) == 0;
            if (!empty || !dark) return std::nullopt;
        }
        return row + 1;
    }

private:
    std::span<const uint8_t> VideoCells() const {
        // Only the shown cells are ever read, so the rest of the 64 KiB
        // adapter memory need never be touched.
        return std::span<const uint8_t>(machine::Video(), ScreenRows * ScreenColumns * 2);
    }

    static CursorState Cursor() {
        const machine::CursorPosition cursor = machine::ScreenCursor();
        return CursorState{cursor.row, cursor.column, machine::CursorVisible()};
    }

    // True when nothing waits for the terminal any more.
    bool FlushBacklog() {
        if (!terminal_.Backlogged()) return true;
        if (!terminal_.Flush()) outputLost_ = true;
        return !terminal_.Backlogged() && !outputLost_;
    }

    // Frame credit: one a frame interval, up to the burst.
    void Refill(Clock::time_point now) {
        if (credit_ >= FrameBurst) {
            creditSince_ = now;
            return;
        }
        const auto earned = (now - creditSince_) / FrameInterval;
        if (earned <= 0) return;
        credit_ = std::min<int>(FrameBurst, credit_ + static_cast<int>(earned));
        creditSince_ = credit_ >= FrameBurst ? now : creditSince_ + earned * FrameInterval;
    }

    // A resize, a resume or a change of video memory owes the terminal a
    // frame; when the pacing holds it back, the time it may go.
    std::optional<Clock::time_point> FrameDue(Clock::time_point now) {
        if (!terminal_.Shows() || outputLost_) return std::nullopt;
        // Behind a backlog the wait is for room on the terminal, not for a time.
        if (terminal_.Backlogged()) return std::nullopt;
        if (!terminal_.PendingRedraw() && (tooSmall_ || !renderer_.Changed(VideoCells(), Cursor()))) {
            return std::nullopt;
        }
        Refill(now);
        if (credit_ > 0) return now;
        return creditSince_ + FrameInterval;
    }

    void PresentIfDue(Clock::time_point now) {
        lastPresentCheck_ = now;
        if (!FlushBacklog()) return;
        const std::optional<Clock::time_point> due = FrameDue(now);
        if (!due || *due > now) return;
        // A frame that writes nothing costs no credit.
        if (PresentNow()) --credit_;
    }

    // Below 80 x 25 the screen cannot be drawn: say so instead, until the
    // terminal is large enough again.
    void CheckSize() {
        const std::optional<TerminalSize> size = terminal_.Size();
        const bool small = size && (size->rows < ScreenRows || size->columns < ScreenColumns);
        if (small) {
            AnsiWriter notice;
            notice.SgrReset();
            notice.EraseDisplay();
            int row = 1;
            for (const std::string& line : WrapNotice(TooSmallNotice(*size), size->columns)) {
                notice.MoveTo(row++, 1);
                notice.Text(line);
            }
            if (!terminal_.Write(notice.Bytes())) outputLost_ = true;
            renderer_.Invalidate();
        }
        tooSmall_ = small;
    }

    // The idle rule (platform/idle.h) over what this machine knows.
    Clock::time_point WakeTime(Clock::time_point now) {
        machine::IdleDeadlines deadlines;
        deadlines.now = now;
        deadlines.untilNextWallSecond = std::chrono::duration_cast<Clock::duration>(UntilNextWallSecond());
        if (const uint32_t ticks = machine::TicksUntilTimersMayChange()) {
            deadlines.timerTurnover = now + std::chrono::duration_cast<Clock::duration>(TimeToNextTick(ticks));
        }
        deadlines.machine[0] = decoder_.Deadline();
        deadlines.machine[1] = FrameDue(now);
        if (hungLine_ >= 0) deadlines.machine[2] = hungSince_ + HungLineRetry;
        return machine::IdleWake(deadlines);
    }

    // One wait for the terminal and (withLine) the line, until the deadline
    // (none: for good); reads what the terminal has sent.
    void Poll(std::optional<Clock::time_point> until, bool withLine) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        const int input = InputFd();
        if (input >= 0) fds[count++] = pollfd{input, POLLIN, 0};
        // Room on a terminal that has fallen behind lets the screen catch up.
        const int output = terminal_.Backlogged() && !outputLost_ ? terminal_.OutputFd() : -1;
        if (output >= 0) fds[count++] = pollfd{output, POLLOUT, 0};
        int line = withLine ? FossilLineFd() : -1;
        if (line >= 0 && line == hungLine_ && Clock::now() - hungSince_ < HungLineRetry) line = -1;
        if (line >= 0) fds[count++] = pollfd{line, POLLIN, 0};
        const Clock::time_point start = Clock::now();
        const int timeout = until ? PollTimeout(*until - start) : -1;
        const int ready = ::poll(count ? fds.data() : nullptr, count, timeout);
        lastPoll_ = Clock::now();
        if (ready < 0) return;  // a signal (the window resized) is for the caller to look at
        for (nfds_t i = 0; i < count; ++i) {
            const short events = fds[i].revents;
            if (fds[i].fd == output && (fds[i].events & POLLOUT)) {
                if (events != 0) FlushBacklog();
            } else if (fds[i].fd == input) {
                if (events & POLLIN) {
                    ReadTerminal(lastPoll_);
                } else if (events & (POLLHUP | POLLERR | POLLNVAL)) {
                    inputLost_ = true;
                }
            } else if (events & POLLIN) {
                hungLine_ = -1;
            } else if (events & (POLLHUP | POLLERR | POLLNVAL)) {
                // Never readable again: left out, so the wait does not spin.
                hungLine_ = line;
                hungSince_ = lastPoll_;
            } else {
                TheLine().NoteQuiet();
            }
        }
    }

    void ReadTerminal(Clock::time_point now) {
        std::array<uint8_t, 4096> bytes{};
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t got = ::read(terminal_.InputFd(), bytes.data(), bytes.size());
            if (got > 0) {
                decoder_.Feed(std::span<const uint8_t>(bytes.data(), static_cast<std::size_t>(got)), now);
                if (static_cast<std::size_t>(got) < bytes.size()) return;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            // The terminal has gone (its far end closed): with SIGHUP
            // ignored we go on answering calls without it.
            if (got == 0 || errno == EIO) inputLost_ = true;
            return;
        }
    }

    // Hands the decoded input to the core. Returns true when a key or a
    // break was delivered.
    bool Deliver(Clock::time_point now) {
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

    Terminal terminal_;
    ScreenRenderer renderer_;
    KeyDecoder decoder_;
    bool mouse_ = false;
    bool mouseMoved_ = false;
    bool inputLost_ = false;
    bool outputLost_ = false;
    bool tooSmall_ = false;
    int credit_ = FrameBurst;
    int busyPasses_ = 0;
    Clock::time_point creditSince_{};
    Clock::time_point lastPresentCheck_{};
    Clock::time_point lastPoll_{};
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
        const std::string note = std::string(StartUpFailedNote) + posix::TooSmallNotice(*size) + "\n";
        std::fwrite(note.data(), 1, note.size(), stderr);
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

// The run's end policy for the line. A port refused at start-up is a
// start-up failure: the driver's reason is said once the terminal is
// restored. A line gone for good (unplugged, the modem's end closed) ends
// the run at once, the same way and with the same exit code 0: nothing can
// be answered without it, and the wrapper starts KORVEX again when the
// line is back.
void Fossil(Registers& regs) {
    posix::FossilTty& line = posix::TheLine();
    line.Serve(regs);
    if (line.Lost()) {
        ExitNote(
            LineLostNote,
            line.Device() + " reads as hung up (unplugged, or the far end closed); start KORVEX again when it is back");
        Halt(0);
    }
}

void End(uint8_t code) {
    if (const std::string& refused = posix::TheLine().FailureReason(); !refused.empty()) {
        ExitNote(StartUpFailedNote, refused);
    }
    std::fflush(stdout);
    if (posix::theMachine) {
        posix::theMachine->PresentLast();
        posix::theMachine->Tty().LeaveScreen(posix::theMachine->PromptRow());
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

// The C++ runtime's handler for an exception nobody caught, in place of its
// verbose one, which would link in the runtime's name demangler (pages of
// code for a message the operator cannot act on). With the terminal put
// back, it says what the exception said, then aborts: the abort's signal
// handler frees the line.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    static const char failed[] = "korvex: internal error: ";
    posix::EmergencyTerminalRestore();
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            std::fputs(failed, stderr);
            std::fputs(error.what(), stderr);
            std::fputc('\n', stderr);
        } catch (...) {
            std::fputs(failed, stderr);
            std::fputs("an exception of no known kind\n", stderr);
        }
    }
    std::abort();
}
}  // namespace __gnu_cxx
