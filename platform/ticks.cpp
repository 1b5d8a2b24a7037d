// Tick delivery: the machine's elapsed ticks become timer interrupts (the
// BIOS count, then the program's hook on INT 1Ch) whenever interrupts are
// enabled; and the one reader of the BIOS count.

#include "platform/ticks.h"

#include "platform/core_internal.h"
#include "platform/idle.h"
#include "platform/machine.h"
#include "platform/machine_hooks.h"

namespace {

constexpr uint32_t BiosTickCountAt = 0x46C;  // 0040:006Ch
constexpr uint32_t RolloverFlagAt = 0x470;   // 0040:0070h
constexpr FarPointer BiosTicksLow{0x006C, 0x0040};
constexpr FarPointer BiosTicksHigh{0x006E, 0x0040};

bool interruptsEnabled = true;
bool inTickHandler = false;
uint32_t pendingTicks = 0;
// Every tick delivered since the start, for the idle rule: unlike the BIOS
// count it never starts again.
uint32_t deliveredTicks = 0;

uint32_t StoredCount() {
    return (static_cast<uint32_t>(core::LoadLowWord(BiosTickCountAt + 2)) << 16) | core::LoadLowWord(BiosTickCountAt);
}

void StoreCount(uint32_t count) {
    core::StoreLowWord(BiosTickCountAt, static_cast<uint16_t>(count & 0xFFFF));
    core::StoreLowWord(BiosTickCountAt + 2, static_cast<uint16_t>(count >> 16));
}

// The timer interrupt: the BIOS counts the tick, then calls the user hook.
void DeliverTicks() {
    while (pendingTicks > 0 && interruptsEnabled && !inTickHandler) {
        --pendingTicks;
        ++deliveredTicks;
        uint32_t count = StoredCount() + 1;
        if (count >= BiosTicksPerDay) {
            count = 0;
            core::StoreLowByte(RolloverFlagAt, 1);
        }
        StoreCount(count);
        inTickHandler = true;
        interruptsEnabled = false;
        core::CallAddress(GetIntVec(0x1C));
        interruptsEnabled = true;  // the IRET restores the flags
        inTickHandler = false;
    }
}

}  // namespace

uint32_t BiosTickCount() {
    for (;;) {
        const uint16_t high = PeekWord(BiosTicksHigh);
        const uint16_t low = PeekWord(BiosTicksLow);
        if (PeekWord(BiosTicksHigh) == high) return (static_cast<uint32_t>(high) << 16) | low;
    }
}

uint32_t BiosTicksSince(uint32_t start) {
    const uint32_t now = BiosTickCount();
    if (now >= start) return now - start;
    return now + BiosTicksPerDay - start;  // the count started again in between
}

namespace core {

void ServiceTicks() {
    pendingTicks += machine::ElapsedTicks();
    DeliverTicks();
}

uint32_t DeliveredTicks() { return deliveredTicks; }
uint32_t PendingTicks() { return pendingTicks; }
bool InTickHandler() { return inTickHandler; }

}  // namespace core

void DisableInterrupts() {
    interruptsEnabled = false;
    if (!core::InTickHandler()) core::NoteTimerRead();
}

void EnableInterrupts() {
    interruptsEnabled = true;
    if (!inTickHandler) core::ServiceTicks();
}
