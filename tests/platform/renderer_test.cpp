// The screen renderer read back through libvterm: what a terminal shows
// after the bytes the renderer wrote.

#include "platform/posix/screen_renderer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/cp437.h"
#include "platform/posix/terminal.h"
#include "tests/support/vterm_readback.h"

namespace {

using posix::ColourMode;
using posix::CursorState;
using posix::ScreenRenderer;
using posix::VtermReadback;

// The renderer, the emulator and Video must share this size, or cells would be compared at the
// wrong places.
constexpr int Rows = 25;
constexpr int Columns = 80;

// The CGA's colour numbers as the ANSI palette numbers them (red = 1, blue = 4).
constexpr std::array<int, 8> AnsiColour = {0 /*black*/, 4 /*blue*/,    2 /*green*/, 6 /*cyan*/,
                                           1 /*red*/,   5 /*magenta*/, 3 /*brown*/, 7 /*grey*/};
// Indexed by the four colour bits of an attribute. Entry 6 is brown, with half the green that a
// plain dark yellow would have.
constexpr std::array<uint32_t, 16> CgaRgb = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                             0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                             0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

// Video memory as the renderer takes it: rows one after another, two bytes a cell, character
// before attribute. Row 24, column 79 starts at byte 3998 of 4000. Untouched cells hold character
// 0 in attribute 0.
struct Video {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(Rows * Columns * 2, 0);
    void Set(int row, int column, uint8_t ch, uint8_t attr) {
        bytes[(row * Columns + column) * 2] = ch;
        bytes[(row * Columns + column) * 2 + 1] = attr;
    }
    uint8_t Ch(int row, int column) const { return bytes[(row * Columns + column) * 2]; }
    uint8_t Attr(int row, int column) const { return bytes[(row * Columns + column) * 2 + 1]; }
};

// Every character and every attribute, in changing company: neighbours
// differ in foreground, background and blink.
Video SpreadFrame() {
    Video video;
    for (int i = 0; i < Rows * Columns; ++i) {
        // As 37 is odd, 256 cells in a row run through all 256 attributes. The added i / 256 gives
        // a character a new attribute on its next turn: character 1 has 37 in cell 1 and 38 in
        // cell 257.
        video.Set(i / Columns, i % Columns, static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i * 37 + i / 256));
    }
    return video;
}

std::string Indexed(int index) { return "index " + std::to_string(index); }
// Six upper-case digits, as in "rgb 0000AA": the text is compared with what ColourName returns, so
// the two forms must match exactly.
std::string Rgb(uint32_t rgb) {
    char text[16];
    std::snprintf(text, sizeof text, "rgb %06X", rgb);
    return text;
}

// What a cell of attribute attr must look like in a mode.
struct Expected {
    std::string foreground, background;
    bool bold, blink;
};
// Takes the attribute apart: bits 0 to 3 foreground, 4 to 6 background, 7 blink. For 9Eh that is
// yellow on blue, blinking: index 11 on 4 in Indexed, FFFF55 on 0000AA in TrueColour, and index 3
// in bold on 4 in LinuxConsole.
Expected ExpectedFor(uint8_t attr, ColourMode mode) {
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 0x07;
    const bool blink = (attr & 0x80) != 0;
    switch (mode) {
        case ColourMode::Indexed:
            return {Indexed(AnsiColour[fg & 7] + (fg >= 8 ? 8 : 0)), Indexed(AnsiColour[bg]), false, blink};
        case ColourMode::TrueColour: return {Rgb(CgaRgb[fg]), Rgb(CgaRgb[bg]), false, blink};
        // Here the intensity bit is expected as bold on one of the eight base colours, not as an
        // index from 8 up.
        case ColourMode::LinuxConsole: return {Indexed(AnsiColour[fg & 7]), Indexed(AnsiColour[bg]), fg >= 8, blink};
    }
    return {};
}

void ExpectScreenShows(const VtermReadback& screen, const Video& video, ColourMode mode) {
    // Stops after ten wrong cells, so that a frame that is wrong throughout does not bury the log
    // under 2000 messages.
    int mismatches = 0;
    for (int row = 0; row < Rows && mismatches < 10; ++row) {
        for (int column = 0; column < Columns && mismatches < 10; ++column) {
            const VtermReadback::Cell cell = screen.At(row, column);
            const Expected expected = ExpectedFor(video.Attr(row, column), mode);
            // Compared as the code page 437 glyph, so codes below 20h count as pictures and not as
            // control characters.
            const bool same = cell.ch == posix::Cp437Glyph(video.Ch(row, column)) &&
                              posix::ColourName(cell.foreground) == expected.foreground &&
                              posix::ColourName(cell.background) == expected.background && cell.bold == expected.bold &&
                              cell.blink == expected.blink;
            if (!same) {
                ++mismatches;
                ADD_FAILURE() << "row " << row << " column " << column << ": char " << int(video.Ch(row, column))
                              << " attr " << int(video.Attr(row, column)) << " shows U+" << std::hex
                              << uint32_t(cell.ch) << std::dec << " fg " << posix::ColourName(cell.foreground) << " bg "
                              << posix::ColourName(cell.background) << " bold " << cell.bold << " blink " << cell.blink
                              << "; expected fg " << expected.foreground << " bg " << expected.background << " bold "
                              << expected.bold << " blink " << expected.blink;
            }
        }
    }
}

// For tests of cells alone. The row comes first in a CursorState, then the column, then whether
// the cursor shows.
const CursorState Hidden{0, 0, false};

class RendererInMode : public testing::TestWithParam<ColourMode> {
protected:
    // Both are new for each test: the renderer has drawn nothing yet, so its first Frame writes
    // the whole screen, and later ones build on it.
    ScreenRenderer renderer{GetParam(), Rows, Columns};
    VtermReadback screen{Rows, Columns};
};

TEST_P(RendererInMode, EveryCharacterShowsItsGlyphInItsColours) {
    const Video video = SpreadFrame();
    screen.Feed(renderer.Frame(video.bytes, Hidden));
    ExpectScreenShows(screen, video, GetParam());
}

TEST_P(RendererInMode, UnchangedFrameWritesNothing) {
    const Video video = SpreadFrame();
    const CursorState cursor{12, 40, true};
    // Shows that the first call did write something; without this, a renderer that never writes
    // would pass the next check.
    ASSERT_FALSE(renderer.Frame(video.bytes, cursor).empty());
    EXPECT_EQ(renderer.Frame(video.bytes, cursor), "");
}

TEST_P(RendererInMode, ChangedCellsAloneBringTheScreenUpToDate) {
    Video video = SpreadFrame();
    const std::string first = renderer.Frame(video.bytes, Hidden);
    screen.Feed(first);
    // Single cells, runs, short gaps in the same and in other attributes,
    // the last column and the last cell.
    video.Set(0, 0, 'A', 0x1E);
    video.Set(3, 10, 'B', 0x1E);
    video.Set(3, 12, 'C', 0x1E);
    for (int column = 20; column < 30; ++column) video.Set(7, column, 0xCD, 0x4F);
    video.Set(7, 32, 0xBA, 0x4F);
    // This cell and the next are neighbours in memory and share an attribute but lie on different
    // rows, so a run must not carry on blindly past the last column.
    video.Set(9, 79, 0xBB, 0x70);
    video.Set(10, 0, 0xC8, 0x70);
    // The bottom right cell, where a terminal that wrapped after writing would scroll the whole
    // screen.
    video.Set(24, 79, 0xDB, 0x8C);
    video.Set(12, 5, 'x', 0x07);
    video.Set(12, 6, 'y', 0x07);  // a gap to a changed attribute only
    // The character stays and the attribute changes, so comparing characters alone would miss it.
    video.Set(12, 8, video.Ch(12, 8), 0x2A);
    const std::string second = renderer.Frame(video.bytes, Hidden);
    // Fed to the same emulator on top of the first frame: cells that the second frame leaves out
    // must still be right from before.
    screen.Feed(second);
    ExpectScreenShows(screen, video, GetParam());
    EXPECT_LT(second.size() * 10, first.size()) << "only the changes are written";
}

TEST_P(RendererInMode, NoControlByteReachesTheTerminal) {
    // The frame holds all 256 character codes, among them 1Bh, 07h and 7Fh, which would act as
    // controls if sent as they are.
    const std::string bytes = renderer.Frame(SpreadFrame().bytes, CursorState{3, 4, true});
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<uint8_t>(bytes[i]);
        if (byte == 0x1B) {
            // Only CSI sequences, each ending at its final byte.
            ASSERT_LT(i + 1, bytes.size());
            ASSERT_EQ(bytes[i + 1], '[');
            // Steps over Esc and the bracket, then over the parameters to the final byte, 40h to
            // 7Eh; the loop's own increment passes that one.
            i += 2;
            while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
            continue;
        }
        EXPECT_GE(byte, 0x20) << "at " << i;
        EXPECT_NE(byte, 0x7F) << "at " << i;
        // C1 controls in UTF-8 are C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < bytes.size()) {
            EXPECT_GE(static_cast<uint8_t>(bytes[i + 1]), 0xA0) << "at " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RendererInMode,
                         testing::Values(ColourMode::Indexed, ColourMode::TrueColour, ColourMode::LinuxConsole),
                         [](const testing::TestParamInfo<ColourMode>& info) {
                             switch (info.param) {
                                 case ColourMode::Indexed: return "Indexed";
                                 case ColourMode::TrueColour: return "TrueColour";
                                 case ColourMode::LinuxConsole: return "LinuxConsole";
                             }
                             return "Unknown";
                         });

TEST(Renderer, TerminalCursorFollowsTheConsoleCursorAndItsVisibility) {
    ScreenRenderer renderer(ColourMode::Indexed, Rows, Columns);
    VtermReadback screen(Rows, Columns);
    Video video;
    screen.Feed(renderer.Frame(video.bytes, CursorState{10, 5, true}));
    EXPECT_EQ(screen.Cursor().row, 10);
    EXPECT_EQ(screen.Cursor().col, 5);
    EXPECT_TRUE(screen.CursorVisible());

    // With the cells unchanged, a cursor move alone is written, and its position counts from 1:
    // row 24, column 79 becomes 25;80.
    const std::string moveOnly = renderer.Frame(video.bytes, CursorState{24, 79, true});
    EXPECT_EQ(moveOnly, "\x1b[25;80H");
    screen.Feed(moveOnly);
    EXPECT_EQ(screen.Cursor().row, 24);
    EXPECT_EQ(screen.Cursor().col, 79);

    screen.Feed(renderer.Frame(video.bytes, CursorState{24, 79, false}));
    EXPECT_FALSE(screen.CursorVisible());

    // Drawing the corner cell moves the terminal's cursor there, so the frame has to set it back
    // to the console's position as well as show it again.
    video.Set(0, 0, 'Z', 0x07);
    screen.Feed(renderer.Frame(video.bytes, CursorState{2, 3, true}));
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_EQ(screen.Cursor().row, 2);
    EXPECT_EQ(screen.Cursor().col, 3);
}

TEST(Renderer, LargerTerminalShowsTheScreenTopLeftAndNothingStaleBesideIt) {
    ScreenRenderer renderer(ColourMode::Indexed, Rows, Columns);
    VtermReadback screen(30, 100);
    // Fills the terminal with old text, so that a cell the renderer does not clear shows up as an
    // X.
    screen.Feed(std::string(30 * 100, 'X'));
    const Video video = SpreadFrame();
    screen.Feed(renderer.Frame(video.bytes, Hidden));
    ExpectScreenShows(screen, video, ColourMode::Indexed);
    for (int row = 0; row < 30; ++row) {
        // Beside the screen the check starts at column 80; in rows 25 to 29, below it, at column
        // 0.
        for (int column = row < Rows ? Columns : 0; column < 100; ++column) {
            ASSERT_EQ(screen.At(row, column).ch, U' ') << row << "," << column;
        }
    }
}

TEST(Renderer, InvalidatedRendererDrawsEverythingAgain) {
    ScreenRenderer renderer(ColourMode::Indexed, Rows, Columns);
    const Video video = SpreadFrame();
    const std::string first = renderer.Frame(video.bytes, Hidden);
    // Without this call the unchanged frame would come out empty and the # signs fed below would
    // stay on the terminal.
    renderer.Invalidate();
    VtermReadback screen(Rows, Columns);
    screen.Feed(std::string(Rows * Columns, '#'));
    screen.Feed(renderer.Frame(video.bytes, Hidden));
    ExpectScreenShows(screen, video, ColourMode::Indexed);
}

struct ProfileCase {
    const char* term;
    const char* colorterm;
    ColourMode colours;
    bool mouse;
};

class TerminalProfiles : public testing::TestWithParam<ProfileCase> {};

TEST_P(TerminalProfiles, TermAndColortermChooseColoursAndMouse) {
    const ProfileCase& c = GetParam();
    const posix::TerminalProfile profile = posix::ProfileFor(c.term, c.colorterm);
    EXPECT_EQ(profile.colours, c.colours);
    EXPECT_EQ(profile.mouse, c.mouse);
}

// A COLORTERM of truecolor or 24bit selects 24-bit colour, but the linux console keeps its own
// mode whatever COLORTERM says. It gets no mouse, and neither do dumb, vt100 and an empty TERM.
INSTANTIATE_TEST_SUITE_P(Table, TerminalProfiles,
                         testing::Values(ProfileCase{"xterm", "", ColourMode::Indexed, true},
                                         ProfileCase{"xterm-256color", "truecolor", ColourMode::TrueColour, true},
                                         ProfileCase{"xterm-kitty", "24bit", ColourMode::TrueColour, true},
                                         ProfileCase{"tmux-256color", "", ColourMode::Indexed, true},
                                         ProfileCase{"screen", "", ColourMode::Indexed, true},
                                         ProfileCase{"rxvt-unicode-256color", "", ColourMode::Indexed, true},
                                         ProfileCase{"alacritty", "truecolor", ColourMode::TrueColour, true},
                                         ProfileCase{"foot", "", ColourMode::Indexed, true},
                                         ProfileCase{"linux", "", ColourMode::LinuxConsole, false},
                                         ProfileCase{"linux", "truecolor", ColourMode::LinuxConsole, false},
                                         ProfileCase{"dumb", "", ColourMode::Indexed, false},
                                         ProfileCase{"", "", ColourMode::Indexed, false},
                                         ProfileCase{"vt100", "", ColourMode::Indexed, false}));

}  // namespace
