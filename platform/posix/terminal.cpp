#include "platform/posix/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/ansi_writer.h"
#include "platform/posix/posix_parts.h"

namespace posix {
namespace {

// Everything a signal handler needs, in plain storage it can read at any
// moment. The flags say what is still to be undone.
struct Emergency {
    int inputFd = -1;
    int outputFd = -1;
    pid_t owner = 0;
    termios saved{};
    termios raw{};
    volatile sig_atomic_t running = 0;       // between Enter and Restore
    volatile sig_atomic_t rawActive = 0;     // the input is in raw mode
    volatile sig_atomic_t screenActive = 0;  // the output has our modes on
    volatile sig_atomic_t resumed = 0;
    volatile sig_atomic_t resized = 0;
    // Part of a frame has gone out and the rest waits: the terminal may be in
    // the middle of a control sequence.
    volatile sig_atomic_t midFrame = 0;
    // The screen was left mid-frame: the rest of that frame is stale.
    volatile sig_atomic_t frameAbandoned = 0;
    // The terminal has stopped taking what it is sent: the last bytes on the
    // way out do not wait for it.
    volatile sig_atomic_t stalled = 0;
    char enter[64] = {};
    std::size_t enterLength = 0;
    char leave[160] = {};
    std::size_t leaveLength = 0;
    // Where the cursor goes last: the line below the screen when the
    // terminal has one, else the start of the screen's last line, so the
    // last frame stays whole rather than scroll up by a line.
    int screenRows = 25;
    char below[16] = {};
    std::size_t belowLength = 0;
    char onLast[16] = {};
    std::size_t onLastLength = 0;
};
Emergency emergency;

// Signals whose default ends the process; each puts the terminal back and
// frees the line first. The real-time signals end it too and follow these.
constexpr std::array FixedEndingSignals = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGSEGV,   SIGABRT, SIGBUS,  SIGFPE,
                                           SIGILL,    SIGSYS,  SIGXCPU, SIGXFSZ, SIGUSR1,   SIGUSR2, SIGALRM, SIGPIPE,
                                           SIGVTALRM, SIGPROF, SIGPWR,  SIGIO,   SIGSTKFLT, SIGTRAP};
constexpr std::size_t MostRealTimeSignals = 64;

std::size_t EndingSignalCount() {
    return FixedEndingSignals.size() + static_cast<std::size_t>(SIGRTMAX - SIGRTMIN + 1);
}
int EndingSignal(std::size_t i) {
    return i < FixedEndingSignals.size() ? FixedEndingSignals[i]
                                         : SIGRTMIN + static_cast<int>(i - FixedEndingSignals.size());
}

// Signals raised by a fault of the process itself: they cannot wait.
bool FaultSignal(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGSYS ||
           signal == SIGABRT || signal == SIGTRAP;
}
// Whoever started us may have asked for a signal to be ignored (nohup, a
// background job); that choice stands. Only a fault cannot be ignored.
// SIGCONT and SIGWINCH only tell us something, so they are always watched.
bool MayBeIgnored(int signal) { return !FaultSignal(signal) && signal != SIGCONT && signal != SIGWINCH; }

// Each slot keeps only what it needs, not whole dispositions: the table is
// written at every start, and kept small it costs a page, not seven.
struct SignalSlot {
    int number = 0;
    void (*handler)(int) = nullptr;  // ours
    bool ignoredAtStart = false;     // the disposition found was SIG_IGN
    bool installed = false;
};

struct sigaction Disposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_IGN ? 0 : SA_ONSTACK | SA_RESTART;
    return action;
}
std::array<SignalSlot, FixedEndingSignals.size() + MostRealTimeSignals + 3> slots;  // + SIGTSTP, SIGCONT, SIGWINCH
bool signalsSwapped = false;
bool signalsInstalled = false;

alignas(16) char alternateStack[64 * 1024];

sigset_t IgnoredNow() {
    sigset_t ignored;
    ::sigemptyset(&ignored);
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            ::sigaddset(&ignored, number);
    }
    return ignored;
}
std::optional<sigset_t> ignoredAtStart;  // taken before our handlers go in

bool WriteAll(int fd, const char* data, std::size_t length) noexcept {
    int waits = 0;
    while (length > 0 && fd >= 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !emergency.stalled && waits++ < 100) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, 20);
        } else {
            // The terminal is gone (or stuck for two seconds): nothing more to show.
            return !(written < 0 && (errno == EIO || errno == EPIPE || errno == EBADF));
        }
    }
    return true;
}

// Async-signal-safe: the modes off and the cursor below the screen, in one
// write, so that a terminal that has stopped reading costs one wait.
void LeaveScreenModes() noexcept {
    if (!emergency.screenActive) return;
    emergency.screenActive = 0;
    char bytes[1 + sizeof emergency.leave + sizeof emergency.below + sizeof emergency.onLast];
    std::size_t length = 0;
    const auto add = [&](const char* from, std::size_t count) {
        std::memcpy(bytes + length, from, count);
        length += count;
    };
    if (emergency.midFrame) {
        // CAN ends a control sequence cut short, so the modes' own are read as such.
        add("\x18", 1);
        emergency.midFrame = 0;
        emergency.frameAbandoned = 1;
    }
    add(emergency.leave, emergency.leaveLength);
    winsize size{};
    const bool roomBelow = ::ioctl(emergency.outputFd, TIOCGWINSZ, &size) == 0 && size.ws_row > emergency.screenRows;
    if (roomBelow) {
        add(emergency.below, emergency.belowLength);
    } else {
        add(emergency.onLast, emergency.onLastLength);
    }
    WriteAll(emergency.outputFd, bytes, length);
}

// Async-signal-safe. Typeahead that arrived under our modes (mouse
// reports) is dropped, so the shell does not receive it as text.
void RestoreModes() noexcept {
    LeaveScreenModes();
    if (emergency.rawActive) {
        emergency.rawActive = 0;
        ::tcflush(emergency.inputFd, TCIFLUSH);
        ::tcsetattr(emergency.inputFd, TCSANOW, &emergency.saved);
    }
}

void EnterModes() noexcept {
    if (emergency.inputFd >= 0 && !emergency.rawActive) {
        if (::tcsetattr(emergency.inputFd, TCSANOW, &emergency.raw) == 0) emergency.rawActive = 1;
    }
    if (emergency.outputFd >= 0 && !emergency.screenActive) {
        WriteAll(emergency.outputFd, emergency.enter, emergency.enterLength);
        emergency.screenActive = 1;
    }
}

extern "C" void OnEndingSignal(int signal) {
    const int savedErrno = errno;
    // A forked child that has not yet run its program shares our terminal
    // and lock file but owns neither.
    if (::getpid() == emergency.owner) {
        EmergencyTerminalRestore();
        EmergencyLineRelease();
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered with the default action once this returns
    errno = savedErrno;
}

extern "C" void OnStop(int) {
    const int savedErrno = errno;
    if (::getpid() == emergency.owner) RestoreModes();
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);
    // Continued: SIGCONT has put the modes back; stop the same way next time.
    for (const SignalSlot& slot : slots) {
        if (slot.number == SIGTSTP && slot.installed) {
            const struct sigaction ours = Disposition(slot.handler);
            ::sigaction(SIGTSTP, &ours, nullptr);
        }
    }
    errno = savedErrno;
}

extern "C" void OnResize(int) { emergency.resized = 1; }

extern "C" void OnContinue(int) {
    const int savedErrno = errno;
    if (::getpid() == emergency.owner && emergency.running) {
        EnterModes();
        emergency.resumed = 1;
    }
    errno = savedErrno;
}

void StoreBytes(const std::string& bytes, char* into, std::size_t capacity, std::size_t& length) {
    length = std::min(bytes.size(), capacity);
    std::memcpy(into, bytes.data(), length);
}

void InstallSignals() {
    if (signalsInstalled) return;
    signalsInstalled = true;
    ignoredAtStart = IgnoredNow();
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);  // a stack overflow still gets its restore

    std::size_t index = 0;
    auto install = [&](int number, void (*handler)(int)) {
        SignalSlot& slot = slots[index++];
        slot.number = number;
        struct sigaction original {};
        ::sigaction(number, nullptr, &original);
        slot.ignoredAtStart = original.sa_handler == SIG_IGN;
        if (MayBeIgnored(number) && slot.ignoredAtStart) return;
        slot.handler = handler;
        const struct sigaction ours = Disposition(handler);
        slot.installed = ::sigaction(number, &ours, nullptr) == 0;
    };
    for (std::size_t i = 0; i < EndingSignalCount() && index + 3 < slots.size(); ++i) {
        install(EndingSignal(i), OnEndingSignal);
    }
    install(SIGTSTP, OnStop);
    install(SIGCONT, OnContinue);
    install(SIGWINCH, OnResize);
}

void RestoreAtExit() { RestoreModes(); }

}  // namespace

void EmergencyTerminalRestore() noexcept { RestoreModes(); }

void HoldEndingSignals(bool hold) {
    sigset_t requests;
    ::sigemptyset(&requests);
    for (std::size_t i = 0; i < EndingSignalCount(); ++i) {
        if (!FaultSignal(EndingSignal(i))) ::sigaddset(&requests, EndingSignal(i));
    }
    ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &requests, nullptr);
}

sigset_t SignalsIgnoredAtStart() { return ignoredAtStart ? *ignoredAtStart : IgnoredNow(); }

TerminalProfile ProfileFor(std::string_view term, std::string_view colorterm) {
    TerminalProfile profile;
    const bool console = term == "linux" || term.starts_with("linux-");
    if (console) {
        profile.colours = ColourMode::LinuxConsole;
    } else if (colorterm == "truecolor" || colorterm == "24bit") {
        profile.colours = ColourMode::TrueColour;
    }
    // xterm's mouse protocol is spoken by xterm, the multiplexers and their
    // kin; the console and dumb terminals do not.
    constexpr std::string_view mouseKin[] = {"xterm", "tmux",    "screen",  "rxvt",   "urxvt",   "alacritty", "kitty",
                                             "foot",  "wezterm", "vte",     "gnome",  "konsole", "putty",     "mintty",
                                             "iterm", "contour", "ghostty", "mlterm", "st-"};
    for (std::string_view kin : mouseKin) {
        if (term.starts_with(kin)) profile.mouse = true;
    }
    if (term == "st") profile.mouse = true;
    return profile;
}

namespace {

// The terminal on standard output opened again, as a description of our own
// that never blocks; -1 when that cannot be had.
common::Fd OpenOutputAgain() {
    struct stat output {};
    if (::fstat(STDOUT_FILENO, &output) != 0 || !S_ISCHR(output.st_mode)) return common::Fd();
    std::array<char, 256> name{};
    std::string path = "/proc/self/fd/1";
    if (::ttyname_r(STDOUT_FILENO, name.data(), name.size()) == 0) path = name.data();
    for (const std::string& candidate : {path, std::string("/proc/self/fd/1")}) {
        common::Fd fd = common::Fd::Open(candidate.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (!fd) continue;
        struct stat again {};
        if (::fstat(fd.Get(), &again) == 0 && S_ISCHR(again.st_mode) && again.st_rdev == output.st_rdev) return fd;
    }
    return common::Fd();
}

}  // namespace

Terminal::Terminal() {
    if (::isatty(STDIN_FILENO) == 1) inputFd_ = STDIN_FILENO;
    if (::isatty(STDOUT_FILENO) == 1) {
        ownOutput_ = OpenOutputAgain();
        outputFd_ = ownOutput_ ? ownOutput_.Get() : STDOUT_FILENO;
    }
}

Terminal::~Terminal() {
    Restore();
    if (ownOutput_ && emergency.outputFd == outputFd_) emergency.outputFd = -1;
}

std::optional<TerminalSize> Terminal::Size() const {
    for (int fd : {outputFd_, inputFd_}) {
        winsize size{};
        if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
            return TerminalSize{size.ws_row, size.ws_col};
        }
    }
    return std::nullopt;
}

void Terminal::Enter(bool mouse, int screenRows) {
    emergency.owner = ::getpid();
    emergency.outputFd = outputFd_;
    if (inputFd_ >= 0) {
        if (::tcgetattr(inputFd_, &emergency.saved) == 0) {
            emergency.inputFd = inputFd_;
            termios raw = emergency.saved;
            // As cfmakeraw: bytes exactly as typed and as written, Ctrl-C
            // and Ctrl-S included; reads never wait.
            raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
            raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
            raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
            raw.c_cflag |= CS8;
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            emergency.raw = raw;
        } else {
            inputFd_ = -1;
        }
    }

    AnsiWriter enter;
    AnsiWriter leave;
    if (inputFd_ >= 0) {
        enter.BracketedPaste(true);
        if (mouse) enter.MouseReports(true);
        if (mouse) leave.MouseReports(false);
        leave.BracketedPaste(false);
    }
    leave.SgrReset();
    leave.CursorVisible(true);
    AnsiWriter below;
    below.MoveTo(screenRows + 1, 1);
    AnsiWriter onLast;
    onLast.MoveTo(screenRows, 1);
    emergency.screenRows = screenRows;
    StoreBytes(enter.Bytes(), emergency.enter, sizeof emergency.enter, emergency.enterLength);
    StoreBytes(leave.Bytes(), emergency.leave, sizeof emergency.leave, emergency.leaveLength);
    StoreBytes(below.Bytes(), emergency.below, sizeof emergency.below, emergency.belowLength);
    StoreBytes(onLast.Bytes(), emergency.onLast, sizeof emergency.onLast, emergency.onLastLength);

    // Handlers first: from the moment a mode changes, every way out undoes it.
    InstallSignals();
    static bool atExitRegistered = false;
    if (!atExitRegistered) atExitRegistered = std::atexit(RestoreAtExit) == 0;
    emergency.running = 1;
    EnterModes();
}

bool Terminal::Write(std::string_view bytes) {
    if (outputFd_ < 0) return true;
    if (emergency.frameAbandoned) {
        // What waited was drawn for a screen since left; these bytes are newer.
        emergency.frameAbandoned = 0;
        pending_.clear();
    }
    pending_.append(bytes);
    return Flush();
}

bool Terminal::Flush() {
    std::size_t sent = 0;
    bool gone = false;
    while (sent < pending_.size() && !emergency.frameAbandoned) {
        // Standard output shared with others may block: written only when
        // the terminal says it has room, and in small pieces.
        if (!ownOutput_) {
            pollfd room{outputFd_, POLLOUT, 0};
            if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) break;
        }
        const std::size_t left = pending_.size() - sent;
        const ssize_t written =
            ::write(outputFd_, pending_.data() + sent, ownOutput_ ? left : std::min<std::size_t>(left, 256));
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // The terminal is gone: nothing more to show.
            gone = written < 0 && (errno == EIO || errno == EPIPE || errno == EBADF);
            sent = pending_.size();
        }
    }
    pending_.erase(0, sent);
    if (emergency.frameAbandoned || gone) {
        // The screen was left mid-frame (a stop) and is drawn afresh when
        // taken again: what waited of the old frames is stale.
        emergency.frameAbandoned = 0;
        pending_.clear();
    }
    emergency.midFrame = pending_.empty() ? 0 : 1;
    return !gone;
}

bool Terminal::Drain(int patienceMs) {
    if (!Flush()) return false;
    if (!Backlogged()) {
        stalled_ = false;
        emergency.stalled = 0;
        return true;
    }
    if (stalled_) return false;
    for (int waited = 0; Backlogged() && waited < patienceMs; waited += 20) {
        pollfd room{outputFd_, POLLOUT, 0};
        ::poll(&room, 1, 20);
        if (!Flush()) return false;
    }
    stalled_ = Backlogged();
    emergency.stalled = stalled_ ? 1 : 0;
    return !stalled_;
}

bool Terminal::PendingRedraw() const { return emergency.resumed || emergency.resized; }

// The last frame goes out first, if the terminal takes it soon; the modes
// are left either way. With a row, the cursor is put there (the prompt
// after a program, as on DOS), else below the screen.
void Terminal::LeaveScreen(std::optional<int> cursorRow) {
    Drain(1000);
    if (cursorRow && emergency.screenActive && !emergency.midFrame) {
        emergency.screenActive = 0;
        AnsiWriter at;
        at.MoveTo(*cursorRow, 1);
        std::string bytes(emergency.leave, emergency.leaveLength);
        bytes += at.Bytes();
        WriteAll(emergency.outputFd, bytes.data(), bytes.size());
    } else {
        LeaveScreenModes();
    }
    pending_.clear();
}

void Terminal::Restore() {
    emergency.running = 0;
    if (emergency.screenActive) Drain(1000);
    RestoreModes();
    pending_.clear();
}

bool Terminal::TakeResumed() {
    if (!emergency.resumed) return false;
    emergency.resumed = 0;
    return true;
}

bool Terminal::TakeResized() {
    if (!emergency.resized) return false;
    emergency.resized = 0;
    return true;
}

void Terminal::SwapSignals() {
    // A program run inherits a caught signal as its default anyway; what
    // it must get from before start-up are the ignored ones. The handlers
    // that restore the terminal stay for everything else.
    signalsSwapped = !signalsSwapped;
    for (const SignalSlot& slot : slots) {
        if (!slot.installed || !slot.ignoredAtStart) continue;
        const struct sigaction wanted = Disposition(signalsSwapped ? SIG_IGN : slot.handler);
        ::sigaction(slot.number, &wanted, nullptr);
    }
}

}  // namespace posix
