/*
 * Draws window frames in text mode, with an optional growing animation and shadow. DrawFrame turns
 * a 1-based position and a size into zero-based, inclusive edges in the global FrameRecord, and
 * DrawBox draws whatever box that record holds. When ExplodeWindows is set, Explode moves those
 * same edges from the centre outwards, drawing at each step, and EndExplode sets the final ones
 * before the last DrawBox. The shadow comes last and is placed from the arguments. As all steps
 * share one record, one frame must be finished before the next begins.
 */
#include "winlib/frames.h"

#include "platform/console.h"
#include "winlib/screen.h"

// The row number is the style number passed to DrawFrame, so rows must keep their places. Row 0
// also serves styles beyond the table.
const std::array<FrameStyle, 17> FrameStyles = {{
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
    {0xDA, 0xBF, 0xC0, 0xD9, 0xB3, 0xC4},
    {0xC9, 0xBB, 0xC8, 0xBC, 0xBA, 0xCD},
    {0xD5, 0xB8, 0xD4, 0xBE, 0xB3, 0xCD},
    {0xD6, 0xB7, 0xD3, 0xBD, 0xBA, 0xC4},
    {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB},
    {0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0},
    {0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1},
    {0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2},
    {0xC2, 0xC2, 0xC0, 0xD9, 0xB3, 0xC4},
    {0xCB, 0xCB, 0xC8, 0xBC, 0xBA, 0xCD},
    {0xD1, 0xD1, 0xD4, 0xBE, 0xB3, 0xCD},
    {0xD2, 0xD2, 0xD3, 0xBD, 0xBA, 0xC4},
    {0xC3, 0xB4, 0xC0, 0xD9, 0xB3, 0xC4},
    {0xCC, 0xB9, 0xC8, 0xBC, 0xBA, 0xCD},
    {0xC6, 0xB5, 0xD4, 0xBE, 0xB3, 0xCD},
    {0xC7, 0xB6, 0xD3, 0xBD, 0xBA, 0xC4},
}};

FrameRecordType FrameRecord{};
// Null means nothing is recorded. This code neither allocates nor frees the record.
FrameTraceRecord* FrameTrace = nullptr;

// 1 to 10 draw a shadow, other values none. Odd kinds put it on the left and even ones on the
// right; 1 and 2 pass on only an attribute, 3 to 10 also a fill character.
uint16_t ShadowType = 0;
uint16_t ShadowAttr = 0;
bool ExplodeWindows = false;
// Passes per animation step: 500 passes of 200 spins make 100000 additions. With 0 the box grows
// without any wait.
uint16_t ExplodeDelay = 500;

namespace {

// The order must match the one in which DrawFrame fills FrameRecord.chars.
enum CharIndex { TopLeft, TopRight, BottomLeft, BottomRight, Vertical, Horizontal };

// One empty busy-wait pass is far too short on a present-day processor to
// be seen, so each pass spins a little.
constexpr int SpinsPerPass = 200;

void ExplodeWait() {
    // Volatile, so that the compiler cannot drop the empty loop. The largest delay gives 65535 *
    // 200 = 13107000, which fits an int.
    volatile int spin = 0;
    for (uint16_t pass = 0; pass < ExplodeDelay; ++pass) {
        for (int i = 0; i < SpinsPerPass; ++i) spin = spin + 1;
    }
    if (FrameTrace != nullptr) FrameTrace->waits = static_cast<uint16_t>(FrameTrace->waits + 1);
}

void NoteBox() {
    // Boxes beyond the capacity are dropped and the earliest kept. Each carries the number of
    // waits so far, which tells the animation step it was drawn in.
    if (FrameTrace == nullptr || FrameTrace->count >= FrameTraceRecord::Capacity) return;
    FrameTrace->boxes[FrameTrace->count] = {FrameRecord.left, FrameRecord.top, FrameRecord.right, FrameRecord.bottom,
                                            FrameTrace->waits};
    ++FrameTrace->count;
}

ScreenCell FrameCell(CharIndex which) { return {FrameRecord.chars[which], FrameRecord.frameAttr}; }

// The state of the growing box's edges: which have reached their target
// and been counted.
struct ExplodeEdges {
    // Indexed 0 left, 1 right, 2 top, 3 bottom, as Explode passes them. The flags keep an edge
    // that arrived early from being counted again on each later step.
    bool counted[4] = {false, false, false, false};
    int finished = 0;
};

// An edge has reached its target. Answers true when the animation is over:
// the first comparison after all four edges were counted ends it.
bool EdgeAtTarget(ExplodeEdges& edges, int edge) {
    // Tested before counting, so the edge that brings the count to four does not end the animation
    // itself; the next comparison does, be it in the same step or the following one.
    if (edges.finished == 4) return true;
    if (!edges.counted[edge]) {
        edges.counted[edge] = true;
        ++edges.finished;
    }
    return false;
}

// Moves a side edge up to three cells towards its target by step, comparing
// after the first and second moves. Answers true when the animation is over.
bool GrowSideEdge(ExplodeEdges& edges, int edge, uint8_t& position, uint8_t target, int step) {
    if (position == target) return EdgeAtTarget(edges, edge);
    for (int move = 1; move <= 3; ++move) {
        position = static_cast<uint8_t>(position + step);
        // The third move is not compared, so an edge 3 cells away arrives in this step but is
        // counted at the start of the next. One 2 cells away is counted at once. Either way it
        // cannot run past its target.
        if (move < 3 && position == target) return EdgeAtTarget(edges, edge);
    }
    return false;
}

// Moves one row a step against up to three columns, and notices the arrival only on the next call.
bool GrowRowEdge(ExplodeEdges& edges, int edge, uint8_t& position, uint8_t target, int step) {
    if (position == target) return EdgeAtTarget(edges, edge);
    position = static_cast<uint8_t>(position + step);
    return false;
}

void Explode() {
    // DrawBox reads the live edges, so the final ones are set aside while those grow.
    FrameRecord.targetLeft = FrameRecord.left;
    FrameRecord.targetTop = FrameRecord.top;
    FrameRecord.targetRight = FrameRecord.right;
    FrameRecord.targetBottom = FrameRecord.bottom;
    // Edges 9 and 70 give 70 - 61 / 2 = 40, so the box starts at columns 39 to 41. The window must
    // be at least 3 by 3 cells: only then does each target lie at or beyond its starting edge, in
    // the direction that edge moves.
    const auto centreCol =
        static_cast<uint8_t>(FrameRecord.right - static_cast<uint8_t>(FrameRecord.right - FrameRecord.left) / 2);
    const auto centreRow =
        static_cast<uint8_t>(FrameRecord.bottom - static_cast<uint8_t>(FrameRecord.bottom - FrameRecord.top) / 2);
    FrameRecord.left = static_cast<uint8_t>(centreCol - 1);
    FrameRecord.right = static_cast<uint8_t>(centreCol + 1);
    FrameRecord.top = static_cast<uint8_t>(centreRow - 1);
    FrameRecord.bottom = static_cast<uint8_t>(centreRow + 1);

    ExplodeEdges edges;
    // For columns 9 to 70 and rows 4 to 20 the left edge needs 30 cells, ten steps, and is counted
    // last in step 11. The right edge's comparison then ends the loop before drawing: 11 waits, 10
    // boxes.
    for (;;) {
        ExplodeWait();
        if (GrowSideEdge(edges, 0, FrameRecord.left, FrameRecord.targetLeft, -1)) return;
        if (GrowSideEdge(edges, 1, FrameRecord.right, FrameRecord.targetRight, +1)) return;
        if (GrowRowEdge(edges, 2, FrameRecord.top, FrameRecord.targetTop, -1)) return;
        if (GrowRowEdge(edges, 3, FrameRecord.bottom, FrameRecord.targetBottom, +1)) return;
        // Each box covers the whole of the one before, so nothing has to be erased in between.
        DrawBox();
    }
}

void EndExplode() {
    // A counted edge no longer moves, so the live edges already stand on their targets when the
    // loop ends.
    FrameRecord.left = FrameRecord.targetLeft;
    FrameRecord.top = FrameRecord.targetTop;
    FrameRecord.right = FrameRecord.targetRight;
    FrameRecord.bottom = FrameRecord.targetBottom;
}

void DrawShadow(int16_t row, int16_t col, int16_t height, int16_t width) {
    const uint16_t kind = ShadowType;
    // 43- and 50-line screens have narrower cells: a one-column side strip.
    const int16_t w = VideoMode > 7 ? 0 : 1;
    int16_t sideCol = 0;
    int16_t bottomCol = 0;
    // Window at row 5, column 10, 17 high and 62 wide, with w = 1: an even kind puts the side
    // strip at columns 72 to 73 and the bottom strip at 12 to 73. An odd kind uses 8 to 9 and 8 to
    // 69.
    if (kind % 2 == 0) {
        sideCol = static_cast<int16_t>(col + width);
        bottomCol = static_cast<int16_t>(col + 1 + w);
    } else {
        sideCol = static_cast<int16_t>(col - 1 - w);
        bottomCol = static_cast<int16_t>(col - 1 - w);
    }
    // Starting one row down with the full height, the side strip ends on the bottom strip's row,
    // so the two meet at the corner.
    const auto sideRow = static_cast<int16_t>(row + 1);
    const auto bottomRow = static_cast<int16_t>(row + height);
    const auto sideWidth = static_cast<int16_t>(w + 1);
    if (kind <= 2) {
        PaintAttr(sideRow, sideCol, height, sideWidth, ShadowAttr);
        PaintAttr(bottomRow, bottomCol, 1, width, ShadowAttr);
    } else {
        const uint8_t ch = ShadowChar(kind);
        FillBlock(sideRow, sideCol, height, sideWidth, ch, FrameRecord.shadowAttr);
        FillBlock(bottomRow, bottomCol, 1, width, ch, FrameRecord.shadowAttr);
    }
}

}  // namespace

uint8_t ShadowChar(uint16_t kind) {
    // Kinds go in pairs with the same character, since odd and even only choose the side.
    if (kind <= 4) return 0xDB;
    if (kind <= 6) return 0xB0;
    if (kind <= 8) return 0xB1;
    return 0xB2;
}

void DrawBox() {
    NoteBox();
    FrameRecordType& box = FrameRecord;
    // A cell takes two bytes in these offsets. With 80 columns the stride is 160, and row 4,
    // column 9 is at 4 * 160 + 18 = 658.
    const auto stride = static_cast<uint16_t>(ScreenCols * 2);
    box.cornerTL = static_cast<uint16_t>(box.top * stride + box.left * 2);
    box.cornerTR = static_cast<uint16_t>(box.top * stride + box.right * 2);
    box.cornerBL = static_cast<uint16_t>(box.bottom * stride + box.left * 2);
    box.cornerBR = static_cast<uint16_t>(box.bottom * stride + box.right * 2);

    PutCell(FrameCell(BottomRight), box.cornerBR);
    PutCell(FrameCell(BottomLeft), box.cornerBL);
    PutCell(FrameCell(TopRight), box.cornerTR);
    PutCell(FrameCell(TopLeft), box.cornerTL);

    const int across = box.right - box.left - 1;
    const int down = box.bottom - box.top - 1;
    uint16_t offset = static_cast<uint16_t>(box.cornerTL + 2);
    // PutCell's result is the offset for the next cell, so the row is written by feeding it back.
    for (int i = 0; i < across; ++i) offset = PutCell(FrameCell(Horizontal), offset);
    offset = static_cast<uint16_t>(box.cornerBL + 2);
    for (int i = 0; i < across; ++i) offset = PutCell(FrameCell(Horizontal), offset);
    for (int i = 1; i <= down; ++i) PutCell(FrameCell(Vertical), static_cast<uint16_t>(box.cornerTL + i * stride));
    for (int i = 1; i <= down; ++i) PutCell(FrameCell(Vertical), static_cast<uint16_t>(box.cornerTR + i * stride));

    // FillBlock counts from 1 while the edges count from 0, so + 2 is one for that and one to step
    // inside the frame.
    FillBlock(static_cast<int16_t>(box.top + 2), static_cast<int16_t>(box.left + 2), static_cast<int16_t>(down),
              static_cast<int16_t>(across), ' ', box.fillAttr);
}

void DrawFrame(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t fillAttr, uint16_t frameAttr,
               uint16_t style) {
    // A style beyond the table draws a plain ring of blanks.
    const auto index = static_cast<uint8_t>(style);
    // Only the low byte of the style counts: 256 selects row 0 and 257 row 1.
    const FrameStyle& chosen = FrameStyles[index < FrameStyles.size() ? index : 0];
    FrameRecord.chars = {chosen.topLeft,     chosen.topRight, chosen.bottomLeft,
                         chosen.bottomRight, chosen.vertical, chosen.horizontal};
    FrameRecord.top = static_cast<uint8_t>(row - 1);
    // Uses the top just stored, so the order matters: row 5 and height 17 give edges 4 and 20,
    // both part of the frame.
    FrameRecord.bottom = static_cast<uint8_t>(FrameRecord.top + height - 1);
    FrameRecord.left = static_cast<uint8_t>(col - 1);
    FrameRecord.right = static_cast<uint8_t>(FrameRecord.left + width - 1);
    FrameRecord.frameAttr = static_cast<uint8_t>(frameAttr);
    FrameRecord.fillAttr = static_cast<uint8_t>(fillAttr);
    FrameRecord.shadowAttr = static_cast<uint8_t>(ShadowAttr);
    if (ExplodeWindows) {
        Explode();
        EndExplode();
    }
    DrawBox();
    if (ShadowType >= 1 && ShadowType <= 10) DrawShadow(row, col, height, width);
}
