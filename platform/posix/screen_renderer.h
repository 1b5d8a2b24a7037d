#pragma once
// Video memory to terminal bytes: the attribute as SGR colours of the CGA
// palette, each cell's CP437 glyph as UTF-8, and only what changed since the
// frame last presented. Pure: the terminal writes what it returns.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/ansi_writer.h"

namespace posix {

enum class ColourMode {
    Indexed,       // SGR 30-37 / 90-97 on 40-47
    TrueColour,    // the exact CGA colours as 38;2 / 48;2
    LinuxConsole,  // eight colours; bold makes the foreground bright
};

// What a cell's attribute byte asks for: CGA colour numbers (0 black,
// 1 blue ... 15 white) and bit 7 as blink.
struct Pen {
    uint8_t foreground = 7;
    uint8_t background = 0;
    bool blink = false;
    friend bool operator==(const Pen&, const Pen&) = default;
};
Pen PenFor(uint8_t attribute);

// The 24-bit colour the CGA shows for a colour number 0-15.
struct Rgb {
    uint8_t red, green, blue;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
Rgb CgaRgb(uint8_t colour);

// The SGR that moves the terminal from pen `from` (unknown: nullopt, which
// resets first) to pen `to`; nothing when they are the same.
void WritePenChange(AnsiWriter& out, const std::optional<Pen>& from, const Pen& to, ColourMode mode);

struct CursorState {
    uint8_t row = 0, column = 0;  // 0-based screen cell
    bool visible = true;
    friend bool operator==(const CursorState&, const CursorState&) = default;
};

class ScreenRenderer {
public:
    ScreenRenderer(ColourMode mode, int rows, int columns);

    // The bytes that take the terminal from the last frame to this one: the
    // cells of video (character, attribute, row after row) and the cursor.
    // Empty when nothing changed.
    std::string Frame(std::span<const uint8_t> video, CursorState cursor);

    // Whether Frame would write anything: a cell or the cursor differs from
    // what was last presented, or the terminal's content is unknown.
    bool Changed(std::span<const uint8_t> video, CursorState cursor) const;

    // The terminal's content is unknown (start, resume after a stop): the
    // next frame clears it and draws every cell.
    void Invalidate();

    // Where the terminal cursor is, as the frames left it.
    std::optional<CursorState> TerminalCursor() const;

    int Rows() const { return rows_; }
    int Columns() const { return columns_; }

private:
    struct Position {
        int row, column;  // 0-based
        friend bool operator==(const Position&, const Position&) = default;
    };
    void DrawCell(AnsiWriter& out, int row, int column, uint8_t ch, uint8_t attribute);
    void MoveTo(AnsiWriter& out, int row, int column);

    ColourMode mode_;
    int rows_, columns_;
    std::vector<uint8_t> shown_;  // the cells as presented, video's layout
    bool valid_ = false;
    std::optional<Pen> pen_;      // the terminal's present rendition
    std::optional<Position> at_;  // the terminal cursor; unknown after the last column
    std::optional<bool> cursorShown_;
    std::optional<CursorState> lastCursor_;  // as asked for by the last frame
};

}  // namespace posix
