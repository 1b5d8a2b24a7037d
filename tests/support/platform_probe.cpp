// A program on the real Linux platform for the platform tests: it starts
// the platform, shows READY and then reports each key it reads as
// K<character>[:<scan code>] in hex, and each change of the mouse as
// M<column>,<row>,<buttons>.
// "q" halts with code 20, "a" aborts, "t" throws what nobody catches, "f" shows FOOT on the screen's last
// row (below the console cursor); argument "halt" halts with code 7 at
// once; with argument "hold", "h" holds termination (HELD) and "r" releases it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "platform/console.h"
#include "platform/machine.h"

namespace {

void WriteHex(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    ConsoleWrite(text);
}

void WriteNumber(uint16_t value) { ConsoleWriteInt(value); }

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    PlatformStartUp();
    ConsoleWrite("READY");
    ConsoleLineEnd();
    if (mode == "halt") Halt(7);

    Registers mouse;
    Intr(0x33, mouse);
    const bool mousePresent = mouse.ax != 0;
    uint16_t lastX = 0xFFFF, lastY = 0xFFFF, lastButtons = 0xFFFF;
    for (;;) {
        if (mousePresent) {
            Registers state;
            state.ax = 3;
            Intr(0x33, state);
            if (state.cx != lastX || state.dx != lastY || state.bx != lastButtons) {
                lastX = state.cx;
                lastY = state.dx;
                lastButtons = state.bx;
                if (lastX != 0 || lastY != 0 || lastButtons != 0) {
                    ConsoleWrite("M");
                    WriteNumber(static_cast<uint16_t>(lastX / 8));
                    ConsoleWrite(",");
                    WriteNumber(static_cast<uint16_t>(lastY / 8));
                    ConsoleWrite(",");
                    WriteNumber(lastButtons);
                    ConsoleWrite(" ");
                }
            }
        }
        if (!KeyWaiting()) continue;
        const uint8_t ch = ReadKeyCode();
        if (ch == 'q') Halt(20);
        if (ch == 'a') std::abort();
        if (ch == 't') throw std::runtime_error("the probe's own fault");
        if (ch == 'f') {
            uint8_t* lastRow = VideoMemory(0xB800) + 24 * 80 * 2;
            for (const char c : std::string_view("FOOT")) {
                *lastRow++ = static_cast<uint8_t>(c);
                *lastRow++ = 0x07;
            }
            continue;
        }
        if (mode == "hold" && ch == 'h') {
            HoldTermination();
            ConsoleWrite("HELD ");
            continue;
        }
        if (mode == "hold" && ch == 'r') {
            ConsoleWrite("FREE ");
            ReleaseTermination();
            continue;
        }
        ConsoleWrite("K");
        WriteHex(ch);
        if (ch == 0) {
            ConsoleWrite(":");
            WriteHex(ReadKeyCode());
        }
        ConsoleWrite(" ");
    }
}
