// Direct video output: cells, rectangles with 16-bit wrap, retrace waits,
// adapter choice and the cursor shape.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

// Checks the routines that write characters and attributes straight into emulated video memory. A
// test boots the machine, calls one or more of these routines and then looks at single cells, at
// the whole 64 KiB or at the count of status port reads. Cells lie one after another in memory, so
// positions beyond a screen edge run on into neighbouring rows or wrap round the 16-bit offset,
// and the expected values are worked out from that. The globals SnowCheck, VideoMode, VideoSegment
// and VideoStatusPort steer the routines; a changed VideoMode has an effect on the last two once
// SelectVideoAdapter is called.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
    }
};

// Every byte of the adapter memory, visible or not.
std::vector<uint8_t> AllVideo() {
    const uint8_t* video = VideoMemory(VideoSegment);
    return {video, video + VideoMemorySize};
}

// Fills the whole 64 KiB with a pattern that differs from cell to cell.
void PatternVideo() {
    uint8_t* video = VideoMemory(VideoSegment);
    // The i / 256 keeps the pattern from repeating after 256 bytes. Bytes one row apart, 160,
    // differ by 160 * 7 = 1120, which is 96 in a byte, or by 97, so a block put back one row off
    // would be noticed.
    for (uint32_t i = 0; i < VideoMemorySize; ++i) video[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
}

struct AttrCase {
    int16_t foreground, background;
    uint8_t expected;
};

// The background is shifted left by four bits and the sum kept to a byte: 1 and 14 give 0x10 +
// 0x0E = 0x1E, and background 16 becomes 256, which leaves 0. The foreground is not cut to four
// bits, so 16 gives 0x10.
TEST_F(ScreenTest, MakeAttrShiftsBackgroundWithinAByte) {
    const std::vector<AttrCase> cases = {
        {14, 1, 0x1E}, {8, 0, 0x08}, {16, 0, 0x10}, {7, 0, 0x07}, {15, 1, 0x1F}, {0, 16, 0x00}, {0, 7, 0x70},
    };
    for (const AttrCase& c : cases) {
        EXPECT_EQ(MakeAttr(c.foreground, c.background), c.expected) << c.foreground << "," << c.background;
    }
}

TEST_F(ScreenTest, WriteAtPlacesTextWithoutMovingTheCursor) {
    MoveConsoleCursor(5, 3);
    WriteAt(4, 10, "Hello", 0x1E);
    EXPECT_EQ(test::RowText(4, 10, 5), "Hello");
    for (int col = 10; col < 15; ++col) EXPECT_EQ(test::CellAt(4, col).attr, 0x1E);
    EXPECT_EQ(test::CellAt(4, 15).ch, ' ');
    EXPECT_EQ(test::CellAt(4, 15).attr, 0x07);
    EXPECT_EQ(ConsoleCursorX(), 5);
    EXPECT_EQ(ConsoleCursorY(), 3);
}

TEST_F(ScreenTest, WriteAtPastTheLastColumnCarriesOnInTheNextRow) {
    // The text is one run of cells: 80 fill row 1, and the other five go to columns 1 to 5 of row
    // 2.
    const std::string text(85, 'W');
    WriteAt(1, 1, String255(text), 0x4F);
    EXPECT_EQ(test::RowText(1), std::string(80, 'W'));
    EXPECT_EQ(test::RowText(2, 1, 5), "WWWWW");
    EXPECT_EQ(test::CellAt(2, 5).attr, 0x4F);
    EXPECT_EQ(test::CellAt(2, 6).ch, ' ');
    EXPECT_EQ(test::CellAt(2, 6).attr, 0x07);
}

TEST_F(ScreenTest, WriteAtInColumnZeroStartsOnTheLastCellOfTheRowAbove) {
    // The offset is (2 * 80 - 1) * 2 = 318, the same as row 2, column 80.
    WriteAt(3, 0, "ab", 0x20);
    EXPECT_EQ(test::CellAt(2, 80).ch, 'a');
    EXPECT_EQ(test::CellAt(3, 1).ch, 'b');
}

TEST_F(ScreenTest, EmptyWriteAtChangesNothingAndReadsNoPortEvenWithSnowCheck) {
    // With the check on, a text would wait for a retrace first; an empty one must return before
    // that wait.
    SnowCheck = true;
    const std::vector<uint8_t> before = AllVideo();
    const int reads = test::PortReads();
    WriteAt(5, 5, "", 0x70);
    EXPECT_EQ(test::PortReads(), reads);
    EXPECT_EQ(AllVideo(), before);
}

TEST_F(ScreenTest, WithSnowCheckOffNoStatusPortIsRead) {
    std::vector<uint8_t> buffer(3 * 10 * 2);
    const int reads = test::PortReads();
    WriteAt(1, 1, "text", 0x07);
    FillBlock(2, 2, 3, 10, 'x', 0x17);
    PaintAttr(2, 2, 3, 10, 0x71);
    SaveBlock(2, 2, 3, 10, buffer.data());
    RestoreBlock(2, 2, 3, 10, buffer.data());
    PutCell({'c', 0x07}, 0);
    EXPECT_EQ(test::PortReads(), reads);
}

// Reads of the status port an operation makes.
template <typename Operation>
int StatusReadsOf(Operation operation) {
    // The counter keeps running from test to test step, so the reads of one operation are the
    // difference between two readings.
    const int before = test::PortReads();
    operation();
    return test::PortReads() - before;
}

TEST_F(ScreenTest, WithSnowCheckOnEachTextRowOrCellWaitsOnceForARetrace) {
    SnowCheck = true;
    // The emulated status byte alternates, so one retrace wait takes one to
    // three reads; a wait per cell would take at least one read per cell.
    std::vector<uint8_t> buffer(4 * 30 * 2);
    struct Case {
        const char* name;
        int waits;
        std::function<void()> operation;
    };
    const std::vector<Case> cases = {
        {"WriteAt", 1, [] { WriteAt(1, 1, String255(std::string(40, 't')), 0x07); }},
        {"FillBlock", 4, [] { FillBlock(2, 2, 4, 30, 'x', 0x17); }},
        {"PaintAttr", 4, [] { PaintAttr(2, 2, 4, 30, 0x71); }},
        {"SaveBlock", 4, [&] { SaveBlock(2, 2, 4, 30, buffer.data()); }},
        {"RestoreBlock", 4, [&] { RestoreBlock(2, 2, 4, 30, buffer.data()); }},
        {"PutCell", 1,
         [] {
             PutCell({'c', 0x07}, 0);
         }},
    };
    for (const Case& c : cases) {
        const int reads = StatusReadsOf(c.operation);
        // A block of 4 rows may make 4 to 12 reads. Waiting for each of its 120 cells would make
        // at least 120, so the upper bound catches that.
        EXPECT_GE(reads, c.waits) << c.name;
        EXPECT_LE(reads, 3 * c.waits) << c.name;
    }
}

TEST_F(ScreenTest, FillBlockSetsCharacterAndAttributeOfTheRectangleOnly) {
    FillBlock(3, 5, 2, 4, 0xB1, 0x2A);
    // The area looked at is one cell larger than the rectangle on all sides, so writing a row or
    // column too many is caught.
    for (int row = 2; row <= 5; ++row) {
        for (int col = 4; col <= 9; ++col) {
            const bool inside = row >= 3 && row <= 4 && col >= 5 && col <= 8;
            EXPECT_EQ(test::CellAt(row, col).ch, inside ? 0xB1 : ' ') << row << "," << col;
            EXPECT_EQ(test::CellAt(row, col).attr, inside ? 0x2A : 0x07) << row << "," << col;
        }
    }
}

TEST_F(ScreenTest, PaintAttrKeepsTheCharacters) {
    WriteAt(6, 1, "abcdef", 0x07);
    PaintAttr(6, 2, 1, 3, 0x5E);
    EXPECT_EQ(test::RowText(6, 1, 6), "abcdef");
    EXPECT_EQ(test::CellAt(6, 1).attr, 0x07);
    EXPECT_EQ(test::CellAt(6, 2).attr, 0x5E);
    EXPECT_EQ(test::CellAt(6, 4).attr, 0x5E);
    EXPECT_EQ(test::CellAt(6, 5).attr, 0x07);
}

TEST_F(ScreenTest, RectanglesOfWidthZeroTouchNoCell) {
    PatternVideo();
    const std::vector<uint8_t> before = AllVideo();
    // The height is 5, so it is the width alone that makes the rectangle empty. The four known
    // bytes show that SaveBlock stores nothing either.
    std::array<uint8_t, 4> buffer{1, 2, 3, 4};
    FillBlock(2, 2, 5, 0, 'x', 0x70);
    RestoreBlock(2, 2, 5, 0, buffer.data());
    SaveBlock(2, 2, 5, 0, buffer.data());
    PaintAttr(2, 2, 5, 0, 0x70);
    EXPECT_EQ(AllVideo(), before);
    EXPECT_EQ(buffer, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

struct RoundTripCase {
    const char* name;
    int16_t row, col, height, width;
    uint16_t firstOffset;  // where the rectangle's first cell lies in video memory
};

TEST_F(ScreenTest, SaveThenRestorePutsBackTheSameLinearCellsAtTheScreenEdges) {
    // firstOffset is ((row - 1) and 255) * 160 + (col - 1) * 2, kept to 16 bits. Row 1, column 0
    // gives -2, which is 0xFFFE, and row 2, column 0 gives 160 - 2 = 158. Row 0 becomes 255 and
    // row 257 becomes 0 before the multiplication.
    const std::vector<RoundTripCase> cases = {
        {"column 0 of row 1", 1, 0, 3, 5, 0xFFFE},
        {"column -1 of row 1", 1, -1, 3, 5, 0xFFFC},
        {"column 0 of row 2", 2, 0, 2, 3, 158},
        {"past the right edge", 5, 78, 3, 6, (4 * 80 + 77) * 2},
        {"below the last row", 24, 10, 4, 5, (23 * 80 + 9) * 2},
        {"the whole screen and more", 1, -1, 26, 84, 0xFFFC},
        // The row product takes the low byte of row - 1.
        {"row 0 is row 256", 0, 1, 2, 3, 255 * 80 * 2},
        {"row 257 is row 1", 257, 1, 2, 3, 0},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        PatternVideo();
        const std::vector<uint8_t> before = AllVideo();
        // Two bytes a cell with no gaps between rows, so row n of the block starts at (n - 1) *
        // width * 2.
        std::vector<uint8_t> buffer(static_cast<std::size_t>(c.height * c.width * 2));
        SaveBlock(c.row, c.col, c.height, c.width, buffer.data());
        EXPECT_EQ(buffer[0], before[c.firstOffset]);
        EXPECT_EQ(buffer[1], before[c.firstOffset + 1u]);
        // The second row of the buffer starts one row stride further on.
        const uint16_t secondRow = static_cast<uint16_t>(c.firstOffset + 160);
        EXPECT_EQ(buffer[static_cast<std::size_t>(c.width) * 2], before[secondRow]);

        FillBlock(c.row, c.col, c.height, c.width, '#', 0x4E);
        // Proves that the fill changed something, without which the comparison after RestoreBlock
        // would hold even if it did nothing.
        EXPECT_NE(AllVideo(), before);
        RestoreBlock(c.row, c.col, c.height, c.width, buffer.data());
        EXPECT_EQ(AllVideo(), before);
    }
}

TEST_F(ScreenTest, PutCellWritesOneCellAndAnswersTheNextOffset) {
    // Offset 162 is (80 + 1) * 2, row 2, column 2. The answer is the offset plus 2 in 16 bits, so
    // 0xFFFE gives 0.
    EXPECT_EQ(PutCell({'Q', 0x3B}, 162), 164);
    EXPECT_EQ(test::CellAt(2, 2).ch, 'Q');
    EXPECT_EQ(test::CellAt(2, 2).attr, 0x3B);
    EXPECT_EQ(PutCell({'R', 0x3B}, 0xFFFE), 0);
    EXPECT_EQ(VideoMemory(VideoSegment)[0xFFFE], 'R');
    // At the odd last byte the attribute wraps to the start of the area.
    EXPECT_EQ(PutCell({'S', 0x4E}, 0xFFFF), 1);
    EXPECT_EQ(VideoMemory(VideoSegment)[0xFFFF], 'S');
    EXPECT_EQ(VideoMemory(VideoSegment)[0], 0x4E);
}

struct AdapterCase {
    uint16_t videoMode;
    uint16_t segment, port;
};

// The mode is compared as a whole 16-bit value: 7 + 256 has 7 in its low byte and still selects
// the colour adapter.
TEST_F(ScreenTest, VideoModeSevenAloneSelectsTheMonochromeAdapter) {
    const std::vector<AdapterCase> cases = {
        {7, 0xB000, 0x03BA},
        {3, 0xB800, 0x03DA},
        {3 + 256, 0xB800, 0x03DA},
        {7 + 256, 0xB800, 0x03DA},
    };
    for (const AdapterCase& c : cases) {
        VideoMode = c.videoMode;
        SelectVideoAdapter();
        EXPECT_EQ(VideoSegment, c.segment) << c.videoMode;
        EXPECT_EQ(VideoStatusPort, c.port) << c.videoMode;
    }
}

TEST_F(ScreenTest, CursorOffHidesAndCursorOnShowsTheCursor) {
    // Hiding comes first, so the second check sees a change made by CursorOn and not the state
    // after booting.
    CursorOff();
    EXPECT_FALSE(test::CursorShown());
    CursorOn();
    EXPECT_TRUE(test::CursorShown());
}

}  // namespace
