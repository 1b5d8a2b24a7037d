/*
 * Runs the front end's main loop on the test machine and checks its keys, its exits and the order
 * of steps within a pass. A case lays out files, gives harness::Script actions tied to numbered
 * passes, and calls RunFrontEnd, which returns the exit code. Afterwards the case inspects the
 * sent bytes, FOSSIL calls, screen and files left behind. Scripts without an event, call or break
 * in them have to push Alt-X or Alt-L at some point, or the loop would have nothing to end it.
 */
#include "frontend/driver.h"
#include "frontend/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/front_end_harness.h"
#include "tests/support/test_machine.h"
#include "timers/timers.h"
#include "winlib/windows.h"

namespace {

using harness::Lines;
using harness::Step;

// Scan codes, as the keyboard reports them for extended keys that carry no character.
constexpr uint8_t AltL = 0x26;
constexpr uint8_t AltX = 0x2D;
constexpr uint8_t AltM = 0x32;

class DriverTest : public harness::FrontEndTest {
protected:
    // Gives the newest FOSSIL function numbers, oldest first. At least count calls must have been
    // made, or the start would lie before the beginning of the vector. The local copy makes both
    // iterators belong to the same vector.
    static std::vector<uint8_t> LastFunctions(std::size_t count) {
        const std::vector<uint8_t> all = test::FossilFunctions();
        return std::vector<uint8_t>(all.end() - static_cast<std::ptrdiff_t>(count), all.end());
    }
};

TEST_F(DriverTest, AltXSendsTheQuitStringReleasesTheLineAndThanks) {
    harness::Script({{1, [] { test::PushExtended(AltX); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\nATH0\r\n");
    // Function 0x06 sets DTR and 0x05 shuts the driver down, so the line is dropped while the
    // driver can still do it.
    EXPECT_EQ(LastFunctions(2), (std::vector<uint8_t>{0x06, 0x05}));
    // The next to last call is the 0x06 one; AL = 0 lowers DTR.
    EXPECT_EQ(test::FossilCalls()[test::FossilCalls().size() - 2].in.AL(), 0);
    EXPECT_EQ(harness::ScreenText(1, 1, 32), "Thanks for using KORVEX V1.0... ");
    EXPECT_EQ(test::RowText(2), CopyrightLine + std::string(80 - std::string(CopyrightLine).size(), ' '));
    // The main window was closed before the lines were written.
    EXPECT_EQ(test::RowText(7), std::string(80, ' '));
    EXPECT_TRUE(test::CursorShown());
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "0"}));
}

TEST_F(DriverTest, AltLHandsOffWithCodeTenAndTouchesNeitherLineNorLog) {
    test::WriteFile("KORVEX.STS", Lines({"3", "2", "1"}));
    harness::Script({{1, [] { test::PushExtended(AltL); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 10);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\n");
    // Neither DTR nor the driver is released, so the program that takes over finds the port as it
    // was.
    for (uint8_t function : test::FossilFunctions()) {
        EXPECT_NE(function, 0x05);
        EXPECT_NE(function, 0x06);
    }
    EXPECT_EQ(test::RowText(7), std::string(80, ' '));
    EXPECT_TRUE(test::CursorShown());
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"3", "2", "1"}));
    // No log existed, so starting the run creates one with this heading; the hand-off itself adds
    // no line.
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"),
              Lines({std::string(60, '='), "           *** LOG STARTED 12-22-26 12:00:00 ***", std::string(60, '=')}));
}

TEST_F(DriverTest, CursorIsHiddenWhileRunning) {
    // Starts as true so that the test fails if the scripted step never runs.
    bool shownWhileRunning = true;
    harness::Script({{2, [&shownWhileRunning] {
                          shownWhileRunning = test::CursorShown();
                          test::PushExtended(AltX);
                      }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_FALSE(shownWhileRunning);
}

TEST_F(DriverTest, OtherKeysOnlyResetTheIdleTimer) {
    // Starts non-zero, so the 0 expected below has to come from the timer. The 50 ticks of the
    // first pass would still show there if the keys had not reset it.
    uint16_t idleAfterKeys = 1;
    harness::Script({{1, [] { test::Tick(50); }},
                     {2,
                      [] {
                          // Letters carry the scan code of their key: plain x, l
                          // and m share theirs with Alt-X, Alt-L and Alt-M.
                          test::PushKey('x', 0x2D);
                          test::PushKey('l', 0x26);
                          test::PushKey('m', 0x32);
                          test::PushKey(13, 0x1C);
                          test::PushKey(27, 0x01);
                          test::PushExtended(0x3B);  // F1
                          test::PushExtended(0x1E);  // Alt-A
                          test::PushExtended(0x48);  // Up
                      }},
                     {3, [&idleAfterKeys] {
                          idleAfterKeys = TimerTicks(IDLE_TIMER);
                          test::PushExtended(AltX);
                      }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(idleAfterKeys, 0);
    // No menu opened (its string) and no terminate before the last key.
    EXPECT_EQ(test::SentBytes(), "ATZ\r\nATH0\r\n");
}

// The second step acts while the menu is open: 100 ticks go by and Esc closes it. A timer reading
// 0 on the next step shows that leaving the menu starts the idle time afresh.
TEST_F(DriverTest, TimeInTheLocalMenuDoesNotCountAsIdle) {
    uint16_t idleAfterMenu = 1;
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2,
                      [] {
                          test::Tick(100);
                          test::PushKey(27, 0x01);
                      }},
                     {3, [&idleAfterMenu] {
                          idleAfterMenu = TimerTicks(IDLE_TIMER);
                          test::PushExtended(AltX);
                      }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(idleAfterMenu, 0);
}

TEST_F(DriverTest, TerminateSavesAndClosesBeforeTheQuitStringGoesOut) {
    std::string statusAtQuit;
    // -1 stands for not yet recorded, as a window depth is never negative here.
    int16_t depthAtQuit = -1;
    bool cursorAtQuit = false;
    test::OnFossilCall([&](const Registers& in) {
        // Function 0x0B sends a byte. The initialization string goes out the same way, so
        // quitRequested singles out the quit string, and the depth check keeps just its first
        // byte.
        if (in.AH() != 0x0B || !FrontEnd.quitRequested || depthAtQuit >= 0) return;
        statusAtQuit = test::ReadFile("KORVEX.STS");
        depthAtQuit = WindowDepth;
        cursorAtQuit = test::CursorShown();
    });
    harness::Script({{1, [] {
                          // Changed in memory only, so finding 4 in the file later proves the
                          // counters were saved before that byte.
                          FrontEnd.counters.faxCalls = 4;
                          test::PushExtended(AltX);
                      }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(statusAtQuit, Lines({"0", "4", "0"}));
    EXPECT_EQ(depthAtQuit, 0);
    EXPECT_TRUE(cursorAtQuit);
}

// Three characters wait from pass 1, but pass 2 sees one in the line and pass 3 sees two. The key
// poll, where script steps run, thus comes before the modem step of the same pass.
TEST_F(DriverTest, OneModemCharacterIsTakenPerPass) {
    std::vector<int16_t> lengths;
    harness::Script({{1, [] { test::QueueModemBytes("ABC"); }},
                     {2, [&lengths] { lengths.push_back(static_cast<int16_t>(FrontEnd.modemLine.Length())); }},
                     {3, [&lengths] { lengths.push_back(static_cast<int16_t>(FrontEnd.modemLine.Length())); }},
                     {4, [] { test::PushExtended(AltX); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(lengths, (std::vector<int16_t>{1, 2}));
}

// On pass 13 the key step, the modem character that ends "CONNECT 2400"
// and the event check meet; the steps run in their order and the first exit
// wins, a terminate only after the whole pass.
struct SamePassCase {
    std::string name;
    uint8_t key;  // 0 = none
    bool connectEnds;
    bool eventDue;
    int code;
};

// DriverTest already brings in the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class SamePassTest : public DriverTest, public ::testing::WithParamInterface<SamePassCase> {};

TEST_P(SamePassTest, StepsOfOnePassRunInOrderAndTheFirstExitWins) {
    const SamePassCase& pass = GetParam();
    test::SetDateTime(2026, 12, 22, 3, 0, 0);
    test::WriteFile("KORVEX.EVT", "Job,04:00,77\r\n");
    // "CONNECT 2400" has 12 characters and one is taken per pass, so passes 1 to 12 use them up
    // and the CR queued on pass 13 is read on that very pass.
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400"); }}, {13, [&pass] {
                                                                              if (pass.key != 0)
                                                                                  test::PushExtended(pass.key);
                                                                              if (pass.connectEnds)
                                                                                  test::QueueModemBytes("\r");
                                                                              if (pass.eventDue)
                                                                                  test::SetDateTime(2026, 12, 22, 4, 0,
                                                                                                    0);
                                                                          }}});
    EXPECT_EQ(harness::RunFrontEnd(), pass.code);
    // The batch file may appear for a call only; an event or a local logon must not leave one
    // behind.
    EXPECT_EQ(test::FileThere("BBSEXE.BAT"), pass.code == EXIT_BBS_CALL);
    if (pass.code == EXIT_BBS_CALL) {
        EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUNBBS 2400 -p1\r\n");
    }
    // The quit string is absent even in the Alt-X cases, because the call or event ended the
    // program before the terminate was carried out.
    EXPECT_EQ(test::SentBytes(), "ATZ\r\n");
}

// Alt-X merely asks for an end, so a call (20) or an event (77) later in the pass still wins.
// Alt-L leaves at once with 10, before the modem and event steps.
INSTANTIATE_TEST_SUITE_P(Passes, SamePassTest,
                         ::testing::Values(SamePassCase{"TerminateThenCall", AltX, true, false, 20},
                                           SamePassCase{"TerminateThenEvent", AltX, false, true, 77},
                                           SamePassCase{"LocalLogonBeforeCall", AltL, true, false, 10},
                                           SamePassCase{"LocalLogonBeforeEvent", AltL, false, true, 10},
                                           SamePassCase{"CallBeforeEvent", 0, true, true, 20}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DriverTest, CtrlBreakEndsWith255AndSavesNothing) {
    test::WriteFile("KORVEX.STS", Lines({"3", "2", "1"}));
    // Taken before the run, while the timer tick vector still has its original handler, to compare
    // with afterwards.
    const FarPointer tickVector = GetIntVec(0x1C);
    harness::Script({{2, [] { test::PushBreak(); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 255);
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"3", "2", "1"}));
    EXPECT_EQ(GetIntVec(0x1C), tickVector);
    for (uint8_t function : test::FossilFunctions()) EXPECT_NE(function, 0x05);
}

TEST_F(DriverTest, TickHookIsRemovedOnEveryExit) {
    const FarPointer tickVector = GetIntVec(0x1C);
    // A fax call ends the run with 30 through a different path than Ctrl-Break, and the vector has
    // to be restored there too.
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT FAX\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 30);
    EXPECT_EQ(GetIntVec(0x1C), tickVector);
}

TEST_F(DriverTest, WindowFailureEndsWithItsErrorLineAndCodeZero) {
    // Room for the root window but not for the main window.
    test::SetHeapBudget(600);
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(harness::ScreenText(24, 1, 32), "VANTA Error = 2 Loc. = 1 IDX = 1");
    // The failure comes before the log is opened, so not even its heading is written.
    EXPECT_FALSE(test::FileThere("KORVEX.LOG"));
}

// The fourth and fifth status lines hold dates for events 1 and 2, so the events must be loaded
// before those dates have entries to go to. Entries count from 1, which makes events[2] event B.
TEST_F(DriverTest, StartUpReadsEventsBeforeTheStatusFile) {
    test::WriteFile("KORVEX.EVT", "A,23:00,1\r\nB,23:00,2\r\n");
    test::WriteFile("KORVEX.STS", Lines({"0", "0", "0", "12-01-26", "12-02-26"}));
    StartUp();
    EXPECT_EQ(FrontEnd.events[2].lastRun, "12-02-26");
    EXPECT_FALSE(FrontEnd.saverActive);
    EXPECT_EQ(TimerTicks(IDLE_TIMER), 0);
    EXPECT_EQ(WindowDepth, 1);
}

}  // namespace
