// A program on the platform, run on a pty: however it ends, the terminal
// is left in the modes it was found in, with the last frame on it and the
// cursor below the last console line when nothing is shown below it, else
// below the screen.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>

#include "tests/support/pty_session.h"
#include "tests/support/vterm_readback.h"

namespace {

using namespace std::chrono_literals;
using posix::ProgramEnd;
using posix::PtySession;
using posix::VtermReadback;

// Runs the probe program on a pty, ends it by signal, key, abort or failed start, and checks what
// it leaves behind. StartProbe launches it, WaitUntilRunning holds the test back until the
// terminal has really been taken over, and ExpectLeftAsFound, called after the end, compares the
// terminal modes with those from before and replays the whole output through VtermReadback. Tests
// on a terminal of another size make their own checks, because ExpectLeftAsFound counts on the
// size set here.
constexpr int PtyRows = 30;
// Larger than the 25 by 80 screen, so that there is a free row 25 for the cursor to end on.
constexpr int PtyColumns = 100;

// TERM is the test's choice and COLORTERM is set empty, so the colours do not depend on the
// terminal the tests are started from. The caller's arguments follow the program's path.
std::unique_ptr<PtySession> StartProbe(const std::string& term, int rows = PtyRows, int columns = PtyColumns,
                                       std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), PLATFORM_PROBE);
    return std::make_unique<PtySession>(rows, columns, arguments,
                                        posix::EnvironmentWith({{"TERM", term}, {"COLORTERM", ""}}));
}

// Started: raw mode on and the first frame, with READY, shown.
void WaitUntilRunning(PtySession& session) {
    // Both waits are needed. A signal sent before raw mode is on could end the program while there
    // is nothing to restore, and the test would pass without proving anything.
    ASSERT_TRUE(session.WaitForOutput("READY")) << session.Output();
    ASSERT_TRUE(session.WaitFor([&] { return session.Modes().Raw(); }));
}

// Where the cursor is left: below the screen's 25 rows after a signal;
// after a Halt, on the row below READY, the last console line.
constexpr int BelowTheScreen = 25;
constexpr int BelowReady = 1;

void ExpectLeftAsFound(PtySession& session, int cursorRow = BelowTheScreen) {
    EXPECT_TRUE(session.Modes().SameAs(session.ModesBefore())) << "terminal modes not restored";
    const std::string& output = session.Output();
    EXPECT_NE(output.find("\x1b[?2004l"), std::string::npos) << "bracketed paste left on";
    VtermReadback screen(PtyRows, PtyColumns);
    screen.Feed(output);
    EXPECT_EQ(screen.AsciiRow(0), "READY") << "the last frame stays";
    EXPECT_EQ(screen.Cursor().row, cursorRow) << "where the prompt comes";
    EXPECT_EQ(screen.Cursor().col, 0);
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_FALSE(screen.MouseReporting());
}

class KilledBySignal : public testing::TestWithParam<int> {};

TEST_P(KilledBySignal, LeavesThePtyInTheModesItFound) {
    auto session = StartProbe("xterm-256color");
    WaitUntilRunning(*session);
    session->Signal(GetParam());
    const std::optional<ProgramEnd> end = session->WaitForEnd();
    // Ends the test if the program did not end in time, before the empty result would be read
    // below.
    ASSERT_TRUE(end.has_value());
    // A program that restored the terminal in a handler and then called exit would fail here: it
    // has to die of the signal itself, with no exit code.
    EXPECT_EQ(*end, (ProgramEnd{false, -1, GetParam()})) << "the parent sees the signal itself";
    ExpectLeftAsFound(*session);
}

// Signals that end a process by default and can be caught. SIGKILL cannot be, so no program could
// restore anything after it.
INSTANTIATE_TEST_SUITE_P(Signals, KilledBySignal,
                         testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGUSR1,
                                         SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGPWR, SIGIO, SIGSTKFLT,
                                         SIGTRAP, SIGXCPU, SIGRTMIN, SIGRTMAX),
                         [](const testing::TestParamInfo<int>& info) -> std::string {
                             // SIGRTMIN and SIGRTMAX are values the C library supplies at run
                             // time, not constants, so they cannot be case labels.
                             if (info.param == SIGRTMIN) return "RtMin";
                             if (info.param == SIGRTMAX) return "RtMax";
                             switch (info.param) {
                                 case SIGUSR1: return "Usr1";
                                 case SIGUSR2: return "Usr2";
                                 case SIGALRM: return "Alrm";
                                 case SIGPIPE: return "Pipe";
                                 case SIGVTALRM: return "Vtalrm";
                                 case SIGPROF: return "Prof";
                                 case SIGPWR: return "Pwr";
                                 case SIGIO: return "Io";
                                 case SIGSTKFLT: return "Stkflt";
                                 case SIGTRAP: return "Trap";
                                 case SIGXCPU: return "Xcpu";
                                 case SIGTERM: return "Term";
                                 case SIGHUP: return "Hup";
                                 case SIGINT: return "Int";
                                 case SIGQUIT: return "Quit";
                                 case SIGSEGV: return "Segv";
                                 case SIGABRT: return "Abrt";
                                 case SIGBUS: return "Bus";
                                 case SIGFPE: return "Fpe";
                             }
                             // Two signals that both came out as Other would clash, since test
                             // names must be unique, so a signal added to the list needs its own
                             // case.
                             return "Other";
                         });

// A termination request while held waits for the release: the key typed
// after it is still read, and the signal ends the program at the release.
TEST(TerminalRestore, EndingSignalWhileHeldIsActedOnAtTheRelease) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGRTMIN}) {
        auto session = StartProbe("xterm-256color", PtyRows, PtyColumns, {"hold"});
        WaitUntilRunning(*session);
        session->Send("h");
        // The signal may go out only after this answer; sent earlier, it could arrive before the
        // hold and end the program at once.
        ASSERT_TRUE(session->WaitForOutput("HELD")) << session->Output();
        session->Signal(signal);
        session->Send("x");
        // 78 is the hexadecimal code of x. The key was sent after the signal, so reading it shows
        // that the program outlived the signal while held.
        EXPECT_TRUE(session->WaitForOutput("K78")) << "ended while held by signal " << signal;
        session->Send("r");
        const std::optional<ProgramEnd> end = session->WaitForEnd();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, (ProgramEnd{false, -1, signal}));
        ExpectLeftAsFound(*session);
    }
}

TEST(TerminalRestore, HaltEndsWithItsCodeAndLeavesTheTerminalAsFound) {
    auto session = StartProbe("xterm-256color");
    WaitUntilRunning(*session);
    session->Send("q");
    EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{true, 20, 0}));
    ExpectLeftAsFound(*session, BelowReady);
}

TEST(TerminalRestore, TerminalOfTheScreensSizeKeepsTheWholeLastFrame) {
    auto session = StartProbe("xterm-256color", 25, 80);
    WaitUntilRunning(*session);
    session->Send("q");
    EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{true, 20, 0}));
    EXPECT_TRUE(session->Modes().SameAs(session->ModesBefore()));
    VtermReadback screen(25, 80);
    screen.Feed(session->Output());
    EXPECT_EQ(screen.AsciiRow(0), "READY") << "not scrolled away on the way out";
    EXPECT_EQ(screen.Cursor().row, BelowReady);
    EXPECT_EQ(screen.Cursor().col, 0);
}

// Text below the console cursor: the prompt there would write over the
// last frame, so the cursor goes below the screen, or to the start of its
// last row on a terminal with no row below it.
TEST(TerminalRestore, TextBelowTheConsoleCursorSendsThePromptBelowTheScreen) {
    for (const int rows : {PtyRows, 25}) {
        SCOPED_TRACE(rows);
        auto session = StartProbe("xterm-256color", rows, 80);
        WaitUntilRunning(*session);
        session->Send("f");
        ASSERT_TRUE(session->WaitForOutput("FOOT")) << session->Output();
        session->Send("q");
        EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{true, 20, 0}));
        VtermReadback screen(rows, 80);
        screen.Feed(session->Output());
        EXPECT_EQ(screen.AsciiRow(0), "READY");
        EXPECT_EQ(screen.AsciiRow(24), "FOOT") << "not scrolled away on the way out";
        EXPECT_EQ(screen.Cursor().row, rows == 25 ? 24 : BelowTheScreen);
        EXPECT_EQ(screen.Cursor().col, 0);
    }
}

TEST(TerminalRestore, CtrlCShowsCaretCAndEndsWith255) {
    auto session = StartProbe("xterm-256color");
    WaitUntilRunning(*session);
    session->Send("\x03");
    EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{true, 255, 0}));
    ExpectLeftAsFound(*session, BelowReady + 1);  // below the ^C
    VtermReadback screen(PtyRows, PtyColumns);
    screen.Feed(session->Output());
    EXPECT_EQ(screen.AsciiRow(1), "^C");
}

TEST(TerminalRestore, AbortInsideTheProgramLeavesTheTerminalAsFound) {
    auto session = StartProbe("xterm-256color");
    WaitUntilRunning(*session);
    session->Send("a");
    // The abort comes from inside the program this time, yet the parent must see the same end as
    // for a SIGABRT sent to it.
    EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{false, -1, SIGABRT}));
    ExpectLeftAsFound(*session);
}

// An exception nobody caught: the terminal put back, what it said on a line
// below the screen, then the abort.
TEST(TerminalRestore, UncaughtExceptionSaysWhatItWasAndLeavesTheTerminalAsFound) {
    auto session = StartProbe("xterm-256color");
    WaitUntilRunning(*session);
    session->Send("t");
    EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{false, -1, SIGABRT}));
    ExpectLeftAsFound(*session, BelowTheScreen + 1);  // below the line said
    const std::string& output = session->Output();
    const std::size_t said = output.find("korvex: internal error: the probe's own fault\r\n");
    ASSERT_NE(said, std::string::npos) << output;
    EXPECT_GT(said, output.find("\x1b[?2004l")) << "said before the terminal was put back";
}

TEST(TerminalRestore, StopGivesTheTerminalBackAndContinueTakesItAgain) {
    auto session = StartProbe("xterm-256color");
    WaitUntilRunning(*session);
    session->Signal(SIGTSTP);
    EXPECT_TRUE(session->WaitFor([&] { return session->Modes().SameAs(session->ModesBefore()); }));
    // Taken after the terminal was given back and before the first continue, so that the search
    // below cannot find an erase from the first start.
    const std::size_t before = session->Output().size();
    // Continued until it takes: the probe's group has no job-control shell,
    // so the stop itself is dropped, and a continue sent while the stop
    // handler still runs is dropped with it.
    EXPECT_TRUE(session->WaitFor([&] {
        // Sent again at each poll, until raw mode shows that one of them was acted on.
        session->Signal(SIGCONT);
        return session->Modes().Raw();
    }));
    // Drawn anew over whatever the shell wrote meanwhile.
    EXPECT_TRUE(session->WaitFor([&] { return session->Output().find("\x1b[2J", before) != std::string::npos; }));
    session->Send("q");
    EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{true, 20, 0}));
    EXPECT_TRUE(session->Modes().SameAs(session->ModesBefore()));
}

TEST(TerminalRestore, TooSmallTerminalIsToldTheSizeNeededAndLeftAlone) {
    // One row short of the 25 needed. The program ends during start-up, so WaitUntilRunning has no
    // place here.
    auto session = StartProbe("xterm-256color", 24, 80);
    const std::optional<ProgramEnd> end = session->WaitForEnd();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    // 0, as for the other start-up failures: a wrapper takes any other code
    // for an event and starts the program again at once, round and round.
    EXPECT_EQ(end->code, 0);
    EXPECT_NE(session->Output().find("80 columns by 25 rows"), std::string::npos) << session->Output();
    // The prefix by which a wrapper tells a start-up failure from a terminate.
    EXPECT_EQ(session->Output().rfind("korvex: start-up failed: KORVEX needs a terminal", 0), 0u) << session->Output();
    // Terminal modes such as mouse reports and bracketed paste are switched by sequences that
    // begin with ESC, so none was sent. The line below checks the modes of the pty itself.
    EXPECT_EQ(session->Output().find('\x1b'), std::string::npos) << "no mode was touched";
    EXPECT_TRUE(session->Modes().SameAs(session->ModesBefore()));
}

TEST(TerminalRestore, MouseReportsAreAskedOnlyOfTerminalsThatSpeakThem) {
    for (const auto& [term, mouse] : std::map<std::string, bool>{
             {"xterm-256color", true}, {"tmux-256color", true}, {"linux", false}, {"dumb", false}}) {
        auto session = StartProbe(term);
        WaitUntilRunning(*session);
        // 1003 asks for reports of all mouse movement and 1006 for their SGR form, the one with <
        // that the probe is sent in the input tests. Each terminal must get both or neither.
        EXPECT_EQ(session->Output().find("\x1b[?1003h") != std::string::npos, mouse) << term;
        EXPECT_EQ(session->Output().find("\x1b[?1006h") != std::string::npos, mouse) << term;
        session->Send("q");
        EXPECT_EQ(session->WaitForEnd(), (ProgramEnd{true, 20, 0})) << term;
    }
}

TEST(TerminalRestore, WithoutAnyTerminalTheProgramRunsAndEndsWithItsCode) {
    // The halt argument makes the probe end by itself with 7, as no key can be typed to it here.
    const posix::PipedRun run = posix::RunWithoutTerminal({PLATFORM_PROBE, "halt"}, posix::EnvironmentWith({}));
    EXPECT_EQ(run.end, (ProgramEnd{true, 7, 0}));
    EXPECT_EQ(run.output, "") << "no frames where nothing shows them";
}

}  // namespace
