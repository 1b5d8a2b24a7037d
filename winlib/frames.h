#pragma once
// Frame drawing, shadows and the explode animation.

#include <array>
#include <cstdint>

struct FrameStyle {
    uint8_t topLeft, topRight, bottomLeft, bottomRight, vertical, horizontal;
};
extern const std::array<FrameStyle, 17> FrameStyles;

struct FrameRecordType {
    uint8_t left, top, right, bottom;
    uint8_t targetLeft, targetTop, targetRight, targetBottom;
    uint16_t cornerTL, cornerTR, cornerBL, cornerBR;
    std::array<uint8_t, 6> chars;
    uint8_t frameAttr, fillAttr, shadowAttr;
};
extern FrameRecordType FrameRecord;

extern uint16_t ShadowType;
extern uint16_t ShadowAttr;
extern bool ExplodeWindows;
extern uint16_t ExplodeDelay;

// A plain record of what the frame drawing did, for checking the explode
// animation: while FrameTrace points at one, every DrawBox appends its box
// (0-based edges) with the number of animation waits made before it, and
// every animation wait is counted. Null in normal running.
struct FrameTraceBox {
    uint8_t left, top, right, bottom;
    uint16_t waitsBefore;
};
struct FrameTraceRecord {
    static constexpr int Capacity = 64;
    int count = 0;
    uint16_t waits = 0;
    std::array<FrameTraceBox, Capacity> boxes{};
};
extern FrameTraceRecord* FrameTrace;

void DrawFrame(int16_t row, int16_t col, int16_t height, int16_t width, uint16_t fillAttr, uint16_t frameAttr,
               uint16_t style);
void DrawBox();
uint8_t ShadowChar(uint16_t kind);
