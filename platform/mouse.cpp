// The mouse driver on INT 33h (functions 0, 3 and 4) over the terminal's
// pointer reports.

#include "platform/core_internal.h"
#include "platform/machine.h"
#include "platform/machine_hooks.h"

namespace {

// Where the driver's code stands; its vector leads there when a mouse is present.
constexpr FarPointer MouseDriver{0x0000, 0xC800};
constexpr uint8_t OpJmpShort = 0xEB;

machine::MouseState mouse;

// A terminal reports where its pointer is and cannot be told to move it. So
// once the program has set the position, the pointer's last reported
// position is the reference (the first report after the set when none has
// come yet), and later reports move the driver's position by their distance
// from it: a click without movement stays on the position set, as a PC
// mouse does. Until then the position is the terminal's own.
struct PointerTracking {
    bool relative = false;
    bool reported = false;  // a report has come since the start
    bool referencePending = false;
    int32_t lastX = 0, lastY = 0;            // the last report
    int32_t referenceX = 0, referenceY = 0;  // where the pointer stood at the set
    int32_t anchorX = 0, anchorY = 0;        // the position that was set
    // Buttons pressed since function 3 last answered: a press and its
    // release that arrive together are still seen once.
    uint16_t pressed = 0;
};
PointerTracking tracking;

uint16_t ClampUnits(int32_t units, uint8_t cells) {
    const int32_t last = (static_cast<int32_t>(cells) - 1) * 8;
    return static_cast<uint16_t>(units < 0 ? 0 : units > last ? last : units);
}

void MouseInterrupt(Registers& regs) {
    if (!mouse.present) return;
    switch (regs.ax) {
        case 0x0000:
            regs.ax = 0xFFFF;
            regs.bx = 2;
            break;
        case 0x0003:
            // A PC's driver always knows the buttons as they are now: take in
            // what the terminal has reported meanwhile (a release during the
            // click pause, say) before answering.
            machine::PollInput(false);
            regs.bx = (mouse.buttons | tracking.pressed) & 3;
            tracking.pressed = 0;
            regs.cx = mouse.x;
            regs.dx = mouse.y;
            break;
        case 0x0004:
            mouse.x = regs.cx;
            mouse.y = regs.dx;
            ++mouse.moves;
            tracking.relative = true;
            tracking.anchorX = mouse.x;
            tracking.anchorY = mouse.y;
            tracking.referenceX = tracking.lastX;
            tracking.referenceY = tracking.lastY;
            tracking.referencePending = !tracking.reported;
            break;
        default: break;
    }
}

}  // namespace

namespace core {

void StartMouse() {
    if (mouse.present) InstallDriver(0x33, MouseDriver, OpJmpShort, MouseInterrupt);
}

}  // namespace core

namespace machine {

MouseState& Mouse() { return mouse; }

void MouseReport(uint16_t x, uint16_t y, uint16_t buttons) {
    if (tracking.referencePending) {
        tracking.referencePending = false;
        tracking.referenceX = x;
        tracking.referenceY = y;
    }
    tracking.reported = true;
    tracking.lastX = x;
    tracking.lastY = y;
    if (tracking.relative) {
        mouse.x = ClampUnits(tracking.anchorX + x - tracking.referenceX, machine::Screen().columns);
        mouse.y = ClampUnits(tracking.anchorY + y - tracking.referenceY, machine::Screen().rows);
    } else {
        mouse.x = x;
        mouse.y = y;
    }
    tracking.pressed = static_cast<uint16_t>(tracking.pressed | (buttons & ~mouse.buttons));
    mouse.buttons = buttons;
}

}  // namespace machine
