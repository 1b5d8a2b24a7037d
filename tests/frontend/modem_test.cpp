/*
 * Feeds modem bytes to the front end on an emulated machine and checks what comes of them: answer
 * strings, ring count, status row, log, counters, batch file and exit code. Whole runs queue their
 * input through harness::Script and end with the exit code from harness::RunFrontEnd. ModemTest
 * instead calls StartUp and steps the main loop itself, so that FrontEnd, screen and timers can be
 * looked at between bytes. Settings and planted files must be written before start-up. Expected
 * times and tick counts rely on a clock that stands still until a test moves it.
 */
#include "frontend/modem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/driver.h"
#include "frontend/state.h"
#include "platform/dos.h"
#include "platform/ticks.h"
#include "tests/support/case_names.h"
#include "tests/support/front_end_harness.h"
#include "tests/support/hostile_files_kit.h"
#include "tests/support/test_machine.h"
#include "timers/timers.h"
#include "winlib/windows.h"

namespace {

using harness::Lines;

const std::string LogHeader =
    Lines({harness::Repeat(60, '='), "           *** LOG STARTED 12-22-26 14:05:33 ***", harness::Repeat(60, '=')});

// One received line and what the run must leave behind. Exit code 20 means a BBS call and 30 a fax
// call; the test derives the wording of the log line and the counter it checks from that code
// alone.
struct ConnectCase {
    std::string name;
    std::string line;
    int exitCode;
    std::string batch;  // BBSEXE.BAT afterwards; empty: not written
};

// Takes the clock, settings and script from the test body, since the plain gtest base sets up
// nothing of the machine.
class ConnectTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectTest, ConnectLineIsLoggedCountedAndHandedOff) {
    const ConnectCase& c = GetParam();
    test::Boot();
    // Must come before the run: the log header and the call line both carry this time, so the
    // expected text holds 14:05:33 twice.
    test::SetDateTime(1992, 12, 21, 14, 5, 33);
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    // The script entry acts at main loop pass 1, after start-up. Capturing c by reference is sound
    // because RunFrontEnd returns before c goes out of scope.
    harness::Script({{1, [&c] { test::QueueModemBytes(c.line + "\r\n"); }}});

    EXPECT_EQ(harness::RunFrontEnd(), c.exitCode);

    const std::string kind = c.exitCode == 30 ? "Fax" : "BBS";
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"),
              Lines({harness::Repeat(60, '='), "           *** LOG STARTED 12-21-92 14:05:33 ***",
                     harness::Repeat(60, '='), "12-21-92 14:05:33 Incoming " + kind + " Call! " + c.line}));
    if (c.exitCode == 30) {
        EXPECT_FALSE(test::FileThere("BBSEXE.BAT"));
        // The counters stand in the order BBS calls, fax calls, events run. With no event file
        // there are no date lines after them.
        EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "1", "0"}));
    } else {
        EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), c.batch);
        // A BBS call moves the first counter and leaves the fax counter at 0, so a call counted
        // under both kinds fails here.
        EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"1", "0", "0"}));
    }
}

// The speed runs from the first blank through the first "00": "CONNECT 12000" gives "1200", and
// "CONNECT 150" has no "00" and gives nothing, leaving two blanks in the command. The batch text
// then stops at the first character that is no letter or digit, so "24;reboot 00" becomes "24" and
// not "24reboot00". The literal with \xE9 is split in two because a hex escape would swallow the
// zeros after it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConnectTest,
    ::testing::Values(ConnectCase{"Speed300", "CONNECT 300", 20, "RUNBBS 300 -p1\r\n"},
                      ConnectCase{"Speed2400", "CONNECT 2400", 20, "RUNBBS 2400 -p1\r\n"},
                      ConnectCase{"Speed9600Arq", "CONNECT 9600/ARQ", 20, "RUNBBS 9600 -p1\r\n"},
                      ConnectCase{"Speed14400", "CONNECT 14400", 20, "RUNBBS 14400 -p1\r\n"},
                      ConnectCase{"Speed115200", "CONNECT 115200", 20, "RUNBBS 115200 -p1\r\n"},
                      ConnectCase{"Speed12000CutAtFirst00", "CONNECT 12000", 20, "RUNBBS 1200 -p1\r\n"},
                      ConnectCase{"Speed24000", "CONNECT 24000", 20, "RUNBBS 2400 -p1\r\n"},
                      ConnectCase{"NothingAfterConnect", "CONNECT", 20, "RUNBBS C -p1\r\n"},
                      ConnectCase{"NoDoubleZero", "CONNECT 150", 20, "RUNBBS  -p1\r\n"},
                      ConnectCase{"Fax", "CONNECT 2400/FAX", 30, ""}, ConnectCase{"FaxAlone", "CONNECT FAX", 30, ""},
                      ConnectCase{"LowerCaseFaxIsABbsCall", "CONNECT fax", 20, "RUNBBS  -p1\r\n"},
                      ConnectCase{"AnythingAfterConnect", "CONNECTED 2400", 20, "RUNBBS 2400 -p1\r\n"},
                      // Only letters and digits of the speed reach the batch file.
                      ConnectCase{"ShellSyntaxIsCut", "CONNECT 24;reboot 00", 20, "RUNBBS 24 -p1\r\n"},
                      ConnectCase{"CommandSubstitutionIsCut", "CONNECT $(reboot)00", 20, "RUNBBS  -p1\r\n"},
                      ConnectCase{"HighBytesAreCut",
                                  "CONNECT 96\xE9"
                                  "00",
                                  20, "RUNBBS 96 -p1\r\n"}),
    [](const auto& info) { return info.param.name; });

// A modem line and the speed cut from it, before the cut to letters and digits that the batch file
// adds.
struct SpeedCase {
    std::string line;
    std::string speed;
};

class ConnectSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

// Calls ConnectSpeed directly, with no machine booted. ModemLine is built from the case text
// first, so the function sees the same string type as the received line.
TEST_P(ConnectSpeedTest, SpeedIsCutAfterTheFirstBlankUpToTheFirstDoubleZero) {
    EXPECT_EQ(ConnectSpeed(ModemLine(GetParam().line)).Str(), GetParam().speed);
}

// A second blank belongs to the speed, so "CONNECT  2400" gives " 2400". A line with FAX in
// capitals gives "FAX" whatever number precedes it, while "fax" is cut like other text and gives
// nothing. For the long lines, 8 + 245 characters come before the "00", which puts it at position
// 254 and empties the result; with 244 it stands at 253 and the whole 246 characters after the
// blank are kept.
INSTANTIATE_TEST_SUITE_P(Rule, ConnectSpeedTest,
                         ::testing::Values(SpeedCase{"CONNECT 300", "300"}, SpeedCase{"CONNECT 2400", "2400"},
                                           SpeedCase{"CONNECT 9600/ARQ", "9600"}, SpeedCase{"CONNECT 14400", "14400"},
                                           SpeedCase{"CONNECT 115200", "115200"}, SpeedCase{"CONNECT 12000", "1200"},
                                           SpeedCase{"CONNECT 24000", "2400"}, SpeedCase{"CONNECT", "C"},
                                           SpeedCase{"CONNECT 150", ""}, SpeedCase{"CONNECT 2400/FAX", "FAX"},
                                           SpeedCase{"CONNECT fax", ""}, SpeedCase{"CONNECT  2400", " 2400"},
                                           // Positions are bytes: a "00" at position 254 wraps to 0.
                                           SpeedCase{"CONNECT " + std::string(245, 'x') + "00", ""},
                                           SpeedCase{"CONNECT " + std::string(244, 'x') + "00",
                                                     std::string(244, 'x') + "00"}),
                         [](const auto& info) { return test::CaseName(info.param.line, info.index); });

// Steps the front end by hand instead of running it to its exit. A test calls Start once, then
// Receive as often as it likes, and reads FrontEnd or the sent bytes in between.
class ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        test::SetDateTime(2026, 12, 22, 12, 0, 0);
    }
    // The settings file has to exist before StartUp, which is why both steps sit in one method. A
    // test that needs other settings passes the whole text, which replaces the standard one.
    void Start(const std::string& config = harness::StandardConfig) {
        test::WriteFile("KORVEX.CFG", config);
        StartUp();
    }
    // Returns once the loop has worked off the queued bytes, so a caller can check results
    // straight away. A line without its end stays in FrontEnd.modemLine for the next call to
    // continue.
    static void Receive(std::string_view bytes) {
        test::QueueModemBytes(bytes);
        harness::PassesUntilModemQuiet();
    }
    // Fits only settings that send ATZ at start-up: the first five bytes are cut off unseen, and
    // substr throws when fewer were sent. Tests whose settings have no MI line compare SentBytes
    // itself.
    static std::string Answers() { return test::SentBytes().substr(5); }  // after ATZ CR LF
};

// The standard settings answer on the second ring. Rings three and four still count but send
// nothing more, so the answer hangs on the count being equal to the setting, not on having reached
// it.
TEST_F(ModemTest, AnswerIsSentOnExactlyTheConfiguredRing) {
    Start();
    Receive("RING\r\n");
    EXPECT_EQ(Answers(), "");
    Receive("RING\r\n");
    EXPECT_EQ(Answers(), "ATA\r\n");
    Receive("RING\r\nRING\r\n");
    EXPECT_EQ(Answers(), "ATA\r\n");
    EXPECT_EQ(FrontEnd.ringCount, 4);
}

// The RC setting as text, the number of rings received, and whether an answer must have gone out
// by then.
struct RingsCase {
    std::string rc;
    int rings;
    bool answered;
};

// Takes the machine and the stepping helpers from ModemTest and adds the parameter.
class RingsToAnswerTest : public ModemTest, public ::testing::WithParamInterface<RingsCase> {};

TEST_P(RingsToAnswerTest, AnswerDependsOnTheRingCount) {
    // Writes out all the settings so that RC is the single one that varies; MI=ATZ has to stay
    // because Answers cuts those bytes off.
    Start("CM=1\r\nMI=ATZ\r\nAS=ATA\r\nRC=" + GetParam().rc + "\r\n");
    for (int i = 0; i < GetParam().rings; ++i) Receive("RING\r");
    EXPECT_EQ(Answers(), GetParam().answered ? "ATA\r\n" : "");
}

// Five rings with RC=3 must give one ATA, sent at the third. The count is already 1 after the
// first ring, so 0 and -1 are never met, and text that is no number leaves the line unanswered
// too.
INSTANTIATE_TEST_SUITE_P(Counts, RingsToAnswerTest,
                         ::testing::Values(RingsCase{"1", 1, true}, RingsCase{"3", 2, false}, RingsCase{"3", 5, true},
                                           RingsCase{"0", 5, false}, RingsCase{"-1", 5, false},
                                           RingsCase{"x", 5, false}),
                         [](const auto& info) {
                             return "RC" + test::CaseName(info.param.rc, info.index) + "_" +
                                    std::to_string(info.param.rings) + "Rings";
                         });

// A ring counts only as the exact text RING: a suffix, lower case or a leading blank each leave
// the count at 0. The same goes for the reset, where "NO CARRIER 3" changes nothing and the bare
// text brings the count back to 0.
TEST_F(ModemTest, RingAndNoCarrierMustBeTheWholeLine) {
    Start();
    Receive("RING 1\r\nring\r\n RING\r\n");
    EXPECT_EQ(FrontEnd.ringCount, 0);
    Receive("RING\r\n");
    Receive("NO CARRIER 3\r\n");
    EXPECT_EQ(FrontEnd.ringCount, 1);
    Receive("NO CARRIER\r\n");
    EXPECT_EQ(FrontEnd.ringCount, 0);
}

// A carriage return or a line feed ends a line alone, and further ones find an empty line that
// does nothing. The run between the two rings must therefore neither count a ring nor clear one:
// the count is 2, and RC=2 sends a single answer.
TEST_F(ModemTest, RunsOfLineEndsEndALineOnce) {
    Start("CM=1\r\nAS=ATA\r\nRC=2\r\n");
    Receive("RING\r\n\r\n\n\rRING\n");
    EXPECT_EQ(FrontEnd.ringCount, 2);
    EXPECT_EQ(test::SentBytes(), "ATA\r\n");
}

// The status text fills 27 columns from column 27. "Ring Detected!" has 14 characters after six
// blanks and so starts at column 33; the waiting text has 21 after three and starts at column 30.
TEST_F(ModemTest, RingTextBlinksInTheStatusRowAndNoCarrierBringsWaitingBack) {
    Start();
    Receive("RING\r\n");
    EXPECT_EQ(harness::ScreenText(9, 27, 27), "      Ring Detected!       ");
    // In a text mode attribute the top bit is blink: 0x9F is 0x1F, bright white on blue, with 0x80
    // added.
    EXPECT_EQ(harness::RunAttr(9, 27, 27), 0x9F);
    // Other modem results must not touch the row; only the end of the call takes the ring text
    // away.
    Receive("OK\r\nBUSY\r\n");
    EXPECT_EQ(harness::ScreenText(9, 33, 14), "Ring Detected!");
    Receive("NO CARRIER\r\n");
    EXPECT_EQ(harness::ScreenText(9, 27, 27), "   Waiting for Caller...   ");
    EXPECT_EQ(harness::RunAttr(9, 30, 21), 0x1F);
}

// Goes through a full answered call first, so a ring text shown just once per run would fail here.
TEST_F(ModemTest, RingTextIsShownAgainAfterTheAnswer) {
    Start();
    Receive("RING\r\nRING\r\n");
    Receive("NO CARRIER\r\n");
    Receive("RING\r\n");
    EXPECT_EQ(harness::ScreenText(9, 33, 14), "Ring Detected!");
}

// A zero byte inside RING must vanish so that the line still matches. Other control and high bytes
// are no line ends and stay in the line.
TEST_F(ModemTest, NulBytesAreDroppedAndOtherBytesKept) {
    Start();
    // The length is given because a view made from the bare literal would stop at the zero byte
    // and hold just "RI".
    Receive(std::string_view("RI\0NG\r", 6));
    EXPECT_EQ(FrontEnd.ringCount, 1);
    Receive("A\x01\xFF");
    EXPECT_EQ(FrontEnd.modemLine, "A\x01\xFF");
}

// Of 300 characters the last 45 are dropped, and the full line neither wraps nor ends by itself.
// The carriage return must still work on a full line, otherwise no later line could ever begin.
TEST_F(ModemTest, LineWithoutEndKeepsItsFirst255Characters) {
    Start();
    Receive(harness::Repeat(300, 'x'));
    EXPECT_EQ(FrontEnd.modemLine.Length(), 255u);
    Receive("\r");
    EXPECT_TRUE(FrontEnd.modemLine.Empty());
}

// A byte that must count as activity, together with the text that puts the line in the state where
// the byte matters.
struct ActivityCase {
    std::string name;
    std::string before;  // received first, idle time passing after it
    std::string ch;
};

// Shares the stepping helpers of ModemTest, because the idle timer has to be read between two
// received bytes.
class IdleResetTest : public ModemTest, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(IdleResetTest, EveryReceivedCharacterResetsTheIdleTimer) {
    Start();
    Receive(GetParam().before);
    test::Tick(100);
    harness::Passes(1);
    // Proves that the timer really ran before the last byte; without it a timer stuck at 0 would
    // pass the test.
    ASSERT_GE(TimerTicks(IDLE_TIMER), 100);
    Receive(GetParam().ch);
    EXPECT_EQ(TimerTicks(IDLE_TIMER), 0);
}

// These are the places where a reset is easily missed: bytes that end a line, a line end on an
// empty line, and a byte dropped because the line already holds 255 characters.
INSTANTIATE_TEST_SUITE_P(Characters, IdleResetTest,
                         ::testing::Values(ActivityCase{"Letter", "", "O"},
                                           ActivityCase{"CarriageReturnEndingARing", "RING", "\r"},
                                           ActivityCase{"LineFeedEndingNoCarrier", "NO CARRIER", "\n"},
                                           ActivityCase{"LineEndOfAnEmptyLine", "", "\n"},
                                           ActivityCase{"CharacterOfAFullLine", harness::Repeat(255, 'x'), "y"}),
                         [](const auto& info) { return info.param.name; });

// "CONNECT " and 247 more characters fill the line to 255, so the "/FAX" behind them is dropped
// and the call counts as a BBS call with exit code 20.
TEST(ModemCall, LongConnectLineIsJudgedOnItsFirst255Characters) {
    test::Boot();
    test::SetDateTime(2026, 12, 22, 12, 0, 0);
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    const std::string kept = "CONNECT " + harness::Repeat(247, 'x');
    harness::Script({{1, [&kept] { test::QueueModemBytes(kept + "/FAX\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    const std::string log = test::ReadFile("KORVEX.LOG");
    // The last 257 bytes of the log are the 255 kept characters and the line's CR LF, which shows
    // that the log line is not cut any shorter.
    EXPECT_EQ(log.substr(log.size() - 257), kept + "\r\n");
}

// A raw 0x1A in the log would be the end of the text for the next append, which would then
// overwrite what follows it. Both are logged as "?", the 0xFF between them stays, and the speed is
// unaffected because it ends at the first "00".
TEST(ModemCall, CtrlZOnTheLineIsLoggedAsAStandInSoLaterLinesAreKept) {
    test::Boot();
    test::SetDateTime(2026, 12, 22, 12, 0, 0);
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\x1A\xFF\x1A/ARQ\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    // The next start appends as DOS does, cutting the text at a Ctrl-Z.
    TextFile log;
    // Appends through the program's own text file routines, since a plain write from the test
    // would not look for a Ctrl-Z. The close must come before the file is read back.
    OpenTextAppend(log, "KORVEX.LOG");
    WriteText(log, "next line");
    WriteTextLineEnd(log);
    CloseText(log);
    const std::string content = test::ReadFile("KORVEX.LOG");
    EXPECT_EQ(content.substr(content.find("12-22-26 12:00:00 Incoming")),
              Lines({"12-22-26 12:00:00 Incoming BBS Call! CONNECT 2400?\xFF?/ARQ", "next line"}));
    EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUNBBS 2400 -p1\r\n");
}

// A fax call writes no batch file and must not remove one either, unlike a BBS call whose new
// batch file fails.
TEST(ModemCall, FaxCallLeavesAnEarlierBatchFileInPlace) {
    test::Boot();
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    test::WriteFile("BBSEXE.BAT", "RUNBBS 1200 -p1\r\n");
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 9600/FAX\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 30);
    EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUNBBS 1200 -p1\r\n");
}

// The command is BB, a blank, the speed, a blank, CP and the port. "RUN BBS " and " /P:" keep
// their own blanks, so two blanks stand on both sides of 2400, and CM=-2 is written with its sign.
TEST(ModemCall, BatchFileKeepsConfiguredBlanksAndANegativePort) {
    test::Boot();
    test::WriteFile("KORVEX.CFG", "CM=-2\r\nBB=RUN BBS \r\nCP= /P:\r\n");
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    // No driver answers on port -2 in real life; this machine has one everywhere.
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUN BBS  2400  /P:-2\r\n");
}

// The caller is still connected when the BBS takes over. FOSSIL function 05h shuts the driver down
// and 06h sets DTR, and either could drop the line, so neither may be used on the way out.
TEST(ModemCall, HandOffLeavesTheLineUpAndShowsTheCursor) {
    test::Boot();
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    for (uint8_t function : test::FossilFunctions()) {
        EXPECT_NE(function, 0x05);
        EXPECT_NE(function, 0x06);
    }
    // No RING came before the CONNECT, so the start-up string is all that may have been sent: no
    // answer and no hang-up command.
    EXPECT_EQ(test::SentBytes(), "ATZ\r\n");
    EXPECT_TRUE(test::CursorShown());
}

// With ST=-1 the saver is due on every pass, so one pass is enough to bring it up. The byte that
// wakes the screen must also reach the modem line, or the first letter of RING would be lost.
TEST(ModemCall, ModemCharacterWakesTheScreenAndIsStillActedOn) {
    test::Boot();
    test::WriteFile("KORVEX.CFG", harness::StandardConfig + "ST=-1\r\n");
    StartUp();
    harness::Passes(1);
    ASSERT_TRUE(FrontEnd.saverActive);
    test::QueueModemBytes("R");
    // Runs a single pass directly, because the state after exactly that pass is what the checks
    // below describe.
    MainLoopPass();
    EXPECT_EQ(FrontEnd.modemLine, "R");
    // Woken, then blanked again by the negative delay at the end of the pass:
    // one saver window over the main window, not two.
    EXPECT_TRUE(FrontEnd.saverActive);
    EXPECT_EQ(WindowDepth, 2);
}

}  // namespace

namespace {

// --- what a call leaves behind ------------------------------------------------

class CallRecordTest : public harness::FrontEndTest {
protected:
    // The lines are copied into the action, and the caller has to include the line end. The result
    // is the exit code of the run.
    static int Call(const std::string& lines) {
        harness::Script({{1, [lines] { test::QueueModemBytes(lines); }}});
        return harness::RunFrontEnd();
    }
    // Returns the log from the first call line to its end, so an equality check also shows that
    // nothing follows that line. The test for npos comes first because substr throws on it; no
    // call line gives an empty string.
    static std::string CallLine() {
        const std::string log = test::ReadFile("KORVEX.LOG");
        const std::size_t at = log.find("12-22-26 12:00:00 Incoming");
        return at == std::string::npos ? std::string() : log.substr(at);
    }
};

// A received line without its end, and the text the log must show for it.
struct LoggedLineCase {
    std::string name;
    std::string received;
    std::string logged;
};

// Uses Call and CallLine, so the cases have to be BBS calls that end the run with exit code 20.
class LoggedLineTest : public CallRecordTest, public ::testing::WithParamInterface<LoggedLineCase> {};

TEST_P(LoggedLineTest, ControlBytesOfTheLineAreLoggedAsQuestionMarks) {
    EXPECT_EQ(Call(GetParam().received + "\r"), 20);
    EXPECT_EQ(CallLine(), "12-22-26 12:00:00 Incoming BBS Call! " + GetParam().logged + "\r\n");
}

// One "?" stands for one control byte, 0x7F included, so ten bytes give ten marks and the length
// stays the same. The escape sequences lose their ESC and can no longer set a title or colour when
// the log is typed to a terminal. NUL, CR and LF are absent because they never get into a line.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoggedLineTest,
    ::testing::Values(
        LoggedLineCase{"TitleSequence", "CONNECT 2400\x1B]0;owned\x07", "CONNECT 2400?]0;owned?"},
        LoggedLineCase{"ColourSequence", "CONNECT 9600\x1B[31m", "CONNECT 9600?[31m"},
        LoggedLineCase{"EveryControlByte", "CONNECT \x01\x02\x08\x09\x0B\x0C\x0E\x1A\x1F\x7F", "CONNECT ??????????"},
        // Printable and 8-bit bytes stay as received.
        LoggedLineCase{"PrintableAndHighBytes", "CONNECT 2400/ARQ \xB3\xFF~", "CONNECT 2400/ARQ \xB3\xFF~"}),
    [](const auto& info) { return info.param.name; });

// A whole dialogue with the modem and the exit code it leads to: 30 where the last line is taken
// as a fax call, 0 where the run goes on until a key ends it.
struct FaxResultCase {
    std::string name;
    std::string lines;
    int exitCode;
};

// Builds its own script instead of using Call, because some of its cases need a key press to end.
class FaxResultTest : public CallRecordTest, public ::testing::WithParamInterface<FaxResultCase> {};

TEST_P(FaxResultTest, FaxModemResultAfterTheAnswerIsAFaxCall) {
    test::WriteFile("BBSEXE.BAT", "RUNBBS 1200 -p1\r\n");
    const FaxResultCase& c = GetParam();
    // A NO CARRIER makes the line end the run where no call is handed off.
    harness::Script({{1, [&c] { test::QueueModemBytes(c.lines); }}, {400, [] { test::PushExtended(0x2D); }}});
    EXPECT_EQ(harness::RunFrontEnd(), c.exitCode);
    if (c.exitCode == 30) {
        EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "1", "0"}));
        // Cuts out the last line without its carriage return. For "RING\r\nRING\r\nFAX\r" the last
        // line feed is at index 11 of 16 characters, so 16 - 11 - 2 = 3 characters from index 12
        // give "FAX".
        const std::string result = c.lines.substr(c.lines.rfind('\n') + 1, c.lines.size() - c.lines.rfind('\n') - 2);
        EXPECT_EQ(CallLine(), "12-22-26 12:00:00 Incoming Fax Call! " + result + "\r\n");
    } else {
        // Ending by key saves the status as well, so the file exists with zeros and shows that no
        // call was counted.
        EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"0", "0", "0"}));
        EXPECT_EQ(CallLine(), "");
    }
    EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUNBBS 1200 -p1\r\n");
}

// The standard settings answer on the second ring, and only between that answer and NO CARRIER
// does FAX or +FCON mean a call. One ring, no ring or an ended call leaves the text without
// effect, as does a line with anything added to it.
INSTANTIATE_TEST_SUITE_P(
    Results, FaxResultTest,
    ::testing::Values(FaxResultCase{"FaxAfterAnswer", "RING\r\nRING\r\nFAX\r", 30},
                      FaxResultCase{"FconAfterAnswer", "RING\r\nRING\r\n+FCON\r", 30},
                      FaxResultCase{"FaxBeforeTheAnswer", "RING\r\nFAX\r", 0},
                      FaxResultCase{"FaxWithoutARing", "FAX\r", 0},
                      FaxResultCase{"FaxAfterTheCallEnded", "RING\r\nRING\r\nNO CARRIER\r\nFAX\r", 0},
                      FaxResultCase{"FaxMustBeTheWholeLine", "RING\r\nRING\r\nFAX 1\r\n+FCON2\r", 0}),
    [](const auto& info) { return info.param.name; });

// Notes at each clock read whether requests to end the program are held back. The hold has to
// cover writing the call's records, so that a run is not ended between two of them, but it must
// not cover start-up and must be gone after the exit.
TEST_F(CallRecordTest, CallIsRecordedWithEndingRequestsHeldAndReleasedAfterwards) {
    std::vector<bool> heldAtClockReads;
    test::OnClockRead([&heldAtClockReads](bool) { heldAtClockReads.push_back(test::TerminationHeld()); });
    EXPECT_EQ(Call("CONNECT 2400\r"), 20);
    // The last clock reads are the call line's date and time.
    ASSERT_GE(heldAtClockReads.size(), 2u);
    EXPECT_TRUE(heldAtClockReads[heldAtClockReads.size() - 1]);
    EXPECT_TRUE(heldAtClockReads[heldAtClockReads.size() - 2]);
    EXPECT_FALSE(heldAtClockReads.front());
    EXPECT_FALSE(test::TerminationHeld());
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"1", "0", "0"}));
}

// The new batch file is made under the name BBSEXE.$$$ and then takes the place of the old name. A
// link at either name must be replaced itself: writing through the first would destroy "precious",
// and through the second would create "elsewhere".
TEST_F(CallRecordTest, BatchFileLinkIsReplacedNotFollowed) {
    test::WriteFile("precious", "keep me");
    std::filesystem::create_symlink(std::filesystem::current_path() / "precious", "BBSEXE.BAT");
    std::filesystem::create_symlink(std::filesystem::current_path() / "elsewhere", "BBSEXE.$$$");
    EXPECT_EQ(Call("CONNECT 2400\r"), 20);
    EXPECT_FALSE(std::filesystem::is_symlink("BBSEXE.BAT"));
    EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUNBBS 2400 -p1\r\n");
    EXPECT_EQ(test::ReadFile("precious"), "keep me");
    EXPECT_FALSE(test::FileThere("elsewhere"));
    EXPECT_FALSE(test::FileThere("BBSEXE.$$$"));
}

// Opening a FIFO for writing normally waits for a reader, and there is none here, so the program
// must not open it at all; getting an exit code back is half of the test.
TEST_F(CallRecordTest, BatchFileFifoIsReplacedWithoutWaiting) {
    ASSERT_TRUE(posix::MakeFifo("BBSEXE.BAT"));
    EXPECT_EQ(Call("CONNECT 9600\r"), 20);
    EXPECT_TRUE(std::filesystem::is_regular_file("BBSEXE.BAT"));
    EXPECT_EQ(test::ReadFile("BBSEXE.BAT"), "RUNBBS 9600 -p1\r\n");
}

// The old batch file would start the BBS at 300 for a call that came in at 2400, so it has to go
// even though nothing replaces it. The call is still counted and handed off with exit code 20.
TEST_F(CallRecordTest, BatchFileThatCannotBeWrittenTakesTheOldOneAwayAndSaysSo) {
    test::WriteFile("BBSEXE.BAT", "RUNBBS 300 -p1\r\n");
    // The temporary file's place is taken, so no new batch file can be made.
    std::filesystem::create_directory("BBSEXE.$$$");
    EXPECT_EQ(Call("CONNECT 2400\r"), 20);
    EXPECT_FALSE(test::FileThere("BBSEXE.BAT"));
    EXPECT_EQ(test::ExitNoteLines(), "BBSEXE.BAT not written: Is a directory\n");
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"1", "0", "0"}));
}

// All three files need more than five bytes, the batch line alone 17, so each write fails part of
// the way. Log and status must keep their old content to the byte, while the old batch file is
// removed as belonging to another call.
TEST_F(CallRecordTest, FullDiskLosesNoLineHalfAndLeavesNoEmptyBatchFile) {
    test::WriteFile("BBSEXE.BAT", "RUNBBS 300 -p1\r\n");
    test::WriteFile("KORVEX.STS", Lines({"4", "5", "6"}));
    test::WriteFile("KORVEX.LOG", "old line\r\n");
    // The disk fills up once the program runs: no file grows any more.
    harness::Script({{1, [] {
                          // The limit is set inside the run so that start-up still works with
                          // full-size files.
                          ASSERT_TRUE(posix::LimitFileSize(5));
                          test::QueueModemBytes("CONNECT 2400\r");
                      }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"), "old line\r\n");
    EXPECT_FALSE(test::FileThere("BBSEXE.BAT"));
    EXPECT_EQ(test::ReadFile("KORVEX.STS"), Lines({"4", "5", "6"}));
    EXPECT_FALSE(test::FileThere("KORVEX.$$$"));
    EXPECT_FALSE(test::FileThere("BBSEXE.$$$"));
    // One note for each lost file, in the order batch file, log, status, with the system's reason.
    EXPECT_EQ(test::ExitNoteLines(),
              "BBSEXE.BAT not written: File too large\n"
              "KORVEX.LOG line not written: File too large\n"
              "KORVEX.STS not saved: File too large\n");
}

// Here the limit holds from before start-up, so files can be created but not filled, and each must
// be removed again. The header of the new log is lost too, yet the log is named only once.
TEST_F(CallRecordTest, FullDiskInAFreshDirectoryLeavesNoEmptyFiles) {
    ASSERT_TRUE(posix::LimitFileSize(0));
    EXPECT_EQ(Call("CONNECT 2400\r"), 20);
    for (const char* name : {"BBSEXE.BAT", "KORVEX.STS", "KORVEX.LOG", "KORVEX.$$$", "BBSEXE.$$$"}) {
        EXPECT_FALSE(test::FileThere(name)) << name;
    }
    EXPECT_EQ(test::ExitNoteLines(),
              "BBSEXE.BAT not written: File too large\n"
              "KORVEX.LOG line not written: File too large\n"
              "KORVEX.STS not saved: File too large\n");
}

// --- ring spells the modem never ends ----------------------------------------

TEST_F(ModemTest, RingSpellEndsTenSecondsAfterItsLastRing) {
    Start();
    Receive("RING\r\n");
    test::Tick(RingSpellTicks - 1);
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, 1);
    EXPECT_EQ(harness::ScreenText(9, 33, 14), "Ring Detected!");
    test::Tick(1);
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, 0);
    EXPECT_EQ(harness::ScreenText(9, 27, 27), "   Waiting for Caller...   ");
    // The next call is answered on its own second ring, not its first.
    Receive("RING\r\n");
    EXPECT_EQ(Answers(), "");
    Receive("RING\r\n");
    EXPECT_EQ(Answers(), "ATA\r\n");
}

// The BIOS count starts again at midnight: a spell across it lasts as long.
TEST_F(ModemTest, RingSpellAcrossMidnightEndsTenSecondsAfterItsLastRing) {
    Start();
    // Moves the clock to half a spell before midnight, which puts the wrap in the middle of the
    // ten seconds that follow.
    test::Tick(BiosTicksPerDay - RingSpellTicks / 2 - BiosTickCount());
    harness::Passes(2);
    Receive("RING\r\n");
    test::Tick(RingSpellTicks - 1);
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, 1) << "the spell ended at midnight";
    test::Tick(1);
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, 0);
}

// RC=3 keeps the single ring unanswered, so the short spell applies. The saver comes up while the
// spell is still open, since 60 ticks are about 3.3 seconds.
TEST_F(ModemTest, RingSpellEndingUnderTheScreenSaverWakesTheScreenAsNoCarrierWould) {
    Start("CM=1\r\nAS=ATA\r\nRC=3\r\nST=2\r\n");
    Receive("RING\r\n");
    test::Tick(60);  // past the saver's two seconds
    harness::Passes(2);
    ASSERT_TRUE(FrontEnd.saverActive);
    test::Tick(RingSpellTicks);
    harness::Passes(1);
    EXPECT_FALSE(FrontEnd.saverActive);
    EXPECT_EQ(FrontEnd.ringCount, 0);
    EXPECT_EQ(harness::ScreenText(9, 27, 27), "   Waiting for Caller...   ");
    // Without this reset the idle time would still be past two seconds, and the saver would blank
    // the screen again before the waiting text could be seen.
    EXPECT_EQ(TimerTicks(IDLE_TIMER), 0);
}

// Each silence is ten ticks short of a spell, but the two together are longer than one, so a spell
// measured from the first ring would have ended. The third ring reaching RC=3 proves that the
// count was kept.
TEST_F(ModemTest, EveryRingStartsTheTenSecondsAgain) {
    Start("CM=1\r\nAS=ATA\r\nRC=3\r\n");
    Receive("RING\r\n");
    test::Tick(RingSpellTicks - 10);
    harness::Passes(1);
    Receive("RING\r\n");
    test::Tick(RingSpellTicks - 10);
    harness::Passes(1);
    EXPECT_EQ(FrontEnd.ringCount, 2);
    Receive("RING\r\n");
    EXPECT_EQ(test::SentBytes(), "ATA\r\n");
}

// After the answer the modem may be busy connecting for a while, so 100 ticks past the ordinary
// spell the count must still be 2. The second tick brings the total to exactly AnsweredSpellTicks,
// where the call is given up.
TEST_F(ModemTest, AnsweredCallWaitsForTheModemsResultLonger) {
    Start();
    Receive("RING\r\nRING\r\n");
    test::Tick(RingSpellTicks + 100);
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, 2);  // the modem is still connecting
    test::Tick(AnsweredSpellTicks - RingSpellTicks - 100);
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, 0);
    EXPECT_EQ(harness::ScreenText(9, 27, 27), "   Waiting for Caller...   ");
}

// The spells in seconds of the BIOS clock (18.2065 ticks a second), not in
// the constants the code counts them with: a constant that moved must fail.
constexpr uint32_t TicksIn(double seconds) { return static_cast<uint32_t>(seconds * 18.2065); }

// The rings that open a spell and two moments around its end, both measured from the last ring.
struct SpellCase {
    std::string name;
    std::string rings;  // received before the silence
    double openAt;      // seconds after the last RING: the spell still open
    double closedAt;    // and ended
};

// Runs on the standard settings, under which one ring leaves the call unanswered and two answer
// it.
class SpellLengthTest : public ModemTest, public ::testing::WithParamInterface<SpellCase> {};

TEST_P(SpellLengthTest, SpellEndsWithinATenthOfASecondOfItsLength) {
    const SpellCase& c = GetParam();
    Start();
    Receive(c.rings);
    // Remembers the count, 1 or 2, so that an open spell means an unchanged count and not merely
    // one above 0.
    const auto rings = FrontEnd.ringCount;
    test::Tick(TicksIn(c.openAt));
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, rings) << "over at " << c.openAt << " s";
    // Adds just the difference, because the first ticks have already passed: 183 - 180 = 3 ticks
    // for the ten second case.
    test::Tick(TicksIn(c.closedAt) - TicksIn(c.openAt));
    harness::Passes(2);
    EXPECT_EQ(FrontEnd.ringCount, 0) << "still on at " << c.closedAt << " s";
}

INSTANTIATE_TEST_SUITE_P(Spells, SpellLengthTest,
                         ::testing::Values(SpellCase{"RingingTenSeconds", "RING\r\n", 9.9, 10.1},
                                           SpellCase{"AnsweredSixtySeconds", "RING\r\nRING\r\n", 59.9, 60.1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
