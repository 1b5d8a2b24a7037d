// The front end's main window drawn by the window library into video memory,
// presented by the Linux renderer and read back as a terminal shows it.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/machine.h"
#include "platform/posix/screen_renderer.h"
#include "tests/support/vterm_readback.h"
#include "winlib/frames.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

using posix::ColourMode;
using posix::VtermReadback;

constexpr int Rows = 25;
constexpr int Columns = 80;

// The CGA colours as 24-bit values.
constexpr uint32_t Black = 0x000000, Blue = 0x0000AA, DarkGrey = 0x555555, LightGrey = 0xAAAAAA, Yellow = 0xFFFF55,
                   BrightWhite = 0xFFFFFF;

// The same colours as the 16-colour ANSI palette numbers them.
int AnsiIndex(uint32_t rgb) {
    switch (rgb) {
        case Black: return 0;
        case Blue: return 4;
        case LightGrey: return 7;
        case DarkGrey: return 8;
        case Yellow: return 11;
        case BrightWhite: return 15;
        default: return -1;
    }
}

bool ColourIs(VTermColor colour, uint32_t rgb) {
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx == AnsiIndex(rgb);
    if (VTERM_COLOR_IS_RGB(&colour)) {
        return colour.rgb.red == (rgb >> 16) && colour.rgb.green == ((rgb >> 8) & 0xFF) &&
               colour.rgb.blue == (rgb & 0xFF);
    }
    return false;
}

// Draws the main window over a screen of dots in light grey on black, the
// way the front end opens it, and reads the rendered frame back.
class MainWindowRender : public ::testing::TestWithParam<ColourMode> {
protected:
    void SetUp() override {
        // The core runs without starting the terminal machine: the frame is
        // rendered here and fed to the terminal emulator instead of a tty.
        InitWindowLibrary();
        FillBlock(1, 1, Rows, Columns, '.', 0x07);
        ShadowType = 2;
        ShadowAttr = MakeAttr(8, 0);
        OpenWindow(7, 20, 9, 41, MakeAttr(14, 1), MakeAttr(15, 1), 2);

        posix::ScreenRenderer renderer(GetParam(), Rows, Columns);
        const std::span<const uint8_t> video(VideoMemory(VideoSegment), Rows * Columns * 2);
        terminal.Feed(renderer.Frame(video, posix::CursorState{0, 0, false}));
    }

    // 1-based screen row and column, as the window library counts.
    VtermReadback::Cell At(int row, int col) const { return terminal.At(row - 1, col - 1); }

    void ExpectCell(int row, int col, char32_t ch, uint32_t foreground, uint32_t background) const {
        const VtermReadback::Cell cell = At(row, col);
        EXPECT_EQ(static_cast<uint32_t>(cell.ch), static_cast<uint32_t>(ch)) << "row " << row << " col " << col;
        EXPECT_TRUE(ColourIs(cell.foreground, foreground))
            << "row " << row << " col " << col << " foreground " << posix::ColourName(cell.foreground);
        EXPECT_TRUE(ColourIs(cell.background, background))
            << "row " << row << " col " << col << " background " << posix::ColourName(cell.background);
    }

    VtermReadback terminal{Rows, Columns};
};

TEST_P(MainWindowRender, FrameShowsDoubleLineGlyphsInBrightWhiteOnBlue) {
    ExpectCell(7, 20, U'╔', BrightWhite, Blue);
    ExpectCell(7, 60, U'╗', BrightWhite, Blue);
    ExpectCell(15, 20, U'╚', BrightWhite, Blue);
    ExpectCell(15, 60, U'╝', BrightWhite, Blue);
    for (int col = 21; col <= 59; ++col) {
        ExpectCell(7, col, U'═', BrightWhite, Blue);
        ExpectCell(15, col, U'═', BrightWhite, Blue);
    }
    for (int row = 8; row <= 14; ++row) {
        ExpectCell(row, 20, U'║', BrightWhite, Blue);
        ExpectCell(row, 60, U'║', BrightWhite, Blue);
    }
}

TEST_P(MainWindowRender, InteriorIsBlankYellowOnBlue) {
    for (int row = 8; row <= 14; ++row)
        for (int col = 21; col <= 59; ++col) ExpectCell(row, col, U' ', Yellow, Blue);
}

TEST_P(MainWindowRender, ShadowDarkensTheCellsItFallsOnAndKeepsTheirCharacters) {
    for (int row = 8; row <= 16; ++row)
        for (int col = 61; col <= 62; ++col) ExpectCell(row, col, U'.', DarkGrey, Black);
    for (int col = 22; col <= 62; ++col) ExpectCell(16, col, U'.', DarkGrey, Black);
}

TEST_P(MainWindowRender, CellsBesideTheShadowAreUntouched) {
    ExpectCell(7, 61, U'.', LightGrey, Black);
    ExpectCell(7, 62, U'.', LightGrey, Black);
    ExpectCell(8, 63, U'.', LightGrey, Black);
    ExpectCell(16, 21, U'.', LightGrey, Black);
    ExpectCell(16, 63, U'.', LightGrey, Black);
    ExpectCell(17, 40, U'.', LightGrey, Black);
    ExpectCell(10, 19, U'.', LightGrey, Black);
}

INSTANTIATE_TEST_SUITE_P(Colours, MainWindowRender, ::testing::Values(ColourMode::Indexed, ColourMode::TrueColour),
                         [](const ::testing::TestParamInfo<ColourMode>& info) {
                             return std::string(info.param == ColourMode::Indexed ? "Indexed" : "TrueColour");
                         });

}  // namespace
