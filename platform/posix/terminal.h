#pragma once
// The one owner of the controlling terminal: its modes for the run, the
// bytes written to it, and putting it back as it was found on every way out,
// signals and crashes included.

#include <signal.h>
#include "common/fd.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/screen_renderer.h"

namespace posix {

// What the terminal named by TERM and COLORTERM can show and report.
struct TerminalProfile {
    ColourMode colours = ColourMode::Indexed;
    bool mouse = false;  // speaks xterm's SGR mouse reports
    friend bool operator==(const TerminalProfile&, const TerminalProfile&) = default;
};
TerminalProfile ProfileFor(std::string_view term, std::string_view colorterm);

// Holds back, or lets through, the signals that ask the process to end
// (a pending one is acted on at the release). Signals of a fault are never held.
void HoldEndingSignals(bool hold);

// The signals that were ignored when the process started (nohup, a
// background job), before any handler of ours: a program run inherits
// them ignored, and every other signal at its default.
sigset_t SignalsIgnoredAtStart();

struct TerminalSize {
    int rows = 0, columns = 0;
};

class Terminal {
public:
    // Looks at standard input and output; changes nothing yet.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Standard input when it is a terminal, else -1.
    int InputFd() const { return inputFd_; }
    // Standard output is a terminal: frames are worth writing.
    bool Shows() const { return outputFd_ >= 0; }
    // The window size; nullopt when no terminal tells.
    std::optional<TerminalSize> Size() const;

    // Raw mode on the input, bracketed paste and (with mouse) the mouse
    // reports on the output, and handlers that put it all back on every
    // signal that ends or stops the process. The cursor is left below
    // screenRows when the screen is left, or at the start of that row on a
    // terminal with no row below it.
    void Enter(bool mouse, int screenRows);

    // Queues bytes for the terminal and writes what it takes now; the rest
    // waits for Flush. Never waits on a terminal that stops reading. False
    // when the terminal has gone: nothing more can be shown.
    bool Write(std::string_view bytes);
    // Writes what the terminal takes now of the queue; false when it has gone.
    bool Flush();
    // Bytes wait that the terminal has not taken yet: a frame drawn now would
    // only pile up behind them.
    bool Backlogged() const { return !pending_.empty(); }
    // What to wait on for room (POLLOUT) while backlogged; -1 when nothing is shown.
    int OutputFd() const { return outputFd_; }
    // Waits up to patienceMs for the terminal to take the queue; true when it
    // has. Once it has not, later waits only try, so that a stalled terminal
    // costs the wait once.
    bool Drain(int patienceMs);

    // The modes off and the cursor below the screen; once. With a row
    // (1-based), the cursor goes to the start of that row instead: what is
    // written after the end follows the last console line there.
    void LeaveScreen(std::optional<int> cursorRow = std::nullopt);
    // LeaveScreen, then the saved terminal modes back; once.
    void Restore();

    // True once after the process was continued from a stop: raw mode is
    // back on, and whatever the shell drew meanwhile must be drawn over.
    bool TakeResumed();
    // True once after the window changed size: the terminal may have
    // wrapped, cut or cleared what it showed, so it is drawn afresh.
    bool TakeResized();
    // A resume or a resize waits to be taken.
    bool PendingRedraw() const;

    // Between the dispositions a program run should inherit (those found at
    // start-up) and the run's own.
    void SwapSignals();

private:
    int inputFd_ = -1;
    // A descriptor of our own for the terminal, opened without blocking, so
    // that the shell and the wrapper loop sharing standard output keep their
    // blocking writes; standard output itself when the terminal cannot be
    // opened again.
    int outputFd_ = -1;
    common::Fd ownOutput_;  // the descriptor opened again, when it could be
    std::string pending_;
    bool stalled_ = false;  // a Drain ran out of patience
};

// Async-signal-safe: the same as Restore, from a signal handler.
// (Declared in posix_parts.h as posix::EmergencyTerminalRestore.)

}  // namespace posix
