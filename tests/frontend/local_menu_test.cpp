/*
 * Drives the front end with scripted keys and modem bytes and checks what the local menu leaves on
 * the screen, on the modem line, in the log and in the exit code. After the first test, which
 * inspects the menu record directly, each test follows one path: harness::Script pairs numbered
 * steps with actions, RunFrontEnd runs to the end, and the expectations follow. A step copies what
 * shows only while a menu, viewer or prompt is open into locals, because that screen is gone when
 * RunFrontEnd returns. Each script must therefore finish with something that ends the run: Alt-X,
 * Terminate, Local Logon or a CONNECT line.
 */
#include "frontend/local_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/state.h"
#include "platform/dos.h"
#include "tests/support/front_end_harness.h"
#include "tests/support/test_machine.h"
#include "winlib/windows.h"

namespace {

using harness::Lines;

// The two Alt keys are PC scan codes and go in through PushExtended; Esc is a plain character and
// goes in through PushKey. Mixing the two calls up would send a different key.
constexpr uint8_t AltM = 0x32;
constexpr uint8_t AltX = 0x2D;
constexpr uint8_t Esc = 27;

// Both texts are padded to 43 characters, the width read back from column 19 to 61, so either one
// overwrites the other with nothing left over.
const std::string MenuStatus = "          Esc to Return to KORVEX          ";
const std::string ViewerStatus = "          Esc to Return to Menu            ";

// Adds nothing to the harness fixture; it gives these tests a suite name of their own and a base
// for the parameterised suite below.
class LocalMenuTest : public harness::FrontEndTest {};

// Row of the bar: the interior row painted black on green.
int BarRow() {
    // Item n stands on row 8 + n, so rows 9 to 12 cover the four items.
    for (int row = 9; row <= 12; ++row) {
        // Column 40 lies within the 17 characters of item text, columns 32 to 48, so one cell is
        // enough to tell whether the bar is on that row.
        if (test::CellAt(row, 40).attr == 0x20) return row;
    }
    // Zero is no screen row, so a menu without a bar fails every comparison with an expected row.
    return 0;
}

TEST(LocalMenuSetUp, MenuRecordHoldsTheFourItems) {
    SetUpLocalMenu();
    const MenuRecord& menu = FrontEnd.localMenu;
    // Items count from 1, and the shorter texts are blank-padded to the 17 characters of the
    // longest. The padding is part of what is compared here and in the screen checks on row 12.
    EXPECT_EQ(menu.Items[1], "View Activity Log");
    EXPECT_EQ(menu.Items[2], "Local Logon      ");
    EXPECT_EQ(menu.Items[3], "Drop to DOS      ");
    EXPECT_EQ(menu.Items[4], "Terminate KORVEX ");
    // The slot after the last item must be empty, in step with ItemCount 4 and the four digits of
    // Enabled.
    EXPECT_TRUE(menu.Items[5].Empty());
    EXPECT_EQ(menu.Enabled, "1111");
    EXPECT_EQ(menu.ItemCount, 4);
    EXPECT_EQ(menu.Width, 21);
    EXPECT_EQ(menu.BarAttr, 0x20);
    EXPECT_EQ(menu.HotKeyAttr, 0x74);
    EXPECT_EQ(menu.DisabledAttr, 0x70);
    EXPECT_EQ(menu.BarStyle, 1);
    EXPECT_TRUE(menu.HotKeys);
}

// Follows the modem traffic through the menu: ATM0 has gone out by the time the menu stands open,
// a second ATZ belongs to leaving it with Esc, and ATH0 belongs to ending the program with Alt-X.
TEST_F(LocalMenuTest, EscClosesTheMenuSendsTheInitStringAndErasesTheStatusLine) {
    std::string sentInMenu, row9, row12, status;
    // The starting values match none of the expected ones, so a step that did not run shows up as
    // a failure.
    int statusAttr = -1, frameAttr = -1, bar = 0;
    uint8_t corner = 0;
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2,
                      [&] {
                          sentInMenu = test::SentBytes();
                          corner = test::CellAt(8, 30).ch;
                          frameAttr = test::CellAt(8, 30).attr;
                          row9 = harness::ScreenText(9, 32, 17);
                          row12 = harness::ScreenText(12, 32, 17);
                          status = harness::ScreenText(25, 19, 43);
                          statusAttr = harness::RunAttr(25, 19, 43);
                          bar = BarRow();
                          test::PushKey(Esc);
                      }},
                     {3, [] { test::PushExtended(AltX); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(sentInMenu, "ATZ\r\nATM0\r\n");
    EXPECT_EQ(corner, 0xC9);
    EXPECT_EQ(frameAttr, 0x70);
    EXPECT_EQ(row9, "View Activity Log");
    EXPECT_EQ(row12, "Terminate KORVEX ");
    EXPECT_EQ(status, MenuStatus);
    EXPECT_EQ(statusAttr, 0x70);
    EXPECT_EQ(bar, 9);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\nATM0\r\nATZ\r\nATH0\r\n");
    // Erased means blanks in attribute 0x00, so the text and its grey background must both be
    // gone.
    EXPECT_EQ(harness::ScreenText(25, 19, 43), std::string(43, ' '));
    EXPECT_EQ(harness::RunAttr(25, 19, 43), 0x00);
}

TEST_F(LocalMenuTest, MainScreenIsBackAfterEsc) {
    std::string row9AfterMenu;
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2, [] { test::PushKey(Esc); }},
                     {3, [&row9AfterMenu] {
                          // Reads the whole interior of the main window, columns 21 to 59, which
                          // includes the cells the menu had covered.
                          row9AfterMenu = harness::ScreenText(9, 21, 39);
                          test::PushExtended(AltX);
                      }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(row9AfterMenu, "         Waiting for Caller...         ");
}

// A hot key acts without Enter, and the script has no Alt-X, so the run can end only through the
// menu. The bytes sent are the same as for Esc followed by Alt-X.
TEST_F(LocalMenuTest, HotKeyTTerminatesAtOnceAfterTheInitString) {
    harness::Script({{1, [] { test::PushExtended(AltM); }}, {2, [] { test::PushKey('t'); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\nATM0\r\nATZ\r\nATH0\r\n");
    const std::vector<uint8_t> functions = test::FossilFunctions();
    // The last two driver calls must come in this order: 0x06 sets the DTR line and 0x05 releases
    // the driver, after which the port should no longer be driven.
    EXPECT_EQ(std::vector<uint8_t>(functions.end() - 2, functions.end()), (std::vector<uint8_t>{0x06, 0x05}));
    EXPECT_EQ(harness::ScreenText(1, 1, 31), "Thanks for using KORVEX V1.0...");
}

TEST_F(LocalMenuTest, EnterOnTerminateTerminates) {
    harness::Script({{1, [] { test::PushExtended(AltM); }}, {2, [] {
                                                                 // End moves the bar from the first item to the last,
                                                                 // so Enter picks Terminate without its hot key.
                                                                 test::PushExtended(0x4F);  // End
                                                                 test::PushKey(13);
                                                             }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\nATM0\r\nATZ\r\nATH0\r\n");
}

// Local Logon ends the run with 10 and adds neither the second ATZ nor the ATH0 that Terminate
// sends. The main window stays up, the cursor is shown again and the status file is written.
TEST_F(LocalMenuTest, HotKeyLLogsOnLeavingTheMainWindowOnScreen) {
    harness::Script({{1, [] { test::PushExtended(AltM); }}, {2, [] { test::PushKey('L'); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 10);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\nATM0\r\n");
    EXPECT_EQ(harness::ScreenText(7, 33, 15), "[ KORVEX V1.0 ]");
    EXPECT_EQ(harness::ScreenText(9, 30, 21), "Waiting for Caller...");
    EXPECT_EQ(test::CellAt(8, 30).attr, 0x1E);  // the menu's frame is gone
    EXPECT_TRUE(test::CursorShown());
    EXPECT_TRUE(test::FileThere("KORVEX.STS"));
}

// The 12 characters of CONNECT 2400 are queued without their carriage return, and steps 1 to 12
// leave one step for each. Step 13 then delivers Alt-M and the carriage return together, so the
// call is completed around the opening of the menu. The result is 20 rather than 0, and no ATH0
// follows that would drop the caller.
TEST_F(LocalMenuTest, TerminateInTheMenuStillHandsOffACallCompletedOnThatPass) {
    harness::Script({{1, [] { test::QueueModemBytes("CONNECT 2400"); }},
                     {13,
                      [] {
                          test::PushExtended(AltM);
                          test::QueueModemBytes("\r");
                      }},
                     {14, [] { test::PushKey('T'); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\nATM0\r\nATZ\r\n");
}

TEST_F(LocalMenuTest, ModemCharactersWaitWhileTheMenuIsOpen) {
    // Starts as a text that is neither empty nor a modem reply, so the check for an empty line
    // proves that step 50 really looked.
    std::string lineInMenu = "unset";
    harness::Script({{1,
                      [] {
                          test::PushExtended(AltM);
                          test::QueueModemBytes("RING\r");
                      }},
                     {50,
                      [&lineInMenu] {
                          lineInMenu = FrontEnd.modemLine.Str();
                          test::PushKey(Esc);
                      }},
                     {60, [] { test::PushExtended(AltX); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(lineInMenu, "");
    EXPECT_EQ(FrontEnd.ringCount, 0);  // counted, then cleared by the save
}

// The log has to be closed while the viewer shows it and open again afterwards, or the call line
// could not be added. The existing log also keeps its two lines and gains no heading.
TEST_F(LocalMenuTest, ViewerShowsTheLogWithItsOwnStatusLine) {
    test::WriteFile("KORVEX.LOG", Lines({"first line", "second line"}));
    std::string title, line1, line2, status, statusBack;
    std::vector<test::Cell> corners;
    int barAttr = -1, lineAttr = -1;
    // Starts as true, the opposite of what is expected, so the step has to run for the test to
    // pass.
    bool logOpenInViewer = true;
    harness::Script(
        {{1, [] { test::PushExtended(AltM); }},
         {2, [] { test::PushKey('v'); }},
         {3,
          [&] {
              title = harness::ScreenText(5, 10, 16);
              line1 = harness::ScreenText(6, 10, 10);
              line2 = harness::ScreenText(7, 10, 11);
              // Taken in the order top left, top right, bottom left, bottom right, which
              // cornerChars repeats.
              corners = {test::CellAt(5, 8), test::CellAt(5, 71), test::CellAt(21, 8), test::CellAt(21, 71)};
              barAttr = harness::RunAttr(6, 10, 60);
              lineAttr = harness::RunAttr(7, 10, 60);
              status = harness::ScreenText(25, 19, 43);
              logOpenInViewer = TextIsOpen(FrontEnd.logFile);
              test::PushKey(Esc);
          }},
         {4,
          [&] {
              statusBack = harness::ScreenText(25, 19, 43);
              test::PushKey(Esc);
          }},
         {5, [] { test::QueueModemBytes("CONNECT 2400\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(title, "[ ACTIVITY LOG ]");
    // Rows 5 to 21 and columns 8 to 71, double frame bright white on blue.
    const std::vector<uint8_t> cornerChars = {0xC9, 0xBB, 0xC8, 0xBC};
    // Stops here if the step never filled the vector, since the loop would otherwise check nothing
    // and pass.
    ASSERT_EQ(corners.size(), 4u);
    for (std::size_t i = 0; i < corners.size(); ++i) {
        EXPECT_EQ(corners[i].ch, cornerChars[i]) << "corner " << i;
        EXPECT_EQ(corners[i].attr, 0x1F) << "corner " << i;
    }
    // The viewer's bar rests on the first line, across all 60 text columns; the next line keeps
    // the plain yellow on blue.
    EXPECT_EQ(barAttr, 0x70);
    EXPECT_EQ(lineAttr, 0x1E);
    EXPECT_EQ(line1, "first line");
    EXPECT_EQ(line2, "second line");
    EXPECT_EQ(status, ViewerStatus);
    EXPECT_FALSE(logOpenInViewer);
    EXPECT_EQ(statusBack, MenuStatus);
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"),
              Lines({"first line", "second line", "12-22-26 12:00:00 Incoming BBS Call! CONNECT 2400"}));
}

// No log exists beforehand, so the front end starts one, and the second view must show its first
// line, a rule of equals signs.
TEST_F(LocalMenuTest, ViewingTwiceReopensTheLogInBetween) {
    std::string secondView;
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2, [] { test::PushKey('v'); }},
                     {3, [] { test::PushKey(Esc); }},
                     {4, [] { test::PushKey('v'); }},
                     {5,
                      [&secondView] {
                          secondView = harness::ScreenText(6, 10, 60);
                          test::PushKey(Esc);
                      }},
                     {6, [] { test::PushKey(Esc); }},
                     {7, [] { test::QueueModemBytes("CONNECT 9600\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(secondView, std::string(60, '='));
    const std::string log = test::ReadFile("KORVEX.LOG");
    // The call line is 51 characters long: 17 for date and time, a space, 18 for the message, a
    // space, 12 for the modem text and 2 for the line end.
    EXPECT_EQ(log.substr(log.size() - 51), "12-22-26 12:00:00 Incoming BBS Call! CONNECT 9600\r\n");
    // The first and last places of the heading coincide, so reopening the log did not write it a
    // second time.
    EXPECT_EQ(log.find("LOG STARTED"), log.rfind("LOG STARTED"));
}

TEST_F(LocalMenuTest, LogRemovedWhileTheMenuWasOpenIsStartedAfresh) {
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2, [] { test::PushKey('v'); }},
                     {3,
                      [] {
                          // Erased while the viewer is up, the time at which the front end has the
                          // log closed. Closing the viewer then finds no file to append to, and a
                          // new one has to be created for the call line.
                          EraseFile("KORVEX.LOG");
                          test::PushKey(Esc);
                      }},
                     {4, [] { test::PushKey(Esc); }},
                     {5, [] { test::QueueModemBytes("CONNECT 9600\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    const std::string log = test::ReadFile("KORVEX.LOG");
    EXPECT_EQ(log.substr(log.size() - 51), "12-22-26 12:00:00 Incoming BBS Call! CONNECT 9600\r\n");
}

TEST_F(LocalMenuTest, DosPromptRunsWithTheCursorShownAndReturnsToTheMenu) {
    // Each flag starts as the opposite of its expected value, so a skipped step cannot pass
    // unnoticed.
    bool cursorInShell = false, cursorAfterShell = true;
    std::string prompt;
    int barAfterShell = 0;
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2, [] { test::PushKey('d'); }},
                     {3,
                      [&] {
                          cursorInShell = test::CursorShown();
                          prompt = harness::ScreenText(1, 1, 30);
                          test::PushText("exit\r");
                      }},
                     {4,
                      [&] {
                          barAfterShell = BarRow();
                          cursorAfterShell = test::CursorShown();
                          test::PushKey(Esc);
                      }},
                     {5, [] { test::PushExtended(AltM); }},
                     {6,
                      [&] {
                          // The menu opens again on the item of the last hot key.
                          barAfterShell = barAfterShell * 100 + BarRow();
                          test::PushKey(Esc);
                      }},
                     {7, [] { test::PushExtended(AltX); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_TRUE(cursorInShell);
    EXPECT_FALSE(cursorAfterShell);
    EXPECT_EQ(prompt, "Type EXIT to return to KORVEX ");
    // Packs two readings into one number: the bar on row 11, the third item, after the prompt, and
    // again on row 11 in the reopened menu, giving 11 * 100 + 11.
    EXPECT_EQ(barAfterShell, 1111);
    // Typing exit at the prompt must return to the menu without any program having been run.
    EXPECT_TRUE(test::ExecCalls().empty());
}

struct LogChangeCase {
    std::string name;
    // A plain function pointer, so the lambdas passed in must not capture anything.
    void (*change)();    // what a command at the prompt does to the log
    std::string before;  // the log afterwards, up to the call line
};

class LogChangedAtThePrompt : public LocalMenuTest, public ::testing::WithParamInterface<LogChangeCase> {};

// Changes the log behind the front end's back while the prompt is open. A position or handle kept
// from before would put the call line in the wrong place or the wrong file, so the whole file is
// compared, not just its end.
TEST_P(LogChangedAtThePrompt, NextCallLineFollowsTheLogAsItWasLeft) {
    test::WriteFile("KORVEX.LOG", Lines({"old line", "old line"}));
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2, [] { test::PushKey('d'); }},
                     {3,
                      [] {
                          GetParam().change();
                          test::PushText("exit\r");
                      }},
                     {4, [] { test::PushKey(Esc); }},
                     {5, [] { test::QueueModemBytes("CONNECT 9600\r"); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 20);
    EXPECT_EQ(test::ReadFile("KORVEX.LOG"),
              GetParam().before + Lines({"12-22-26 12:00:00 Incoming BBS Call! CONNECT 9600"}));
}

// Cleared expects the call line alone: a log that exists but is empty gets no heading. Replaced
// expects the new file's line followed by the call line, with nothing of the old log.
INSTANTIATE_TEST_SUITE_P(Changes, LogChangedAtThePrompt,
                         ::testing::Values(LogChangeCase{"Cleared", [] { test::WriteFile("KORVEX.LOG", ""); }, ""},
                                           // An editor that writes a new file in place of the old.
                                           LogChangeCase{"Replaced",
                                                         [] {
                                                             test::WriteFile("KORVEX.NEW", Lines({"kept"}));
                                                             RenameFile("KORVEX.NEW", "KORVEX.LOG");
                                                         },
                                                         Lines({"kept"})}),
                         [](const auto& info) { return info.param.name; });

// Moving the bar with the arrows is forgotten on Esc, unlike the choice made by hot key in the
// prompt test. Two Downs lead from row 9 to row 11, yet the next menu starts on row 9.
TEST_F(LocalMenuTest, SecondMenuAfterEscOpensOnTheFirstItem) {
    int firstBar = 0, secondBar = 0;
    harness::Script({{1, [] { test::PushExtended(AltM); }},
                     {2,
                      [] {
                          test::PushExtended(0x50);  // Down
                          test::PushExtended(0x50);
                      }},
                     {3,
                      [&firstBar] {
                          firstBar = BarRow();
                          test::PushKey(Esc);
                      }},
                     {4, [] { test::PushExtended(AltM); }},
                     {5,
                      [&secondBar] {
                          secondBar = BarRow();
                          test::PushKey(Esc);
                      }},
                     {6, [] { test::PushExtended(AltX); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(firstBar, 11);
    EXPECT_EQ(secondBar, 9);
}

// One Alt-M does both jobs: the key that wakes the screen is not swallowed but opens the menu as
// well.
TEST_F(LocalMenuTest, AltMOnTheBlankScreenWakesItAndOpensTheMenu) {
    test::WriteFile("KORVEX.CFG", harness::StandardConfig + "ST=1\r\n");
    bool blankBeforeKey = false;
    std::string itemRow;
    // With a delay of 1 second, 36 ticks count as 2 seconds and blank the screen; step 3 then
    // confirms that before the key is pressed.
    harness::Script({{1, [] { test::Tick(36); }},
                     {3,
                      [&blankBeforeKey] {
                          blankBeforeKey = FrontEnd.saverActive;
                          test::PushExtended(AltM);
                      }},
                     {4,
                      [&itemRow] {
                          itemRow = harness::ScreenText(9, 32, 17);
                          test::PushKey(Esc);
                      }},
                     {5, [] { test::PushExtended(AltX); }}});
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_TRUE(blankBeforeKey);
    EXPECT_EQ(itemRow, "View Activity Log");
}

}  // namespace
