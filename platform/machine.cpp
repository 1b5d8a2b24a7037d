// The emulated PC's machine: interrupt dispatch, the vectors a program run
// swaps out, and the end of the run (the exit chain, Halt, the notes for the
// operator). The memory the vectors live in is memory_map.cpp; the services
// behind the interrupts are rooms of their own that install themselves:
// video.cpp, console.cpp (the keyboard), dos_machine.cpp, mouse.cpp; the
// ticks are in ticks.cpp.

#include "platform/machine.h"

#include <array>
#include <string>

#include "platform/core_internal.h"
#include "platform/machine_hooks.h"

namespace {

constexpr std::array<uint8_t, 19> SwappedVectors = {0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
                                                    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};

std::array<FarPointer, SwappedVectors.size()> savedVectors;

// What answers an interrupt in place of its vector.
struct ServiceSlot {
    core::Service service = nullptr;
    bool driver = false;  // answers only while the vector leads to address
    FarPointer address{};
};
std::array<ServiceSlot, 256> services;

// Lines for the operator, written on standard error after the terminal is restored.
std::string exitNotes;

// The FOSSIL driver is the machine's own; a byte received is input.
void FossilInterrupt(Registers& regs) {
    const bool receive = regs.AH() == 0x02;
    machine::Fossil(regs);
    if (receive && (regs.ax & 0x8000) == 0) machine::NoteInput();
}

}  // namespace

ExitStep ExitProc = nullptr;

namespace core {

void InstallService(uint8_t interrupt, Service service) {
    services[interrupt] = ServiceSlot{service};
    UnmapDriverCode(interrupt);
}

void InstallDriver(uint8_t interrupt, FarPointer address, uint8_t firstByte, Service service) {
    services[interrupt] = ServiceSlot{service, true, address};
    MapDriverCode(interrupt, address, firstByte);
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
    ClearMemoryMap();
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
