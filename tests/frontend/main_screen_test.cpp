/*
 * Checks the main window, its counters and clock, the start of the modem driver and the screen
 * saver, cell by cell on a simulated machine. The fixture boots that machine and sets a fixed
 * time; Start then writes the configuration, calls StartUp and makes one MainLoopPass. From there
 * a test moves time on with Tick or SetDateTime, or pushes a key, and must call MainLoopPass again
 * before the effect can be seen. Status files and driver hooks have to be in place before Start,
 * because start-up already uses them.
 */
#include "frontend/main_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/driver.h"
#include "frontend/state.h"
#include "platform/console.h"
#include "tests/support/front_end_harness.h"
#include "tests/support/test_machine.h"
#include "timers/timers.h"
#include "winlib/windows.h"

namespace {

using harness::Lines;

// A run of cells: the characters from a column on, all in one attribute.
struct CellRun {
    // Row and column count from 1, as in CellAt, and a run has to fit on its row.
    int row, col;
    std::string text;
    uint8_t attr;
};

void ExpectCells(const CellRun& run) {
    // Adds the start of the run to each failure message, as many runs are checked from the same
    // loop.
    SCOPED_TRACE("row " + std::to_string(run.row) + " col " + std::to_string(run.col));
    for (std::size_t i = 0; i < run.text.size(); ++i) {
        const test::Cell cell = test::CellAt(run.row, run.col + static_cast<int>(i));
        // The cast matters for the box characters: where char is signed, 0xC9 would be negative
        // and never equal the cell's byte.
        EXPECT_EQ(cell.ch, static_cast<uint8_t>(run.text[i])) << "column " << run.col + i;
        EXPECT_EQ(cell.attr, run.attr) << "column " << run.col + i;
    }
}

std::string Times(int count, const char* piece) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

using Snapshot = std::vector<test::Cell>;
Snapshot TakeSnapshot() {
    Snapshot cells;
    for (int row = 1; row <= 25; ++row) {
        for (int col = 1; col <= 80; ++col) cells.push_back(test::CellAt(row, col));
    }
    return cells;
}
// Walks the length of the first snapshot only; both sides come from TakeSnapshot and so hold 25 *
// 80 = 2000 cells.
bool Same(const Snapshot& a, const Snapshot& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].ch != b[i].ch || a[i].attr != b[i].attr) return false;
    }
    return true;
}

class MainScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        // Hour, minute and second are all below ten, so the expected 09:05:07 also checks the
        // leading zeros.
        test::SetDateTime(2026, 12, 22, 9, 5, 7);
    }
    // The extra text is appended to the standard configuration, so it must consist of whole lines
    // with their line ends.
    void Start(const std::string& extraConfig = "") {
        test::WriteFile("KORVEX.CFG", harness::StandardConfig + extraConfig);
        StartUp();
        MainLoopPass();
    }
};

TEST_F(MainScreenTest, MainWindowLayoutOn80By25) {
    // Three zeros give the counters known values, each shown right-aligned in three columns.
    test::WriteFile("KORVEX.STS", Lines({"0", "0", "0"}));
    Start();
    const uint8_t frame = 0x1F, inside = 0x1E, bright = 0x1F;
    const std::string blanks39(39, ' ');
    // Rows are cut wherever the attribute changes. Row 9, for example, is frame, 9 blanks, 21
    // bright characters, 9 blanks and frame, filling columns 20 to 60.
    const std::vector<CellRun> layout = {
        {7, 20, "\xC9" + Times(12, "\xCD"), frame},
        {7, 33, "[ KORVEX V1.0 ]", inside},
        {7, 48, Times(12, "\xCD") + "\xBB", frame},
        {8, 20, "\xBA", frame},
        {8, 21, blanks39, inside},
        {8, 60, "\xBA", frame},
        {9, 20, "\xBA", frame},
        {9, 21, std::string(9, ' '), inside},
        {9, 30, "Waiting for Caller...", bright},
        {9, 51, std::string(9, ' '), inside},
        {9, 60, "\xBA", frame},
        {10, 21, blanks39, inside},
        {11, 21, "    \xDA\xC4\xC4 BBS \xC4\xC4\xC2\xC4\xC4 FAX \xC4\xC4\xC2\xC4\xC4 EVT \xC4\xC4\xBF    ", inside},
        {12, 21, "    \xB3   ", inside},
        {12, 29, "  0", bright},
        {12, 32, "   \xB3   ", inside},
        {12, 39, "  0", bright},
        {12, 42, "   \xB3   ", inside},
        {12, 49, "  0", bright},
        {12, 52, "   \xB3    ", inside},
        {13, 21, "    \xC0" + Times(9, "\xC4") + "\xC1" + Times(9, "\xC4") + "\xC1" + Times(9, "\xC4") + "\xD9    ",
         inside},
        {14, 20, "\xBA", frame},
        {14, 21, blanks39, inside},
        {14, 60, "\xBA", frame},
        {15, 20, "\xC8\xCD", frame},
        {15, 22, "[ Alt-M > Menu ]", inside},
        {15, 38, Times(9, "\xCD"), frame},
        {15, 47, "[ 09:05:07 ]", inside},
        {15, 59, "\xCD\xBC", frame},
        // The rest of the screen was cleared in the start-up attribute.
        {1, 1, std::string(80, ' '), 0x07},
        {6, 1, std::string(80, ' '), 0x07},
        {20, 1, std::string(80, ' '), 0x07},
    };
    for (const CellRun& run : layout) ExpectCells(run);
}

TEST_F(MainScreenTest, InitialisingIsShownWhileTheInitStringIsSent) {
    std::string statusWhileSending;
    // Starts as true, so the hook must have run for the later check to pass.
    bool logThereWhileSending = true;
    test::OnFossilCall([&](const Registers& in) {
        // Function 0x0B sends one character. Only the first such call is recorded, while the
        // status text is still empty, to catch the screen before any later change.
        if (in.AH() == 0x0B && statusWhileSending.empty()) {
            statusWhileSending = harness::ScreenText(9, 30, 21);
            logThereWhileSending = test::FileThere("KORVEX.LOG");
        }
    });
    Start();
    EXPECT_EQ(statusWhileSending, "Initializing Modem...");
    // The log appears only after sending has begun, and it is there once Start returns.
    EXPECT_FALSE(logThereWhileSending);
    EXPECT_TRUE(test::FileThere("KORVEX.LOG"));
}

TEST_F(MainScreenTest, DriverIsOpenedAndPurgedBeforeTheInitString) {
    Start();
    const std::vector<uint8_t> functions = test::FossilFunctions();
    ASSERT_GE(functions.size(), 8u);
    // 0x04 opens the driver, 0x0A and 0x09 purge input and output, and the five 0x0B calls send
    // the five bytes of ATZ with its line end. Purging after sending could throw the command away.
    EXPECT_EQ(std::vector<uint8_t>(functions.begin(), functions.begin() + 8),
              (std::vector<uint8_t>{0x04, 0x0A, 0x09, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B}));
    EXPECT_EQ(test::FossilCalls()[0].in.dx, 0);
    EXPECT_EQ(test::SentBytes(), "ATZ\r\n");
}

struct CounterCase {
    std::string name;
    std::string status;
    std::vector<CellRun> runs;
};

// Joins the fixture with the parameter, so each set of counters starts on a freshly booted
// machine.
class CounterDisplayTest : public MainScreenTest, public ::testing::WithParamInterface<CounterCase> {};

// The first column of a counter is fixed and longer numbers run on to the right. 32,767 at column
// 49 ends at 54, just before the box edge at 55, while -32,768 is one longer and covers that edge.
TEST_P(CounterDisplayTest, CountersShowWithCommasAndGrowToTheRight) {
    test::WriteFile("KORVEX.STS", GetParam().status);
    Start();
    for (const CellRun& run : GetParam().runs) ExpectCells(run);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CounterDisplayTest,
    ::testing::Values(CounterCase{"Small",
                                  Lines({"5", "42", "999"}),
                                  {{12, 29, "  5", 0x1F}, {12, 39, " 42", 0x1F}, {12, 49, "999", 0x1F}}},
                      CounterCase{"Thousands",
                                  Lines({"1234", "1000", "32767"}),
                                  {{12, 29, "1,234", 0x1F}, {12, 39, "1,000", 0x1F}, {12, 49, "32,767", 0x1F}}},
                      CounterCase{"Negative",
                                  Lines({"-7", "-1234", "-32768"}),
                                  {{12, 29, " -7", 0x1F}, {12, 39, "-1,234", 0x1F}, {12, 49, "-32,768", 0x1F}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(MainScreenTest, ClockIsRedrawnOnEveryPass) {
    Start();
    EXPECT_EQ(harness::ScreenText(15, 47, 12), "[ 09:05:07 ]");
    // Only the clock is changed between the passes, so the new time on screen can come only from
    // the second pass.
    test::SetDateTime(2026, 12, 22, 23, 59, 59);
    MainLoopPass();
    EXPECT_EQ(harness::ScreenText(15, 47, 12), "[ 23:59:59 ]");
}

TEST_F(MainScreenTest, MissingDriverEndsWithItsMessage) {
    test::SetFossilPresent(false);
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    // Fills the screen with x so that the blank third row proves it was cleared before the
    // message.
    test::FillScreen('x', 0x07);
    EXPECT_EQ(harness::RunFrontEnd(), 0);
    EXPECT_EQ(harness::ScreenText(1, 1, 25), "FOSSIL Driver not found! ");
    EXPECT_EQ(harness::ScreenText(2, 1, 23), "Program terminating... ");
    EXPECT_EQ(harness::ScreenText(3, 1, 80), std::string(80, ' '));
    EXPECT_TRUE(test::CursorShown());
    // The one call is the attempt to open the driver; when that fails nothing is sent or purged,
    // and no log is started.
    EXPECT_EQ(test::FossilFunctions(), std::vector<uint8_t>{0x04});
    EXPECT_FALSE(test::FileThere("KORVEX.LOG"));
}

// Boots by itself instead of using the fixture, as it needs 50 rows. Every row is 13 further down
// than on 25 rows: frame 7 to 20, status 9 to 22, counters 12 to 25, bottom 15 to 28.
TEST(MainScreenGeometry, MainWindowIsCentredOnATallerScreen) {
    test::Boot({.rows = 50});
    test::SetDateTime(2026, 12, 22, 9, 5, 7);
    test::WriteFile("KORVEX.CFG", harness::StandardConfig);
    StartUp();
    // 50 rows: halfRows 25, so the window stands on rows 20 to 28.
    EXPECT_EQ(test::CellAt(20, 20).ch, 0xC9);
    EXPECT_EQ(harness::ScreenText(20, 33, 15), "[ KORVEX V1.0 ]");
    EXPECT_EQ(harness::ScreenText(22, 30, 21), "Waiting for Caller...");
    EXPECT_EQ(harness::ScreenText(25, 29, 3), "  0");
    EXPECT_EQ(test::CellAt(28, 60).ch, 0xBC);
}

struct SaverCase {
    std::string name;
    // Kept as text because it is pasted into the ST line of the configuration.
    std::string delay;
    // Wider than 16 bits so that a case can run past 65535 ticks.
    uint32_t ticks;
    bool blanked;
};

class SaverTimingTest : public MainScreenTest, public ::testing::WithParamInterface<SaverCase> {};

TEST_P(SaverTimingTest, ScreenBlanksOnceTheIdleSecondsExceedTheDelay) {
    Start("ST=" + GetParam().delay + "\r\n");
    // A negative delay may have blanked the screen during Start already, which is allowed only for
    // a case without ticks. The others must begin with the main screen showing.
    ASSERT_FALSE(FrontEnd.saverActive && GetParam().ticks > 0);
    test::Tick(GetParam().ticks);
    MainLoopPass();
    EXPECT_EQ(FrontEnd.saverActive, GetParam().blanked);
}

// A second counts as 18 whole ticks, and the result must exceed the delay: 1097 / 18 gives 60, not
// enough for 60, while 1098 / 18 gives 61. At most 65535 / 18 = 3640 can be reached, so a delay of
// 3640 never blanks, even after the counter wraps. Zero turns the saver off, and a negative delay
// is exceeded at 0 ticks.
INSTANTIATE_TEST_SUITE_P(
    Delays, SaverTimingTest,
    ::testing::Values(SaverCase{"SixtyAt60Seconds", "60", 1097, false}, SaverCase{"SixtyAt61Seconds", "60", 1098, true},
                      SaverCase{"OneAt35Ticks", "1", 35, false}, SaverCase{"OneAt36Ticks", "1", 36, true},
                      SaverCase{"LongestAtTheTop", "3640", 65535, false},
                      SaverCase{"LongestAfterTheWrap", "3640", 65536 + 65535, false},
                      SaverCase{"NegativeAtOnce", "-1", 0, true}, SaverCase{"ZeroNever", "0", 65535, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(MainScreenTest, SaverCoversTheScreenWithABlankWindow) {
    Start("ST=1\r\n");
    test::Tick(36);
    MainLoopPass();
    ASSERT_TRUE(FrontEnd.saverActive);
    // Frame of blanks in attribute 0; the shadow cells beyond the right edge
    // fall on the first two cells of the next row.
    ExpectCells({1, 1, std::string(80, ' '), 0x00});
    // Columns 3 to 79 are the interior left over between the two shadow cells and the frame at
    // column 80.
    ExpectCells({9, 3, std::string(77, ' '), 0x07});
    ExpectCells({9, 80, " ", 0x00});
    ExpectCells({25, 3, std::string(78, ' '), 0x00});
    EXPECT_EQ(test::RowText(9), std::string(80, ' '));
    EXPECT_EQ(ConsoleAttr, 0x07);
    // The clock on the frame stands still while the screen is blank.
    test::SetDateTime(2026, 12, 22, 10, 0, 0);
    MainLoopPass();
    EXPECT_EQ(test::RowText(15), std::string(80, ' '));
}

// Where the saver text stands: one copy, screen row and column of its start.
struct Found {
    // The place is that of the last copy found, and means something only when copies is 1; with no
    // copy it stays at 0.
    int copies = 0, row = 0, col = 0;
};
Found FindSaverText() {
    Found found;
    for (int row = 1; row <= 25; ++row) {
        const std::string text = test::RowText(row);
        // Searches on from one past each hit, so a second copy on the same row is counted too.
        for (std::size_t at = text.find("KORVEX > "); at != std::string::npos; at = text.find("KORVEX > ", at + 1)) {
            ++found.copies;
            found.row = row;
            found.col = static_cast<int>(at) + 1;
        }
    }
    return found;
}

// Everything on the screen but the saver text found is blank.
bool BlankBesides(const Found& found) {
    for (int row = 1; row <= 25; ++row) {
        std::string text = test::RowText(row);
        // Blanks out the 17 characters of the text, 9 for the name part and 8 for the time, before
        // comparing the row.
        if (row == found.row) text.replace(static_cast<std::size_t>(found.col - 1), 17, 17, ' ');
        if (text != std::string(80, ' ')) return false;
    }
    return true;
}

TEST_F(MainScreenTest, SaverTextAppearsAfterTenSecondsAndMovesEveryTenSeconds) {
    Start("ST=1\r\n");
    test::Tick(36);
    MainLoopPass();
    ASSERT_TRUE(FrontEnd.saverActive);
    // Ten seconds are 180 ticks at 18 a second, so 179 must still show nothing and the next tick
    // must bring the text.
    test::Tick(179);
    MainLoopPass();
    EXPECT_EQ(FindSaverText().copies, 0);
    test::Tick(1);
    MainLoopPass();
    int minRow = 99, maxRow = 0, minCol = 99, maxCol = 0;
    // With 60 columns and 23 rows to choose from, 600 moves give about ten visits for each column,
    // enough to expect both extremes to turn up.
    for (int move = 0; move < 600; ++move) {
        const Found found = FindSaverText();
        ASSERT_EQ(found.copies, 1);
        // The time in the text stays the same through all moves because Tick advances the timers
        // but not the clock set in SetUp.
        ASSERT_EQ(test::RowText(found.row, found.col, 17), "KORVEX > 09:05:07");
        // The stored place is relative to the saver window, whose frame takes up the first row and
        // column, hence the 1 added for the screen.
        ASSERT_EQ(found.col, FrontEnd.saverColumn + 1);
        ASSERT_EQ(found.row, FrontEnd.saverRow + 1);
        // The previous text was erased in full.
        ASSERT_TRUE(BlankBesides(found)) << "move " << move;
        minRow = std::min(minRow, found.row);
        maxRow = std::max(maxRow, found.row);
        minCol = std::min(minCol, found.col);
        maxCol = std::max(maxCol, found.col);
        // The move restarted the ten seconds.
        test::Tick(179);
        MainLoopPass();
        // After 179 more ticks the stored place must still be the one found above; the single tick
        // that follows makes the move.
        ASSERT_EQ(found.col, FrontEnd.saverColumn + 1);
        ASSERT_EQ(found.row, FrontEnd.saverRow + 1);
        test::Tick(1);
        MainLoopPass();
    }
    // Column 1 + 0..59 and row 1 + 0..22 of the saver's interior.
    EXPECT_EQ(minRow, 2);
    EXPECT_EQ(maxRow, 24);
    EXPECT_EQ(minCol, 2);
    EXPECT_EQ(maxCol, 61);
}

TEST_F(MainScreenTest, KeyBringsTheMainScreenBackAsItWas) {
    Start("ST=1\r\n");
    const Snapshot before = TakeSnapshot();
    test::Tick(36);
    MainLoopPass();
    // Lets the saver text appear first, so that the restored screen is compared after both the
    // blanking and the text have drawn over it.
    test::Tick(180);
    MainLoopPass();
    ASSERT_TRUE(FrontEnd.saverActive);
    ASSERT_FALSE(Same(before, TakeSnapshot()));
    test::PushKey('a');
    MainLoopPass();
    EXPECT_FALSE(FrontEnd.saverActive);
    EXPECT_TRUE(Same(before, TakeSnapshot()));
    // The key also restarts the idle count; otherwise the old ticks would blank the screen again
    // at once.
    EXPECT_EQ(TimerTicks(IDLE_TIMER), 0);
}

TEST_F(MainScreenTest, NegativeDelayBlanksAgainRightAfterAKey) {
    Start("ST=-5\r\n");
    ASSERT_TRUE(FrontEnd.saverActive);
    test::PushKey(13);
    MainLoopPass();
    EXPECT_TRUE(FrontEnd.saverActive);
    // Two windows are the main one and the saver. A third would mean the key had left the old
    // saver window open under the new one.
    EXPECT_EQ(WindowDepth, 2);
}

TEST_F(MainScreenTest, SaverPlacesAreKeptFromOneBlankPeriodToTheNext) {
    Start("ST=1\r\n");
    test::Tick(36);
    MainLoopPass();
    test::Tick(180);
    MainLoopPass();
    const uint8_t column = FrontEnd.saverColumn;
    const uint8_t row = FrontEnd.saverRow;
    // Makes sure a place was really chosen, as the comparison after the key would also hold for
    // values that were never set.
    ASSERT_NE(column, 0);
    test::PushKey('a');
    MainLoopPass();
    EXPECT_EQ(FrontEnd.saverColumn, column);
    EXPECT_EQ(FrontEnd.saverRow, row);
}

}  // namespace
