// The video adapter: the cursor (INT 10h function 01h and the console's
// position) and the CRT status port; its memory is in memory_map.cpp.

#include "platform/core_internal.h"
#include "platform/machine.h"
#include "platform/machine_hooks.h"

namespace {

machine::ScreenSize screenSize;
uint16_t cursorShape = 0x0607;
machine::CursorPosition screenCursor;
uint32_t statusPortReads = 0;

void VideoInterrupt(Registers& regs) {
    if (regs.AH() == 0x01) cursorShape = regs.cx;
}

}  // namespace

namespace core {

void StartVideo(machine::ScreenSize screen) {
    screenSize = screen;
    InstallService(0x10, VideoInterrupt);
}

}  // namespace core

uint8_t PortIn(uint16_t port) {
    core::ServiceTicks();
    if (port != 0x3DA && port != 0x3BA) return 0xFF;
    // Bit 0 (any retrace) every other read, bit 3 (vertical retrace) in one
    // read of sixteen: enough for a retrace wait to see both edges.
    const uint32_t n = ++statusPortReads;
    uint8_t status = (n & 1) ? 0x01 : 0x00;
    if ((n & 0x0F) == 0) status |= 0x09;
    return status;
}

namespace machine {

bool CursorVisible() { return (cursorShape & 0x2000) == 0; }
CursorPosition ScreenCursor() { return screenCursor; }
void SetScreenCursor(CursorPosition position) { screenCursor = position; }
ScreenSize Screen() { return screenSize; }
uint32_t StatusPortReads() { return statusPortReads; }

}  // namespace machine
