// The DOS services that reach the machine: INT 21h, date and time, program
// runs and the vector swap around them.

#include "platform/core_internal.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/machine_hooks.h"

uint16_t DosError = 0;

namespace {

uint16_t lastExitCode = 0;

void DosInterrupt(Registers& regs) {
    constexpr uint16_t CarryFlag = 0x0001;
    uint16_t a = 0, b = 0, c = 0, d = 0;
    switch (regs.AH()) {
        case 0x25: SetIntVec(regs.AL(), FarPointer{regs.dx, regs.ds}); break;
        case 0x35: {
            const FarPointer vector = GetIntVec(regs.AL());
            regs.bx = vector.offset;
            regs.es = vector.segment;
            break;
        }
        case 0x2A:
            GetDate(a, b, c, d);
            regs.cx = a;
            regs.dx = static_cast<uint16_t>((b << 8) | c);
            regs.SetAL(static_cast<uint8_t>(d));
            break;
        case 0x2C:
            GetTime(a, b, c, d);
            regs.cx = static_cast<uint16_t>((a << 8) | b);
            regs.dx = static_cast<uint16_t>((c << 8) | d);
            break;
        case 0x48: {
            // Memory for programs run from the shell is what the heap has left.
            const int32_t paragraphs = MaxAvail() / 16;
            const uint16_t available = paragraphs > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(paragraphs);
            if (regs.bx > available) {
                regs.bx = available;
                regs.ax = 8;  // insufficient memory
                regs.flags = static_cast<uint16_t>(regs.flags | CarryFlag);
            } else {
                regs.ax = 0x0800;  // a segment of our own; nothing is taken
                regs.flags = static_cast<uint16_t>(regs.flags & ~CarryFlag);
            }
            break;
        }
        default: break;
    }
}

}  // namespace

namespace core {

void StartDosServices() { InstallService(0x21, DosInterrupt); }

}  // namespace core

void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& weekday) {
    core::ServiceTicks();
    machine::LocalDate(year, month, day, weekday);
}

void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths) {
    core::ServiceTicks();
    machine::LocalTime(hour, minute, second, hundredths);
}

void Exec(std::string_view path, std::string_view tail) {
    uint16_t exitCode = 0;
    uint16_t dosError = 0;
    if (machine::RunProgram(path, tail, exitCode, dosError)) {
        DosError = 0;
        lastExitCode = static_cast<uint16_t>(exitCode & 0xFF);
    } else {
        DosError = dosError == 0 ? 2 : dosError;
        lastExitCode = 0;
    }
    // Ticks that passed while the child ran reach the hook now.
    core::ServiceTicks();
}

uint16_t DosExitCode() { return lastExitCode; }

void SwapVectors() {
    core::ExchangeSavedVectors();
    machine::SwapSignals();
}
