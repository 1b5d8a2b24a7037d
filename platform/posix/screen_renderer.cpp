/*
 * Turns character and attribute byte pairs into the escape sequences and text that bring a
 * terminal from the last frame to the present one. Frame compares the cells with its stored copy
 * and draws the changed runs through DrawCell, which sends a cursor move or a pen change only
 * where the tracked position or pen differs. That tracked state describes the terminal only if the
 * returned bytes reach it complete and in order. After anything else has written there, Invalidate
 * makes the next Frame start from nothing.
 */
#include "platform/posix/screen_renderer.h"

#include <algorithm>
#include <array>

#include "platform/posix/cga_colour.h"
#include "platform/posix/cp437.h"

namespace posix {
namespace {

constexpr std::array<Rgb, 16> CgaPalette = {{
    {0x00, 0x00, 0x00},
    {0x00, 0x00, 0xAA},
    {0x00, 0xAA, 0x00},
    {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00},
    {0xAA, 0x00, 0xAA},
    {0xAA, 0x55, 0x00},
    {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55},
    {0x55, 0x55, 0xFF},
    {0x55, 0xFF, 0x55},
    {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55},
    {0xFF, 0x55, 0xFF},
    {0xFF, 0xFF, 0x55},
    {0xFF, 0xFF, 0xFF},
}};

// An unchanged run this short between changed cells is rewritten rather
// than jumped over: a cursor move costs more bytes.
constexpr int BridgeLimit = 4;

// Up to: reset, 38;2;r;g;b, 48;2;r;g;b, blink, bold.
using SgrParameters = std::array<int, 14>;

// Add does no bounds check and relies on the array's size. The longest change, true colour after a
// reset with blink, takes 1 + 5 + 5 + 1 = 12 of the 14 places.
struct SgrBuilder {
    SgrParameters values{};
    std::size_t count = 0;
    void Add(int value) { values[count++] = value; }
    void AddColour(bool foreground, uint8_t colour, ColourMode mode) {
        switch (mode) {
            case ColourMode::TrueColour: {
                const Rgb rgb = CgaRgb(colour);
                Add(foreground ? 38 : 48);
                Add(2);
                Add(rgb.red);
                Add(rgb.green);
                Add(rgb.blue);
                break;
            }
            case ColourMode::Indexed:
                if (foreground) {
                    // ANSI swaps red and blue against CGA, so the low three bits are mapped and
                    // brightness picks the base: light red, 12, becomes 91.
                    Add((colour >= 8 ? 90 : 30) + AnsiFromCga(colour & 7));
                } else {
                    Add((colour >= 8 ? 100 : 40) + AnsiFromCga(colour & 7));
                }
                break;
            case ColourMode::LinuxConsole:
                // The console has no bright backgrounds; a bright foreground is bold.
                Add((foreground ? 30 : 40) + AnsiFromCga(colour & 7));
                break;
        }
    }
};

bool Bright(uint8_t colour) { return colour >= 8; }

}  // namespace

// 0x9E, for example, gives foreground 14, background 1 and blink on.
Pen PenFor(uint8_t attribute) {
    return Pen{static_cast<uint8_t>(attribute & 0x0F), static_cast<uint8_t>((attribute >> 4) & 0x07),
               (attribute & 0x80) != 0};
}

Rgb CgaRgb(uint8_t colour) { return CgaPalette[colour & 0x0F]; }

// An empty `from` means the terminal's pen is unknown: it never equals `to`, so a reset goes first
// and both colours follow.
void WritePenChange(AnsiWriter& out, const std::optional<Pen>& from, const Pen& to, ColourMode mode) {
    if (from == to) return;
    SgrBuilder sgr;
    const bool reset = !from.has_value();
    if (reset) sgr.Add(0);
    const bool linux = mode == ColourMode::LinuxConsole;
    if (linux) {
        const bool wasBold = !reset && Bright(from->foreground);
        if (Bright(to.foreground) && !wasBold) sgr.Add(1);
        if (!Bright(to.foreground) && wasBold) sgr.Add(22);
        // Compares the hue alone, since brightness went out as bold above: 7 to 15 sends just 1,
        // and 12 to 4 just 22.
        if (reset || (from->foreground & 7) != (to.foreground & 7)) sgr.AddColour(true, to.foreground, mode);
    } else if (reset || from->foreground != to.foreground) {
        sgr.AddColour(true, to.foreground, mode);
    }
    if (reset || from->background != to.background) sgr.AddColour(false, to.background, mode);
    // A reset has already turned blink off, so after one only switching it on needs a parameter.
    if (reset ? to.blink : from->blink != to.blink) sgr.Add(to.blink ? 5 : 25);
    out.Sgr(std::span<const int>(sgr.values.data(), sgr.count));
}

ScreenRenderer::ScreenRenderer(ColourMode mode, int rows, int columns)
    : mode_(mode), rows_(rows), columns_(columns), shown_(static_cast<std::size_t>(rows * columns * 2)) {}

bool ScreenRenderer::Changed(std::span<const uint8_t> video, CursorState cursor) const {
    const std::size_t bytes = static_cast<std::size_t>(rows_ * columns_) * 2;
    // Without a valid frame the answer is yes whatever the cells hold; with one, a buffer too
    // short counts as unchanged, as Frame would draw nothing from it.
    if (!valid_ || video.size() < bytes) return !valid_;
    // Limited as in Frame, which stores the limited position; otherwise a cursor beyond the edge
    // would count as changed at every call.
    cursor.row = static_cast<uint8_t>(std::min<int>(cursor.row, rows_ - 1));
    cursor.column = static_cast<uint8_t>(std::min<int>(cursor.column, columns_ - 1));
    if (lastCursor_ != cursor) return true;
    return !std::equal(shown_.begin(), shown_.end(), video.begin());
}

void ScreenRenderer::Invalidate() {
    valid_ = false;
    // Emptied rather than set to defaults: an unknown pen, position or visibility matches nothing,
    // so each is sent afresh when next needed.
    pen_.reset();
    at_.reset();
    cursorShown_.reset();
    lastCursor_.reset();
}

std::optional<CursorState> ScreenRenderer::TerminalCursor() const {
    // The position is unknown after a cell in the last column, which a frame with a hidden cursor
    // can end on.
    if (!at_ || !cursorShown_) return std::nullopt;
    return CursorState{static_cast<uint8_t>(at_->row), static_cast<uint8_t>(at_->column), *cursorShown_};
}

void ScreenRenderer::MoveTo(AnsiWriter& out, int row, int column) {
    if (at_ == Position{row, column}) return;
    // Positions here count from 0, the terminal's from 1.
    out.MoveTo(row + 1, column + 1);
    at_ = Position{row, column};
}

void ScreenRenderer::DrawCell(AnsiWriter& out, int row, int column, uint8_t ch, uint8_t attribute) {
    MoveTo(out, row, column);
    const Pen pen = PenFor(attribute);
    WritePenChange(out, pen_, pen, mode_);
    pen_ = pen;
    out.Text(Cp437Utf8(ch));
    // After the last column the terminal waits to wrap: where the next
    // character goes is not worth guessing.
    if (column + 1 < columns_) {
        at_ = Position{row, column + 1};
    } else {
        at_.reset();
    }
}

std::string ScreenRenderer::Frame(std::span<const uint8_t> video, CursorState cursor) {
    const std::size_t cells = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_);
    // Returns before any state is touched, so the next full-sized buffer is still compared with
    // what was last drawn.
    if (video.size() < cells * 2) return {};
    cursor.row = static_cast<uint8_t>(std::min<int>(cursor.row, rows_ - 1));
    cursor.column = static_cast<uint8_t>(std::min<int>(cursor.column, columns_ - 1));

    AnsiWriter cellsOut;
    const bool full = !valid_;
    if (full) {
        // Cleared in the terminal's own colours; the cells bring their own.
        cellsOut.SgrReset();
        cellsOut.EraseDisplay();
        // The reset left the terminal's default colours, which no Pen describes, so the first cell
        // must send its whole pen.
        pen_.reset();
    }
    for (int row = 0; row < rows_; ++row) {
        const std::size_t rowStart = static_cast<std::size_t>(row * columns_) * 2;
        auto changed = [&](int column) {
            const std::size_t at = rowStart + static_cast<std::size_t>(column) * 2;
            return full || video[at] != shown_[at] || video[at + 1] != shown_[at + 1];
        };
        int column = 0;
        while (column < columns_) {
            if (!changed(column)) {
                ++column;
                continue;
            }
            // A changed run, with short unchanged gaps of the run's rendition
            // folded in.
            int end = column + 1;
            for (;;) {
                while (end < columns_ && changed(end)) ++end;
                // Looks past the unchanged cells for the next change. With cells 10 and 15
                // changed, end is 11 and next stops at 15, so the gap of four is bridged; had the
                // change been at 16, the run would end here.
                int next = end;
                while (next < columns_ && !changed(next) && next - end < BridgeLimit) ++next;
                if (next >= columns_ || !changed(next)) break;
                // A gap in another pen would cost colour changes on top of its characters, so it
                // is folded in only when all of it matches the run's last cell.
                const Pen runPen = PenFor(video[rowStart + static_cast<std::size_t>(end - 1) * 2 + 1]);
                bool samePen = true;
                for (int gap = end; gap < next; ++gap) {
                    samePen = samePen && PenFor(video[rowStart + static_cast<std::size_t>(gap) * 2 + 1]) == runPen;
                }
                if (!samePen) break;
                end = next;
            }
            for (int cell = column; cell < end; ++cell) {
                const std::size_t at = rowStart + static_cast<std::size_t>(cell) * 2;
                DrawCell(cellsOut, row, cell, video[at], video[at + 1]);
            }
            column = end;
        }
    }
    // The new cells count as shown from here on, before the caller has written anything.
    std::copy(video.begin(), video.begin() + static_cast<std::ptrdiff_t>(cells * 2), shown_.begin());
    valid_ = true;
    lastCursor_ = cursor;

    // A second writer, because the hide sequence must precede the cells, yet whether it is needed
    // is known only once they have been gone through.
    AnsiWriter out;
    // Unknown visibility is taken as shown, so the cursor gets hidden then too.
    if (!cellsOut.Empty() && cursorShown_.value_or(true)) {
        // Hidden while the cells are drawn, so it does not flicker across them.
        out.CursorVisible(false);
        cursorShown_ = false;
    }
    out.Text(cellsOut.Bytes());
    if (cursor.visible) {
        // The move comes before the cursor is shown, so it appears directly at its place. With no
        // cell changed and the cursor already there and visible, the result is empty.
        MoveTo(out, cursor.row, cursor.column);
        if (cursorShown_ != true) {
            out.CursorVisible(true);
            cursorShown_ = true;
        }
    } else if (cursorShown_ != false) {
        out.CursorVisible(false);
        cursorShown_ = false;
    }
    return out.Take();
}

}  // namespace posix
