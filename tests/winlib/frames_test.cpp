// Frames in the 17 styles, the ten shadow kinds and the explode animation.

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "tests/support/test_machine.h"
#include "winlib/frames.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

class FramesTest : public ::testing::Test {
protected:
    // Tests that set no shadow or explode option rely on both being off after this set-up: they
    // expect the cells beside the box to be untouched and the box to be drawn once.
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
    }
};

struct StyleCase {
    uint16_t style;
    uint8_t topLeft, topRight, bottomLeft, bottomRight, vertical, horizontal;
};

// Styles 9 to 12, and again 13 to 16, take the bottom corners and edges of styles 1 to 4 and
// differ only in the top corners: 9 and 13 both end in 0xC0, 0xD9, 0xB3, 0xC4 like 1. Styles 0 and
// 5 to 8 use a single byte throughout.
const std::vector<StyleCase> StyleCases = {
    {0, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  {1, 0xDA, 0xBF, 0xC0, 0xD9, 0xB3, 0xC4},
    {2, 0xC9, 0xBB, 0xC8, 0xBC, 0xBA, 0xCD},  {3, 0xD5, 0xB8, 0xD4, 0xBE, 0xB3, 0xCD},
    {4, 0xD6, 0xB7, 0xD3, 0xBD, 0xBA, 0xC4},  {5, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB},
    {6, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0},  {7, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1},
    {8, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2},  {9, 0xC2, 0xC2, 0xC0, 0xD9, 0xB3, 0xC4},
    {10, 0xCB, 0xCB, 0xC8, 0xBC, 0xBA, 0xCD}, {11, 0xD1, 0xD1, 0xD4, 0xBE, 0xB3, 0xCD},
    {12, 0xD2, 0xD2, 0xD3, 0xBD, 0xBA, 0xC4}, {13, 0xC3, 0xB4, 0xC0, 0xD9, 0xB3, 0xC4},
    {14, 0xCC, 0xB9, 0xC8, 0xBC, 0xBA, 0xCD}, {15, 0xC6, 0xB5, 0xD4, 0xBE, 0xB3, 0xCD},
    {16, 0xC7, 0xB6, 0xD3, 0xBD, 0xBA, 0xC4},
};

TEST_F(FramesTest, EachStyleDrawsItsCornersEdgesAndABlankInterior) {
    for (const StyleCase& c : StyleCases) {
        SCOPED_TRACE(c.style);
        // The filler character is in no style and its attribute is neither of the two drawn with,
        // so a cell the frame missed or wrongly touched shows up.
        test::FillScreen('.', 0x70);
        // Rows 5 to 8, columns 10 to 15.
        DrawFrame(5, 10, 4, 6, 0x1E, 0x1F, c.style);
        EXPECT_EQ(test::CellAt(5, 10).ch, c.topLeft);
        EXPECT_EQ(test::CellAt(5, 15).ch, c.topRight);
        EXPECT_EQ(test::CellAt(8, 10).ch, c.bottomLeft);
        EXPECT_EQ(test::CellAt(8, 15).ch, c.bottomRight);
        for (int col = 11; col <= 14; ++col) {
            EXPECT_EQ(test::CellAt(5, col).ch, c.horizontal);
            EXPECT_EQ(test::CellAt(8, col).ch, c.horizontal);
        }
        for (int row = 6; row <= 7; ++row) {
            EXPECT_EQ(test::CellAt(row, 10).ch, c.vertical);
            EXPECT_EQ(test::CellAt(row, 15).ch, c.vertical);
            for (int col = 11; col <= 14; ++col) {
                EXPECT_EQ(test::CellAt(row, col).ch, ' ');
                EXPECT_EQ(test::CellAt(row, col).attr, 0x1E);
            }
        }
        for (int col = 10; col <= 15; ++col) EXPECT_EQ(test::CellAt(5, col).attr, 0x1F);
        EXPECT_EQ(test::CellAt(6, 15).attr, 0x1F);
        // Nothing outside the box.
        EXPECT_EQ(test::CellAt(4, 10).ch, '.');
        EXPECT_EQ(test::CellAt(9, 15).ch, '.');
        EXPECT_EQ(test::CellAt(6, 9).ch, '.');
        EXPECT_EQ(test::CellAt(6, 16).ch, '.');
    }
}

TEST_F(FramesTest, StyleZeroWithAttributeZeroDrawsABlackRingOfBlanks) {
    test::FillScreen('.', 0x70);
    // The arguments are top row, left column, height, width, interior attribute, frame attribute
    // and style. Height 3 and width 4 from (2, 2) give rows 2 to 4 and columns 2 to 5. Attribute 0
    // has to be written like any other, not taken to mean "leave the colour".
    DrawFrame(2, 2, 3, 4, 0x1E, 0x00, 0);
    for (int col = 2; col <= 5; ++col) {
        EXPECT_EQ(test::CellAt(2, col).ch, ' ');
        EXPECT_EQ(test::CellAt(2, col).attr, 0x00);
    }
    EXPECT_EQ(test::CellAt(3, 3).attr, 0x1E);
}

TEST_F(FramesTest, ThreeByThreeWindowHasEightFrameCellsAndOneInteriorCell) {
    test::FillScreen('.', 0x70);
    DrawFrame(10, 10, 3, 3, 0x2E, 0x2F, 1);
    const std::vector<std::string> rows = {test::RowText(10, 10, 3), test::RowText(11, 10, 3),
                                           test::RowText(12, 10, 3)};
    EXPECT_EQ(rows[0], "\xDA\xC4\xBF");
    EXPECT_EQ(rows[1], "\xB3 \xB3");
    EXPECT_EQ(rows[2], "\xC0\xC4\xD9");
    EXPECT_EQ(test::CellAt(11, 11).attr, 0x2E);
    // Five cells from column 9 reach one past the box on each side, so the diagonal neighbours of
    // the corners are checked too.
    EXPECT_EQ(test::RowText(9, 9, 5), ".....");
    EXPECT_EQ(test::RowText(13, 9, 5), ".....");
}

// The cells a shadow covers, 1-based (row, col).
using CellSet = std::set<std::pair<int, int>>;

// Both ends are included: Rectangle(8, 16, 61, 62) is 9 rows of 2 cells, 18 in all.
CellSet Rectangle(int top, int bottom, int left, int right) {
    CellSet cells;
    for (int row = top; row <= bottom; ++row)
        for (int col = left; col <= right; ++col) cells.insert({row, col});
    return cells;
}

// The side strip and the bottom strip of a shadow overlap at their corner, and the set keeps such
// cells once: 18 and 41 cells with 2 in common make 57.
CellSet Union(CellSet a, const CellSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

struct ShadowCase {
    const char* name;
    uint8_t rows;
    uint16_t kind;
    // Only cells outside the window; the test skips the window itself.
    CellSet shadow;
    uint8_t shadowChar;  // 0: characters stay
};

// The main window of the front end: row 7, column 20, 9 by 41.
constexpr int WindowTop = 7, WindowBottom = 15, WindowLeft = 20, WindowRight = 60;

class ShadowTest : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(ShadowTest, ShadowCoversExactlyItsStripsAndNothingElseChanges) {
    const ShadowCase& c = GetParam();
    test::BootOptions options;
    options.rows = c.rows;
    // Boots here and not in a fixture, because the number of screen rows comes from the case.
    test::Boot(options);
    InitWindowLibrary();
    test::FillScreen('x', 0x70);
    ShadowType = c.kind;
    // Foreground 8 on background 0 packs to 0x08, the value expected below in each shadow cell.
    ShadowAttr = MakeAttr(8, 0);
    // Height 9 from row 7 ends at row 15, and width 41 from column 20 ends at column 60. These
    // must agree with the Window constants, or the loop would skip the wrong cells.
    DrawFrame(WindowTop, WindowLeft, 9, 41, 0x1E, 0x1F, 2);
    for (int row = 1; row <= c.rows; ++row) {
        for (int col = 1; col <= 80; ++col) {
            const bool window = row >= WindowTop && row <= WindowBottom && col >= WindowLeft && col <= WindowRight;
            if (window) continue;
            const test::Cell cell = test::CellAt(row, col);
            // Each cell outside the window falls into one of the two branches, so a shadow that is
            // too large fails just as one that is too small.
            if (c.shadow.count({row, col})) {
                EXPECT_EQ(cell.attr, 0x08) << row << "," << col;
                EXPECT_EQ(cell.ch, c.shadowChar ? c.shadowChar : 'x') << row << "," << col;
            } else {
                EXPECT_EQ(cell.attr, 0x70) << row << "," << col;
                EXPECT_EQ(cell.ch, 'x') << row << "," << col;
            }
        }
    }
}

// On 25 lines the side strip is two columns wide and starts one row below the window's top, and
// the bottom strip is shifted by two columns: 22 to 62 for a right shadow, 18 to 58 for a left
// one. On 50 lines width and shift drop to one column, so the right strip is column 61 alone and
// the bottom one starts at 21. Kinds 1 and 2 change only the attribute, and kind 11, past the
// last, draws nothing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ShadowTest,
    ::testing::Values(
        ShadowCase{"none", 25, 0, {}, 0}, ShadowCase{"beyond the kinds", 25, 11, {}, 0},
        ShadowCase{"right", 25, 2, Union(Rectangle(8, 16, 61, 62), Rectangle(16, 16, 22, 62)), 0},
        ShadowCase{"left", 25, 1, Union(Rectangle(8, 16, 18, 19), Rectangle(16, 16, 18, 58)), 0},
        ShadowCase{"right light shade", 25, 6, Union(Rectangle(8, 16, 61, 62), Rectangle(16, 16, 22, 62)), 0xB0},
        ShadowCase{"left solid", 25, 3, Union(Rectangle(8, 16, 18, 19), Rectangle(16, 16, 18, 58)), 0xDB},
        ShadowCase{"right dark shade", 25, 10, Union(Rectangle(8, 16, 61, 62), Rectangle(16, 16, 22, 62)), 0xB2},
        ShadowCase{"right on 50 lines", 50, 2, Union(Rectangle(8, 16, 61, 61), Rectangle(16, 16, 21, 61)), 0}),
    [](const ::testing::TestParamInfo<ShadowCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "right
        // on 50 lines" becomes right_on_50_lines.
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

TEST_F(FramesTest, ShadowCharacterByKind) {
    // Two neighbouring kinds share a byte and can differ in side: 3 falls to the left in the table
    // above, 4 to the right in the next test. Kinds 1 and 2 are left out because they keep the
    // characters.
    const std::vector<std::pair<uint16_t, uint8_t>> cases = {
        {3, 0xDB}, {4, 0xDB}, {5, 0xB0}, {6, 0xB0}, {7, 0xB1}, {8, 0xB1}, {9, 0xB2}, {10, 0xB2},
    };
    for (const auto& [kind, ch] : cases) EXPECT_EQ(ShadowChar(kind), ch) << kind;
}

TEST_F(FramesTest, ShadowUsesTheShadowAttributeOfWhenDrawingBegan) {
    ShadowType = 4;
    ShadowAttr = 0x4C;
    DrawFrame(3, 10, 4, 10, 0x1E, 0x1F, 1);
    EXPECT_EQ(FrameRecord.shadowAttr, 0x4C);
    // The box covers rows 3 to 6 and columns 10 to 19, so row 4, column 20 is the first cell of
    // its right shadow.
    EXPECT_EQ(test::CellAt(4, 20).ch, 0xDB);
    EXPECT_EQ(test::CellAt(4, 20).attr, 0x4C);
}

// The boxes the animation drew, 1-based (left, top, right, bottom), and the
// waits made before each.
struct Box {
    // waitsBefore is the running total since the trace began, not the waits since the previous
    // box.
    int left, top, right, bottom, waitsBefore;
    friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << "(" << box.left << "," << box.top << ")-(" << box.right << "," << box.bottom << ") after "
               << box.waitsBefore;
}

// The trace counts rows and columns from 0; adding 1 to each makes them comparable with the
// arguments of DrawFrame. Entries from trace.count on are not read.
std::vector<Box> DrawnBoxes(const FrameTraceRecord& trace) {
    std::vector<Box> boxes;
    for (int i = 0; i < trace.count; ++i) {
        const FrameTraceBox& b = trace.boxes[static_cast<std::size_t>(i)];
        boxes.push_back({b.left + 1, b.top + 1, b.right + 1, b.bottom + 1, b.waitsBefore});
    }
    return boxes;
}

class ExplodeTest : public FramesTest {
protected:
    void SetUp() override {
        FramesTest::SetUp();
        ExplodeWindows = true;
        // No real time passes, yet the trace still counts the waits.
        ExplodeDelay = 0;
        FrameTrace = &trace;
    }
    // FrameTrace points into this fixture, which is destroyed after the test; left set, a later
    // DrawFrame would write to a dead object.
    void TearDown() override { FrameTrace = nullptr; }
    FrameTraceRecord trace;
};

TEST_F(ExplodeTest, MainWindowGrowsFromItsCentreInSixStepsThenDrawsTheFinalBox) {
    DrawFrame(7, 20, 9, 41, 0x1E, 0x1F, 2);
    // Each step moves the left and right edges out by three columns and the top and bottom by one
    // row, until the window's own rows 7 and 15 stop them. The left edge runs 36, 33, 30, 27, 24,
    // 21; the seventh box is the final draw at 20 to 60, with one more wait before it.
    const std::vector<Box> expected = {
        {36, 9, 44, 13, 1}, {33, 8, 47, 14, 2}, {30, 7, 50, 15, 3}, {27, 7, 53, 15, 4},
        {24, 7, 56, 15, 5}, {21, 7, 59, 15, 6}, {20, 7, 60, 15, 7},
    };
    EXPECT_EQ(DrawnBoxes(trace), expected);
    EXPECT_EQ(trace.waits, 7);
    EXPECT_EQ(test::CellAt(7, 20).ch, 0xC9);
    EXPECT_EQ(test::CellAt(15, 60).ch, 0xBC);
    EXPECT_EQ(test::CellAt(10, 40).ch, ' ');
}

TEST_F(ExplodeTest, ThreeByThreeWindowWaitsTwiceAndDrawsOnceInsideTheAnimation) {
    DrawFrame(10, 10, 3, 3, 0x1E, 0x1F, 1);
    // A box this small has no room to grow, so its single step already has the full size and the
    // final draw repeats it after a second wait.
    const std::vector<Box> expected = {{10, 10, 12, 12, 1}, {10, 10, 12, 12, 2}};
    EXPECT_EQ(DrawnBoxes(trace), expected);
    EXPECT_EQ(trace.waits, 2);
}

TEST_F(ExplodeTest, TallNarrowWindowDrawsItsFinalBoxTwiceInsideTheAnimation) {
    // Rows 5 to 13, columns 10 to 12: growth stops one step before the count ends.
    DrawFrame(5, 10, 9, 3, 0x1E, 0x1F, 1);
    // The top runs 7, 6, 5 and then holds, while the columns stay at 10 to 12 from the start. The
    // third and fourth boxes are therefore equal, and the fifth is the draw that follows the
    // steps.
    const std::vector<Box> expected = {
        {10, 7, 12, 11, 1}, {10, 6, 12, 12, 2}, {10, 5, 12, 13, 3}, {10, 5, 12, 13, 4}, {10, 5, 12, 13, 5},
    };
    EXPECT_EQ(DrawnBoxes(trace), expected);
    EXPECT_EQ(trace.waits, 5);
}

TEST_F(FramesTest, WithoutExplodeTheBoxIsDrawnOnceWithoutWaiting) {
    FrameTraceRecord trace;
    FrameTrace = &trace;
    DrawFrame(7, 20, 9, 41, 0x1E, 0x1F, 2);
    // Cleared before the asserts, since ASSERT_EQ returns at once on failure and trace is a local.
    FrameTrace = nullptr;
    ASSERT_EQ(trace.count, 1);
    EXPECT_EQ(trace.waits, 0);
    // Corners are recorded as byte offsets into video memory, with 80 cells a row and two bytes a
    // cell, counted from 0. Row 7, column 20 gives (6 * 80 + 19) * 2 = 998.
    EXPECT_EQ(FrameRecord.cornerTL, (6 * 80 + 19) * 2);
    EXPECT_EQ(FrameRecord.cornerBR, (14 * 80 + 59) * 2);
}

}  // namespace
