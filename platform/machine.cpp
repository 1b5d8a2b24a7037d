// The emulated PC's machine: interrupt dispatch, the vector table and the
// low memory it lives in, the program's own handlers, and the end of the
// run (the exit chain, Halt, the notes for the operator). The services
// behind the interrupts are rooms of their own that install themselves:
// video.cpp, console.cpp (the keyboard), dos_machine.cpp, mouse.cpp; the
// ticks are in ticks.cpp.

#include "platform/machine.h"

#include <array>
#include <string>
#include <vector>

#include "platform/core_internal.h"
#include "platform/machine_hooks.h"

namespace {

// Far addresses of the emulated memory map.
constexpr FarPointer BiosIret{0xFF53, 0xF000};  // the BIOS's dummy handler: one IRET
constexpr uint16_t HandlerSegment = 0x2000;     // the program's own handlers
constexpr uint16_t HandlerSpacing = 16;
constexpr uint32_t LowMemorySize = 0x600;  // vector table and BIOS data area

constexpr uint8_t OpIret = 0xCF;
constexpr uint8_t OpPushAx = 0x50;

constexpr std::array<uint8_t, 19> SwappedVectors = {0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
                                                    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};

std::array<uint8_t, LowMemorySize> lowMemory;
std::vector<InterruptHandler> handlers;
std::array<FarPointer, SwappedVectors.size()> savedVectors;

// What answers an interrupt in place of its vector.
struct ServiceSlot {
    core::Service service = nullptr;
    bool driver = false;  // answers only while the vector leads to address
    FarPointer address{};
    uint8_t firstByte = 0;
};
std::array<ServiceSlot, 256> services;

// Lines for the operator, written on standard error after the terminal is restored.
std::string exitNotes;

uint32_t Linear(FarPointer address) { return (static_cast<uint32_t>(address.segment) << 4) + address.offset; }

void StoreWord(uint32_t linear, uint16_t value) {
    lowMemory[linear] = static_cast<uint8_t>(value & 0xFF);
    lowMemory[linear + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadWord(uint32_t linear) { return static_cast<uint16_t>(lowMemory[linear] | (lowMemory[linear + 1] << 8)); }

// The FOSSIL driver is the machine's own; a byte received is input.
void FossilInterrupt(Registers& regs) {
    const bool receive = regs.AH() == 0x02;
    machine::Fossil(regs);
    if (receive && (regs.ax & 0x8000) == 0) machine::NoteInput();
}

}  // namespace

ExitStep ExitProc = nullptr;

namespace core {

void CallAddress(FarPointer address) {
    if (address.segment != HandlerSegment || address.offset % HandlerSpacing != 0) return;
    const std::size_t index = address.offset / HandlerSpacing;
    if (index < handlers.size()) handlers[index]();
}

uint16_t LoadLowWord(uint32_t linear) { return LoadWord(linear); }
void StoreLowWord(uint32_t linear, uint16_t value) { StoreWord(linear, value); }
void StoreLowByte(uint32_t linear, uint8_t value) { lowMemory[linear] = value; }

void InstallService(uint8_t interrupt, Service service) { services[interrupt] = ServiceSlot{service}; }

void InstallDriver(uint8_t interrupt, FarPointer address, uint8_t firstByte, Service service) {
    services[interrupt] = ServiceSlot{service, true, address, firstByte};
    SetIntVec(interrupt, address);
}

void SaveStartVectors() {
    for (std::size_t i = 0; i < SwappedVectors.size(); ++i) savedVectors[i] = GetIntVec(SwappedVectors[i]);
}

void ExchangeSavedVectors() {
    for (std::size_t i = 0; i < SwappedVectors.size(); ++i) {
        const FarPointer present = GetIntVec(SwappedVectors[i]);
        SetIntVec(SwappedVectors[i], savedVectors[i]);
        savedVectors[i] = present;
    }
}

void SetUpMemoryMap() {
    lowMemory.fill(0);
    services.fill(ServiceSlot{});
    for (int n = 0; n < 256; ++n) SetIntVec(static_cast<uint8_t>(n), BiosIret);
    InstallService(0x14, FossilInterrupt);
}

}  // namespace core

void Intr(uint8_t interrupt, Registers& regs) {
    core::ServiceTicks();
    const ServiceSlot& slot = services[interrupt];
    if (!slot.service) {
        core::CallAddress(GetIntVec(interrupt));
    } else if (!slot.driver || GetIntVec(interrupt) == slot.address) {
        // A driver answers only where its vector leads to it.
        slot.service(regs);
    }
}

FarPointer HandlerAddress(InterruptHandler handler) {
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        if (handlers[i] == handler) return FarPointer{static_cast<uint16_t>(i * HandlerSpacing), HandlerSegment};
    }
    handlers.push_back(handler);
    return FarPointer{static_cast<uint16_t>((handlers.size() - 1) * HandlerSpacing), HandlerSegment};
}

FarPointer GetIntVec(uint8_t interrupt) {
    const uint32_t at = static_cast<uint32_t>(interrupt) * 4;
    return FarPointer{LoadWord(at), LoadWord(at + 2)};
}

void SetIntVec(uint8_t interrupt, FarPointer to) {
    const uint32_t at = static_cast<uint32_t>(interrupt) * 4;
    StoreWord(at, to.offset);
    StoreWord(at + 2, to.segment);
}

void ChainInterrupt(FarPointer previous) { core::CallAddress(previous); }

uint8_t PeekByte(FarPointer address) {
    const uint32_t linear = Linear(address);
    if (linear < LowMemorySize) return lowMemory[linear];
    if (address.segment == 0xB800 || address.segment == 0xB000) return VideoMemory(address.segment)[address.offset];
    if (address == BiosIret) return OpIret;
    for (const ServiceSlot& slot : services) {
        if (slot.driver && address == slot.address) return slot.firstByte;
    }
    if (address.segment == HandlerSegment) return OpPushAx;
    return 0;
}

uint16_t PeekWord(FarPointer address) {
    const FarPointer next{static_cast<uint16_t>(address.offset + 1), address.segment};
    return static_cast<uint16_t>(PeekByte(address) | (PeekByte(next) << 8));
}

namespace {
int terminationHolds = 0;
}  // namespace

void HoldTermination() {
    if (terminationHolds++ == 0) machine::HoldSignals(true);
}

void ReleaseTermination() {
    if (terminationHolds == 0) return;
    if (--terminationHolds == 0) machine::HoldSignals(false);
}

void ExitNote(std::string_view text) {
    exitNotes.append(text);
    exitNotes += '\n';
}

void ExitNote(std::string_view prefix, std::string_view cause) {
    exitNotes.append(prefix);
    ExitNote(cause);
}

std::string_view machine::ExitNotes() { return exitNotes; }

[[noreturn]] void Halt(uint16_t code) {
    // A request that waited is acted on now, as at a release.
    if (terminationHolds > 0) {
        terminationHolds = 0;
        machine::HoldSignals(false);
    }
    while (ExitProc != nullptr) {
        const ExitStep step = ExitProc;
        ExitProc = nullptr;
        step();
    }
    for (std::size_t i = 0; i < SwappedVectors.size(); ++i) SetIntVec(SwappedVectors[i], savedVectors[i]);
    machine::End(static_cast<uint8_t>(code & 0xFF));
}
