#include "winlib/screen.h"

#include "platform/console.h"
#include "platform/machine.h"

uint8_t ScreenRows = 25;
uint8_t ScreenCols = 80;
uint16_t VideoSegment = 0xB800;
uint16_t VideoStatusPort = 0x03DA;

namespace {

constexpr uint8_t VerticalRetrace = 0x08;
constexpr uint8_t AnyRetrace = 0x01;

// Byte offset of a 1-based cell. The row product uses the low bytes of its
// factors and everything wraps at 64 KiB: there is no clipping, column 0 is
// the last cell of the row above.
uint16_t CellOffset(int16_t row, int16_t col) {
    const auto rowIndex = static_cast<uint8_t>(row - 1);
    const auto rowCells = static_cast<uint16_t>(rowIndex * ScreenCols);
    return static_cast<uint16_t>(rowCells * 2 + static_cast<uint16_t>(col - 1) * 2);
}

uint16_t RowStride() { return static_cast<uint16_t>(ScreenCols * 2); }

uint8_t* Video() { return VideoMemory(VideoSegment); }

}  // namespace

void SelectVideoAdapter() {
    if (VideoMode == 7) {
        VideoSegment = 0xB000;
        VideoStatusPort = 0x03BA;
    } else {
        VideoSegment = 0xB800;
        VideoStatusPort = 0x03DA;
    }
}

uint8_t MakeAttr(int16_t foreground, int16_t background) {
    const auto high = static_cast<uint8_t>(background << 4);
    return static_cast<uint8_t>(high + static_cast<uint8_t>(foreground));
}

void WaitRetrace() {
    if (!SnowCheck) return;
    // Start inside a vertical retrace or at the start of a fresh horizontal
    // one, never in the middle of one.
    for (;;) {
        const uint8_t status = PortIn(VideoStatusPort);
        if (status & VerticalRetrace) return;
        if (!(status & AnyRetrace)) break;
    }
    while (!(PortIn(VideoStatusPort) & AnyRetrace)) {
    }
}

void WriteAt(int16_t row, int16_t col, String255 text, uint16_t attr) {
    if (text.Empty()) return;
    uint8_t* video = Video();
    uint16_t offset = CellOffset(row, col);
    WaitRetrace();
    DisableInterrupts();
    for (std::size_t i = 0; i < text.Length(); ++i) {
        video[offset] = text.Byte(i);
        video[offset + 1] = static_cast<uint8_t>(attr);
        offset = static_cast<uint16_t>(offset + 2);
    }
    EnableInterrupts();
}

namespace {

// What a block routine does to each cell it visits.
enum class BlockStep { Fill, Paint, Save, Restore };

// Visits a block row by row, one retrace wait and one masked run per row.
// Save writes two bytes a cell into `into`, Restore reads them from `from`.
void WalkBlock(BlockStep step, int16_t row, int16_t col, int16_t height, int16_t width, uint16_t ch, uint16_t attr,
               uint8_t* into = nullptr, const uint8_t* from = nullptr) {
    uint8_t* video = Video();
    uint16_t rowStart = CellOffset(row, col);
    for (int16_t r = 0; r < height; ++r) {
        WaitRetrace();
        DisableInterrupts();
        uint16_t offset = rowStart;
        for (int16_t c = 0; c < width; ++c) {
            switch (step) {
                case BlockStep::Fill: video[offset] = static_cast<uint8_t>(ch); [[fallthrough]];
                case BlockStep::Paint: video[offset + 1] = static_cast<uint8_t>(attr); break;
                case BlockStep::Save:
                    *into++ = video[offset];
                    *into++ = video[offset + 1];
                    break;
                case BlockStep::Restore:
                    video[offset] = *from++;
                    video[offset + 1] = *from++;
                    break;
            }
            offset = static_cast<uint16_t>(offset + 2);
        }
        EnableInterrupts();
        rowStart = static_cast<uint16_t>(rowStart + RowStride());
    }
}

}  // namespace

void FillBlock(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t ch, uint16_t attr) {
    WalkBlock(BlockStep::Fill, row, col, height, width, ch, attr);
}

void PaintAttr(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t attr) {
    WalkBlock(BlockStep::Paint, row, col, height, width, 0, attr);
}

void SaveBlock(int16_t row, int16_t col, int16_t height, int16_t width, void* buffer) {
    WalkBlock(BlockStep::Save, row, col, height, width, 0, 0, static_cast<uint8_t*>(buffer));
}

void RestoreBlock(int16_t row, int16_t col, int16_t height, int16_t width, const void* buffer) {
    WalkBlock(BlockStep::Restore, row, col, height, width, 0, 0, nullptr, static_cast<const uint8_t*>(buffer));
}

uint16_t PutCell(ScreenCell cell, uint16_t offset) {
    uint8_t* video = Video();
    WaitRetrace();
    DisableInterrupts();
    video[offset] = cell.ch;
    // A cell at the odd last byte has its attribute at the start of the area.
    video[static_cast<uint16_t>(offset + 1)] = cell.attr;
    EnableInterrupts();
    return static_cast<uint16_t>(offset + 2);
}

namespace {

void SetCursorShape(uint16_t shape) {
    Registers regs;
    regs.SetAH(0x01);
    regs.cx = shape;
    Intr(0x10, regs);
}

}  // namespace

void CursorOn() { SetCursorShape(VideoMode == 7 ? 0x0B0C : 0x0607); }

void CursorOff() { SetCursorShape(0x2000); }
