/*
 * Shows numbered lines in TopWindow with a movable bar, and builds a text-file viewer on top of
 * that. ViewFile reads the file into heap blocks through StoreFileLine and AddLine, opens a
 * window, lets PickList run, then closes the window and frees the blocks. PickList keeps its
 * position in a PickState, which ActOnKey changes and the painting helpers read. Line numbers
 * start at 1 throughout, and 0 means nothing was picked.
 */
#include "winlib/picklist.h"

#include <algorithm>
#include <cstring>

#include "platform/dos.h"
#include "platform/machine.h"
#include "winlib/files.h"
#include "winlib/input.h"
#include "winlib/screen.h"
#include "winlib/strings.h"
#include "winlib/windows.h"

namespace {

// Reading stops once this many entries are taken; the pieces of the line
// read last may still follow.
constexpr int16_t StopReadingAt = 1998;

// Number must be an entry that AddLine has filled, because the length byte is read through the
// pointer without a null check.
String255 LineText(const LineTable& lines, int32_t number) {
    const uint8_t* block = lines[static_cast<std::size_t>(number)];
    return String255(std::string_view(reinterpret_cast<const char*>(block + 1), block[0]));
}

// The state of a running pick list: line count, page rows, the line under
// the bar and the bar's interior row.
struct PickState {
    const LineTable* lines;
    int32_t count;
    int32_t pageRows;
    int32_t current;
    int32_t barRow;
};

// Clears the interior, then writes lines from first on and returns how many fitted. Near the end
// the page is short: with 100 lines and 10 rows, first = 98 shows 3.
int32_t DrawPickPage(const PickState& pick, int32_t first) {
    const WindowRecord& w = *TopWindow;
    FillBlock(static_cast<int16_t>(w.row + 1), static_cast<int16_t>(w.col + 1), static_cast<int16_t>(w.height - 2),
              static_cast<int16_t>(w.width - 2), ' ', w.attr);
    const int32_t shown = std::min(pick.pageRows, pick.count - first + 1);
    for (int32_t k = 1; k <= shown; ++k) {
        WindowWrite(static_cast<int16_t>(k), 2, LineText(*pick.lines, first + k - 1));
    }
    return shown;
}

void PaintBarRow(const PickState& pick, uint16_t attr) {
    const WindowRecord& w = *TopWindow;
    PaintAttr(static_cast<int16_t>(w.row + pick.barRow), static_cast<int16_t>(w.col + 1), 1,
              static_cast<int16_t>(w.width - 2), attr);
}

// Changes current and barRow together. After a one-line scroll the new row is still blank;
// PickList writes its text once this returns.
void ActOnKey(PickState& pick, uint8_t ext) {
    int32_t& c = pick.current;
    int32_t& r = pick.barRow;
    const int32_t n = pick.count;
    const int32_t p = pick.pageRows;
    switch (ext) {
        case KeyDown:
            if (c < n) {
                ++c;
                ++r;
                // Past the last row the bar stays where it is and the text moves up instead.
                if (r > p) {
                    r = p;
                    ScrollWindow('U');
                }
            }
            break;
        case KeyUp:
            if (c > 1) {
                --c;
                --r;
                if (r < 1) {
                    r = 1;
                    ScrollWindow('D');
                }
            }
            break;
        case KeyPgUp:
            if (c > 1) {
                if (r == 1) {
                    c = std::max<int32_t>(c - p, 1);
                    DrawPickPage(pick, c);
                } else {
                    c = c - r + 1;
                }
                r = 1;
            }
            break;
        case KeyPgDn:
            if (c < n) {
                // On the bottom row the next page is drawn and the bar goes to its last filled
                // row. Since c < n, at least one line is left to show.
                if (r == p) {
                    const int32_t first = c + 1;
                    const int32_t shown = DrawPickPage(pick, first);
                    r = shown;
                    c = first + shown - 1;
                } else if (c + p - r > n) {
                    r = r + n - c;
                    c = n;
                } else {
                    c = c + p - r;
                    r = p;
                }
            }
            break;
        case KeyHome:
            if (c != 1) {
                c = 1;
                r = 1;
                // When all lines fit, pageRows equals count and the page on show is already right,
                // so no redraw is needed.
                if (p != n) DrawPickPage(pick, 1);
            }
            break;
        case KeyEnd:
            if (c != n) {
                if (p != n) DrawPickPage(pick, n - p + 1);
                c = n;
                r = p;
            }
            break;
        default: break;
    }
}

// Cuts a file line into pieces that fit the window and stores them.
void StoreFileLine(int16_t& count, LineTable& lines, String255 line, int16_t pieceLength) {
    // With pieces of 76 characters, a line of 200 becomes 76, 76 and 48. The piece length must be
    // at least 1 or this loop would not end; ViewFile sees to that.
    if (line.Length() > static_cast<std::size_t>(pieceLength)) {
        while (!line.Empty()) {
            AddLine(count, lines, line.Copy(1, static_cast<std::size_t>(pieceLength)));
            line.Delete(1, static_cast<std::size_t>(pieceLength));
        }
    } else {
        // A blank line is stored as one space, because WriteAt draws nothing for an empty text.
        if (line.Empty()) line = " ";
        AddLine(count, lines, line);
    }
}

}  // namespace

void AddLine(int16_t& count, LineTable& lines, String255 text) {
    // The table is full: later lines are not kept.
    if (count >= MaxLines) return;
    // Raised before the store, so the first line goes to entry 1 and entry 0 stays unused.
    count = static_cast<int16_t>(count + 1);
    const auto size = static_cast<uint16_t>(text.Length() + 1);
    if (MaxAvail() < size) WindowError(2, 2);
    auto* block = static_cast<uint8_t*>(GetMem(size));
    block[0] = static_cast<uint8_t>(text.Length());
    std::memcpy(block + 1, text.View().data(), text.Length());
    lines[static_cast<std::size_t>(count)] = block;
}

// Each block's size is worked out from its length byte, which must be unchanged since AddLine. The
// caller's count is not reset, so a second call with it would read through null entries.
void FreeLines(int16_t count, LineTable& lines) {
    for (int16_t i = 1; i <= count; ++i) {
        uint8_t* block = lines[static_cast<std::size_t>(i)];
        FreeMem(block, static_cast<uint16_t>(block[0] + 1));
        lines[static_cast<std::size_t>(i)] = nullptr;
    }
}

int16_t PickList(LineTable& lines, uint16_t count, uint16_t start, uint16_t barAttr) {
    const int32_t n = std::min<int32_t>(count, MaxLines);
    // Nothing to choose from.
    if (n == 0) return 0;
    const WindowRecord& w = *TopWindow;
    const int32_t interior = w.height - 2;
    // A start outside 1 to n falls back to the first line.
    const int32_t s = start >= 1 && start <= n ? start : 1;
    PickState pick{&lines, n, n <= interior ? n : interior, s, 1};
    if (n <= interior) {
        DrawPickPage(pick, 1);
        pick.barRow = s;
    } else {
        DrawPickPage(pick, s);
        pick.barRow = 1;
    }

    for (;;) {
        PaintBarRow(pick, barAttr);
        uint8_t ch = 0;
        uint8_t ext = 0;
        GetKey(ch, ext);
        // Takes the bar off while barRow still names the old row; after ActOnKey that row could no
        // longer be found.
        PaintBarRow(pick, w.attr);
        ActOnKey(pick, ext);
        // The line that scrolled into view goes on its row; the bar covers
        // the rest of the row at the next pass.
        if (ch != Esc) {
            WriteAt(static_cast<int16_t>(w.row + pick.barRow), static_cast<int16_t>(w.col + 2),
                    LineText(lines, pick.current), barAttr);
        }
        if (ch == Enter) return static_cast<int16_t>(pick.current);
        if (ch == Esc) return 0;
    }
}

// Returns the number of the stored piece, not of the file line: if the first line was cut in two,
// the second file line is number 3.
int16_t ViewFile(String255 fileName, String255 title, int16_t titlePosition, int16_t row, int16_t col, int16_t height,
                 int16_t width, uint16_t attr, uint16_t frameAttr, uint16_t style, uint16_t barAttr) {
    const BoundedString<79> name(fileName);
    int16_t count = 0;
    if (!FileExists(name)) return 0;

    // A file that cannot be read shows nothing, as a missing one: an I/O
    // error exit would reach the batch file as if it were an event's code.
    TextFile file;
    OpenTextRead(file, name.View());
    if (IoResult() != 0) return 0;
    // Four columns go to the frame and to one blank cell inside it on each side.
    const auto pieceLength = static_cast<int16_t>(std::max(width - 4, 1));
    LineTable lines{};
    bool readable = true;
    int16_t failedReads = 0;
    for (;;) {
        String255 line;
        ReadTextLine(file, line);
        if (IoResult() == 0) {
            StoreFileLine(count, lines, line, pieceLength);
            // Only failures in a row count towards the limit.
            failedReads = 0;
        } else if (++failedReads >= MaxLines) {
            // Reads that fail without ever reaching the end: the file
            // cannot be read.
            readable = false;
            break;
        }
        const bool atEnd = EndOfText(file);
        if (IoResult() != 0) {
            readable = false;
            break;
        }
        if (atEnd || count >= StopReadingAt) break;
    }
    CloseText(file);
    if (IoResult() != 0) readable = false;
    if (!readable || count == 0) {
        FreeLines(count, lines);
        return 0;
    }

    OpenWindow(row, col, height, width, attr, frameAttr, style);
    WindowTitle(titlePosition, frameAttr, title);
    if (count > height - 2) WindowTitle(5, frameAttr, "[ more ]");
    const int16_t result = PickList(lines, static_cast<uint16_t>(count), 1, barAttr);
    // The window closes before the lines are freed, as PickList reads them for as long as it runs.
    CloseWindow();
    FreeLines(count, lines);
    return result;
}
