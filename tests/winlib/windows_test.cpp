// The window stack: opening and closing restore the screen and hand the
// console window, attribute and cursor along; titles, texts, scrolling and
// the fatal error line.

#include <gtest/gtest.h>

#include <vector>

#include "platform/console.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "winlib/frames.h"
#include "winlib/input.h"
#include "winlib/menu.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

// Copies characters and attributes of the whole video memory, so a comparison also notices changes
// outside the window under test.
std::vector<uint8_t> AllVideo() {
    const uint8_t* video = VideoMemory(VideoSegment);
    return {video, video + VideoMemorySize};
}

// The bytes repeat every 256 positions, and i / 512 shifts them by one in each further block of
// 512: byte 0 is 0 and byte 512 is 1. A restore that lands in the wrong place therefore shows up,
// which a blank screen would hide.
void PatternVideo() {
    uint8_t* video = VideoMemory(VideoSegment);
    for (uint32_t i = 0; i < VideoMemorySize; ++i) video[i] = static_cast<uint8_t>((i * 13 + i / 512) & 0xFF);
}

// Window corners are screen positions counted from 0, while the cursor counts from 1 inside that
// window. The whole 80 by 25 screen with the cursor at its top left is 0,0-79,24 and 1,1.
struct ConsoleState {
    uint8_t x1, y1, x2, y2, attr, cursorX, cursorY;
    friend bool operator==(const ConsoleState&, const ConsoleState&) = default;
};

// Lets a failed comparison print readable values; without the int casts the uint8_t fields would
// come out as characters.
std::ostream& operator<<(std::ostream& out, const ConsoleState& s) {
    return out << "window " << int(s.x1) << "," << int(s.y1) << "-" << int(s.x2) << "," << int(s.y2) << " attr "
               << int(s.attr) << " cursor " << int(s.cursorX) << "," << int(s.cursorY);
}

ConsoleState Console() {
    return {ConsoleWindow.x1, ConsoleWindow.y1, ConsoleWindow.x2, ConsoleWindow.y2,
            ConsoleAttr,      ConsoleCursorX(), ConsoleCursorY()};
}

class WindowsTest : public ::testing::Test {
protected:
    // Boot has to come first, because InitWindowLibrary takes the root window's size and attribute
    // from the console it finds.
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
    }

    // Runs an operation that must end the program; answers the exit code.
    template <typename Operation>
    int ExitCodeOf(Operation operation) {
        // The test machine reports the end of the program as an exception, so the test goes on
        // afterwards and can inspect the screen the program left behind.
        try {
            operation();
        } catch (const test::ProcessEnded& ended) {
            return ended.code;
        }
        // Reached when the operation returns normally. The -1 differs from the exit code 0 that
        // the callers expect.
        ADD_FAILURE() << "the program did not end";
        return -1;
    }
};

TEST_F(WindowsTest, InitWindowLibraryStartsWithTheRootWindowAndItsSettings) {
    ASSERT_NE(TopWindow, nullptr);
    EXPECT_EQ(TopWindow->previous, nullptr);
    EXPECT_EQ(TopWindow->row, 1);
    EXPECT_EQ(TopWindow->col, 1);
    EXPECT_EQ(TopWindow->height, 25);
    EXPECT_EQ(TopWindow->width, 80);
    EXPECT_EQ(TopWindow->attr, 0x07);
    EXPECT_EQ(ScreenRows, 25);
    EXPECT_EQ(ScreenCols, 80);
    // The depth counts windows opened over the root, so the root alone is depth 0.
    EXPECT_EQ(WindowDepth, 0);
    EXPECT_EQ(StartAttr, 0x07);
    EXPECT_EQ(ShadowType, 0);
    EXPECT_EQ(ShadowAttr, 0);
    EXPECT_FALSE(ExplodeWindows);
    EXPECT_EQ(ExplodeDelay, 500);
    EXPECT_FALSE(MenuActive);
    EXPECT_FALSE(MenuArrowExit);
    EXPECT_EQ(MenuExitDirection, 0);
    EXPECT_FALSE(MousePresent);
    EXPECT_EQ(MouseSensitivity, 8);
    EXPECT_EQ(ClickDelay, 300);
    EXPECT_FALSE(ShowClock);
    EXPECT_FALSE(ShowMemory);
    EXPECT_TRUE(ConsoleDirectWrites);
    EXPECT_FALSE(SnowCheck);
    EXPECT_EQ(VideoSegment, 0xB800);
}

TEST(WindowLibraryStartTest, ScreenSizeComesFromTheConsoleWindow) {
    test::BootOptions options;
    options.rows = 50;
    options.columns = 132;
    test::Boot(options);
    // Set before the start, so that the last check proves InitWindowLibrary itself clears it.
    SnowCheck = true;
    ConsoleAttr = 0x1F;
    InitWindowLibrary();
    EXPECT_EQ(ScreenRows, 50);
    EXPECT_EQ(ScreenCols, 132);
    EXPECT_EQ(StartAttr, 0x1F);
    EXPECT_EQ(TopWindow->attr, 0x1F);
    EXPECT_FALSE(SnowCheck);
}

TEST_F(WindowsTest, OpenWindowDrawsItAndNarrowsTheConsoleToItsInterior) {
    MoveConsoleCursor(5, 3);
    OpenWindow(7, 20, 9, 41, MakeAttr(14, 1), MakeAttr(15, 1), 2);
    EXPECT_EQ(WindowDepth, 1);
    // The frame covers rows 7 to 15 and columns 20 to 60. Its interior is rows 8 to 14 and columns
    // 21 to 59, which counted from 0 gives 20,7-58,13.
    EXPECT_EQ(Console(), (ConsoleState{20, 7, 58, 13, 0x1E, 1, 1}));
    // The outer cursor is kept in the record of the window below, from where closing can put it
    // back.
    EXPECT_EQ(TopWindow->previous->cursorX, 5);
    EXPECT_EQ(TopWindow->previous->cursorY, 3);
    EXPECT_EQ(test::CellAt(7, 20).ch, 0xC9);
    EXPECT_EQ(test::CellAt(7, 20).attr, 0x1F);
    // The last corner is at row 7 + 9 - 1 = 15 and column 20 + 41 - 1 = 60.
    EXPECT_EQ(test::CellAt(15, 60).ch, 0xBC);
    EXPECT_EQ(test::CellAt(8, 21).attr, 0x1E);

    // Console output lands inside the frame.
    ConsoleWrite("hi");
    EXPECT_EQ(test::RowText(8, 21, 2), "hi");
    EXPECT_EQ(test::CellAt(8, 21).attr, 0x1E);
}

TEST_F(WindowsTest, CloseWindowRestoresTheScreenAndTheConsoleBelow) {
    PatternVideo();
    MoveConsoleCursor(5, 3);
    const ConsoleState before = Console();
    const std::vector<uint8_t> screen = AllVideo();
    // With a shadow set, more cells than the frame itself may change, and closing has to give
    // those back too.
    ShadowType = 2;
    ShadowAttr = MakeAttr(8, 0);
    OpenWindow(7, 20, 9, 41, MakeAttr(14, 1), MakeAttr(15, 1), 2);
    ConsoleWrite("some text");
    CloseWindow();
    EXPECT_EQ(AllVideo(), screen);
    EXPECT_EQ(Console(), before);
    EXPECT_EQ(WindowDepth, 0);
    EXPECT_EQ(TopWindow->previous, nullptr);
}

TEST_F(WindowsTest, NestedWindowsCloseBackToEachOther) {
    // Compared again at the end, to show that closing both windows returns their records and saved
    // blocks to the heap.
    const int32_t freeAtStart = MaxAvail();
    OpenWindow(3, 5, 10, 30, 0x1E, 0x1F, 1);
    ConsoleWrite("abc");
    const ConsoleState first = Console();
    const std::vector<uint8_t> firstScreen = AllVideo();
    OpenWindow(6, 10, 8, 40, 0x2E, 0x2F, 2);
    EXPECT_EQ(WindowDepth, 2);
    // Interior of the second window counted from 0: columns 10 to 10 + 40 - 3 = 47, rows 6 to 6 +
    // 8 - 3 = 11.
    EXPECT_EQ(Console(), (ConsoleState{10, 6, 47, 11, 0x2E, 1, 1}));
    CloseWindow();
    EXPECT_EQ(Console(), first);
    EXPECT_EQ(AllVideo(), firstScreen);
    CloseWindow();
    EXPECT_EQ(Console(), (ConsoleState{0, 0, 79, 24, 0x07, 1, 1}));
    EXPECT_EQ(MaxAvail(), freeAtStart);
}

TEST_F(WindowsTest, CloseWithOnlyTheRootChangesNothing) {
    PatternVideo();
    MoveConsoleCursor(7, 9);
    // Differs from the 0x07 in the root record, so a CloseWindow that reloaded the root's settings
    // would be noticed.
    ConsoleAttr = 0x4E;
    const ConsoleState before = Console();
    const std::vector<uint8_t> screen = AllVideo();
    CloseWindow();
    EXPECT_EQ(Console(), before);
    EXPECT_EQ(AllVideo(), screen);
    EXPECT_EQ(WindowDepth, 0);
}

struct RoundTripCase {
    const char* name;
    int16_t row, col, height, width;
};

// The cases put the frame or the cells around it at or over an edge: row 20 with height 10 reaches
// row 29, and column 75 with width 10 reaches column 84. A cell beyond the right edge must not
// spill into the next row when the block is saved or put back.
TEST_F(WindowsTest, WindowsAtTheScreenEdgesGiveBackEveryCell) {
    const std::vector<RoundTripCase> cases = {
        {"whole screen", 1, 1, 25, 80},        {"left edge", 4, 1, 5, 10},  {"second column", 4, 2, 5, 10},
        {"right edge", 4, 71, 5, 10},          {"last row", 20, 10, 6, 20}, {"below the last row", 20, 10, 10, 20},
        {"past the right edge", 4, 75, 5, 10},
    };
    ShadowType = 2;
    ShadowAttr = MakeAttr(8, 0);
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        PatternVideo();
        const std::vector<uint8_t> screen = AllVideo();
        OpenWindow(c.row, c.col, c.height, c.width, 0x1E, 0x1F, 2);
        // Without this check an OpenWindow that drew nothing would pass the round trip.
        EXPECT_NE(AllVideo(), screen);
        CloseWindow();
        EXPECT_EQ(AllVideo(), screen);
    }
}

TEST_F(WindowsTest, WindowReachingBelowTheScreenLeavesTheConsoleWindowAsItWas) {
    OpenWindow(3, 5, 10, 30, 0x1E, 0x1F, 1);
    OpenWindow(20, 10, 10, 20, 0x2E, 0x2F, 1);
    EXPECT_EQ(test::CellAt(20, 10).ch, 0xDA);
    EXPECT_EQ(WindowDepth, 2);
    // The second interior would end at row 28, below the last row 25, so the console window stays
    // that of the first: columns 5 to 32 and rows 3 to 10, counted from 0. The attribute still
    // changes to the new window's 0x2E.
    EXPECT_EQ(Console(), (ConsoleState{5, 3, 32, 10, 0x2E, 1, 1}));
}

TEST_F(WindowsTest, TitlesGoToSixPlacesOnTheFrame) {
    struct Case {
        int16_t position;
        int row, col;
    };
    // The frame spans columns 20 to 60. A left title starts at 20 + 2 = 22, a centred one at 20 +
    // 41 / 2 - 15 / 2 = 33 with both halves rounded down, and a right one at 44 so that its 15
    // characters end at 58.
    const std::vector<Case> cases = {
        {1, 7, 22}, {2, 7, 33}, {3, 7, 44}, {4, 15, 22}, {5, 15, 33}, {6, 15, 44},
    };
    const String255 title = "[ MAIN WINDOW ]";  // 15 characters
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        OpenWindow(7, 20, 9, 41, 0x1E, 0x1F, 2);
        WindowTitle(c.position, 0x4F, title);
        EXPECT_EQ(test::RowText(c.row, c.col, 15), title.Str());
        EXPECT_EQ(test::CellAt(c.row, c.col).attr, 0x4F);
        // The cells on both sides must keep the frame's attribute, so the title's colour covers
        // exactly its text.
        EXPECT_NE(test::CellAt(c.row, c.col - 1).attr, 0x4F);
        EXPECT_NE(test::CellAt(c.row, c.col + 15).attr, 0x4F);
        CloseWindow();
    }
}

TEST_F(WindowsTest, RightTitleLeavesOneFrameCellBeforeTheCorner) {
    OpenWindow(7, 20, 9, 41, 0x1E, 0x1F, 2);
    WindowTitle(3, 0x4F, "[ MAIN WINDOW ]");
    EXPECT_EQ(test::CellAt(7, 58).ch, ']');
    EXPECT_EQ(test::CellAt(7, 59).ch, 0xCD);
    EXPECT_EQ(test::CellAt(7, 60).ch, 0xBB);
}

TEST_F(WindowsTest, TitlePositionsOutsideOneToSixDrawNothing) {
    OpenWindow(7, 20, 9, 41, 0x1E, 0x1F, 2);
    const std::vector<uint8_t> screen = AllVideo();
    WindowTitle(0, 0x4F, "title");
    WindowTitle(7, 0x4F, "title");
    EXPECT_EQ(AllVideo(), screen);
}

TEST_F(WindowsTest, TextPlacementCountsFromTheFrameCorner) {
    OpenWindow(7, 20, 9, 41, 0x1E, 0x1F, 2);
    // Moved away from 1,1, where opening leaves the cursor, so the checks at the end can tell an
    // untouched cursor from a reset one.
    MoveConsoleCursor(3, 2);
    // Offset 0 would be the frame itself: with the corner at 7,20, row 1 and column 1 give 8,21,
    // the first interior cell. The forms without an attribute argument use the window's own, 0x1E.
    WindowWrite(1, 1, "first");
    EXPECT_EQ(test::RowText(8, 21, 5), "first");
    EXPECT_EQ(test::CellAt(8, 21).attr, 0x1E);
    WindowWriteAttr(2, 3, "attr", 0x5A);
    EXPECT_EQ(test::RowText(9, 23, 4), "attr");
    EXPECT_EQ(test::CellAt(9, 23).attr, 0x5A);
    WindowCenter(3, "middle");  // 20 + 20 - 3
    EXPECT_EQ(test::RowText(10, 37, 6), "middle");
    EXPECT_EQ(test::CellAt(10, 37).attr, 0x1E);
    WindowCenterAttr(4, "odd", 0x3C);  // 20 + 20 - 1
    EXPECT_EQ(test::RowText(11, 39, 3), "odd");
    EXPECT_EQ(test::CellAt(11, 39).attr, 0x3C);
    // None of it moves the console cursor.
    EXPECT_EQ(ConsoleCursorX(), 3);
    EXPECT_EQ(ConsoleCursorY(), 2);
}

// The numbers are a first and a last column, not a column and a width: (80 - 1) / 2 = 39 and (20 -
// 10) / 2 = 5, rounded down like half the text length.
TEST_F(WindowsTest, CenterAtHalvesBothSpans) {
    CenterAt(2, 1, 80, "abcd", 0x07);  // 1 + 39 - 2
    EXPECT_EQ(test::RowText(2, 38, 4), "abcd");
    CenterAt(3, 10, 20, "abc", 0x07);  // 10 + 5 - 1
    EXPECT_EQ(test::RowText(3, 14, 3), "abc");
}

// A window of height h at row 5, column 10, width 12, its interior rows
// numbered from the first: line k reads "line k".
void OpenNumberedWindow(int16_t height) {
    OpenWindow(5, 10, height, 12, 0x1E, 0x1F, 1);
    for (int16_t k = 1; k <= height - 2; ++k) WindowWrite(k, 1, "line " + std::to_string(k));
}

std::vector<std::string> InteriorRows(int16_t height) {
    std::vector<std::string> rows;
    // The interior starts one row and one column inside the frame corner at 5,10. Height 6 gives
    // rows 6 to 9, each read over the ten columns 11 to 20, so blanks after a label are part of
    // the expected text.
    for (int row = 6; row <= 5 + height - 2; ++row) rows.push_back(test::RowText(row, 11, 10));
    return rows;
}

TEST_F(WindowsTest, ScrollWindowMovesTheInteriorUpOrDownByOneLine) {
    struct Case {
        char direction;
        std::vector<std::string> expected;
    };
    // 'U' works in either case, and 'x' shows that a letter with no meaning of its own scrolls
    // down like 'D'.
    const std::vector<Case> cases = {
        {'U', {"line 2    ", "line 3    ", "line 4    ", "          "}},
        {'u', {"line 2    ", "line 3    ", "line 4    ", "          "}},
        {'D', {"          ", "line 1    ", "line 2    ", "line 3    "}},
        {'x', {"          ", "line 1    ", "line 2    ", "line 3    "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direction);
        OpenNumberedWindow(6);
        // Taken after the window is open, so the later comparison concerns just the scroll's own
        // buffer, which must be freed again.
        const int32_t free = MaxAvail();
        ScrollWindow(c.direction);
        EXPECT_EQ(InteriorRows(6), c.expected);
        EXPECT_EQ(test::CellAt(6, 10).ch, 0xB3);  // the frame stays
        EXPECT_EQ(test::CellAt(9, 11).attr, 0x1E);
        EXPECT_EQ(MaxAvail(), free);
        CloseWindow();
    }
}

TEST_F(WindowsTest, ScrollOnAHeightFourWindowMovesOneLineAndBlanksTheOther) {
    OpenNumberedWindow(4);
    ScrollWindow('U');
    EXPECT_EQ(InteriorRows(4), (std::vector<std::string>{"line 2    ", "          "}));
    ScrollWindow('D');
    EXPECT_EQ(InteriorRows(4), (std::vector<std::string>{"          ", "line 2    "}));
}

TEST_F(WindowsTest, ScrollLeavesConsoleWindowAndCursorAlone) {
    OpenNumberedWindow(6);
    MoveConsoleCursor(4, 3);
    const ConsoleState before = Console();
    ScrollWindow('U');
    EXPECT_EQ(Console(), before);
}

struct ErrorCase {
    const char* name;
    int16_t row, col, height, width;
};

class WindowRangeTest : public WindowsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(WindowRangeTest, OutOfRangeWindowEndsTheProgramWithCodeOne) {
    const ErrorCase& c = GetParam();
    OpenWindow(3, 3, 5, 20, 0x1E, 0x1F, 1);
    // Hidden first, so that the last check proves the error path turns the cursor on again.
    CursorOff();
    // Code one is the error number in the message; the program's own exit code is 0.
    EXPECT_EQ(ExitCodeOf([&] { OpenWindow(c.row, c.col, c.height, c.width, 0x2E, 0x2F, 1); }), 0);
    // The depth counts the window that failed: here the second.
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 1 Loc. = 1 IDX = 2 ");
    EXPECT_EQ(test::RowText(25), std::string(80, ' '));
    EXPECT_EQ(test::CellAt(24, 1).attr, 0x07);
    EXPECT_TRUE(test::CursorShown());
}

// Each case breaks one limit by one: rows and columns start at 1, and height and width may not
// exceed the 25 by 80 screen.
INSTANTIATE_TEST_SUITE_P(Bounds, WindowRangeTest,
                         ::testing::Values(ErrorCase{"RowZero", 0, 10, 5, 10}, ErrorCase{"ColumnZero", 5, 0, 5, 10},
                                           ErrorCase{"TooHigh", 1, 1, 26, 10}, ErrorCase{"TooWide", 1, 1, 5, 81}),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(WindowsTest, FirstWindowAtRowZeroReportsDepthOne) {
    EXPECT_EQ(ExitCodeOf([] { OpenWindow(0, 10, 5, 10, 0x1E, 0x1F, 1); }), 0);
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 1 Loc. = 1 IDX = 1 ");
}

TEST_F(WindowsTest, ErrorLineUsesTheStartAttributeAndTheWholeScreen) {
    ConsoleAttr = 0x1F;  // after start-up: not the start attribute
    OpenWindow(3, 3, 5, 20, 0x1E, 0x1F, 1);
    EXPECT_EQ(ExitCodeOf([] { OpenWindow(0, 0, 0, 0, 0, 0, 0); }), 0);
    EXPECT_EQ(test::CellAt(24, 1).attr, 0x07);
    // An open window had narrowed the console to its interior; the error path widens it to the
    // full screen, or the message would land inside the frame.
    EXPECT_EQ(ConsoleWindow.x1, 0);
    EXPECT_EQ(ConsoleWindow.y2, 24);
    // Nothing is closed or restored: the window is still there, scrolled up.
    EXPECT_EQ(test::CellAt(2, 3).ch, 0xDA);
}

// The height is checked by itself and not together with the row, so a window reaching row 29 is no
// error.
TEST_F(WindowsTest, WindowAtRowTwentyWithHeightTenIsAccepted) {
    OpenWindow(20, 10, 10, 20, 0x1E, 0x1F, 1);
    EXPECT_EQ(WindowDepth, 1);
}

// A record takes 32 bytes; the saved block of a 5 by 20 window
// 24 x 6 x 2 = 288.
TEST_F(WindowsTest, NoHeapForTheWindowRecordEndsWithCodeTwo) {
    // 640 * 1024 - MaxAvail() is what is already in use, so this budget leaves 16 bytes, half of
    // what the record needs.
    test::SetHeapBudget(640 * 1024 - MaxAvail() + 16);
    EXPECT_EQ(ExitCodeOf([] { OpenWindow(3, 3, 5, 20, 0x1E, 0x1F, 1); }), 0);
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 2 Loc. = 1 IDX = 1 ");
}

TEST_F(WindowsTest, NoHeapForTheSavedBlockEndsWithCodeTwo) {
    // 200 bytes hold the 32 of the record, but the 168 left over are too few for the block of 288.
    test::SetHeapBudget(640 * 1024 - MaxAvail() + 200);
    EXPECT_EQ(ExitCodeOf([] { OpenWindow(3, 3, 5, 20, 0x1E, 0x1F, 1); }), 0);
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 2 Loc. = 1 IDX = 1 ");
}

TEST_F(WindowsTest, HeapJustLargeEnoughOpensTheWindow) {
    // Exactly the record and the block, 320 bytes. That nothing is left afterwards shows that
    // opening takes no other lasting memory.
    test::SetHeapBudget(640 * 1024 - MaxAvail() + 32 + 288);
    OpenWindow(3, 3, 5, 20, 0x1E, 0x1F, 1);
    EXPECT_EQ(WindowDepth, 1);
    EXPECT_EQ(MaxAvail(), 0);
}

TEST_F(WindowsTest, SavedBlockSizeIsSixteenBitsSoANegativeWidthAsksForNearly64K) {
    // (-6 + 4) x (3 + 1) x 2 = -16, that is 65520 bytes.
    test::SetHeapBudget(640 * 1024 - MaxAvail() + 32 + 8192);
    // The expected error is 2 and not 1, so a negative width passes the range check and fails only
    // when the block is requested; 8192 bytes are far below 65520.
    EXPECT_EQ(ExitCodeOf([] { OpenWindow(5, 10, 3, -6, 0x1E, 0x1F, 1); }), 0);
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 2 Loc. = 1 IDX = 1 ");
}

TEST_F(WindowsTest, ScrollWithoutHeapForItsBufferEndsWithLocationThree) {
    OpenWindow(3, 3, 10, 20, 0x1E, 0x1F, 1);
    // The interior is 18 columns by 8 rows, and one row fewer is buffered because one line drops
    // out: 252 bytes, against the 100 left. Location 3 tells this failure from one in OpenWindow,
    // which reports 1.
    test::SetHeapBudget(640 * 1024 - MaxAvail() + 100);  // the buffer needs 18 x 7 x 2
    EXPECT_EQ(ExitCodeOf([] { ScrollWindow('U'); }), 0);
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 2 Loc. = 3 IDX = 1 ");
}

TEST_F(WindowsTest, WindowErrorWritesOnTheBottomRowAndScrollsTheScreen) {
    WriteAt(24, 1, "bottom", 0x07);
    // The location comes first and the error number second, while the message prints them the
    // other way round. It is written on row 25, and its line end scrolls the screen: "bottom" goes
    // from row 24 to 23 and the message to 24.
    EXPECT_EQ(ExitCodeOf([] { WindowError(7, 9); }), 0);
    EXPECT_EQ(test::RowText(23, 1, 6), "bottom");
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 9 Loc. = 7 IDX = 0 ");
    EXPECT_EQ(ConsoleCursorY(), 25);
    EXPECT_EQ(ConsoleCursorX(), 1);
}

}  // namespace
