// The emulated PC's memory and what each address reads as: the low memory
// (the vector table and the BIOS data area), the video adapter's memory, the
// program's own handlers at far addresses, and the first code byte of the
// BIOS's dummy handler and of each driver.

#include <array>
#include <vector>

#include "platform/core_internal.h"
#include "platform/machine.h"

namespace {

constexpr uint16_t HandlerSpacing = 16;
constexpr uint32_t LowMemorySize = 0x600;  // vector table and BIOS data area

constexpr uint8_t OpIret = 0xCF;
constexpr uint8_t OpPushAx = 0x50;

std::array<uint8_t, LowMemorySize> lowMemory;
std::array<uint8_t, VideoMemorySize> videoMemory;
std::vector<InterruptHandler> handlers;

// Where a driver's code lies, by the interrupt it serves.
struct DriverCode {
    bool present = false;
    FarPointer address{};
    uint8_t firstByte = 0;
};
std::array<DriverCode, 256> driverCode;

uint32_t Linear(FarPointer address) { return (static_cast<uint32_t>(address.segment) << 4) + address.offset; }

void StoreWord(uint32_t linear, uint16_t value) {
    lowMemory[linear] = static_cast<uint8_t>(value & 0xFF);
    lowMemory[linear + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadWord(uint32_t linear) { return static_cast<uint16_t>(lowMemory[linear] | (lowMemory[linear + 1] << 8)); }

}  // namespace

namespace core {

void ClearMemoryMap() {
    lowMemory.fill(0);
    driverCode.fill(DriverCode{});
}

void MapDriverCode(uint8_t interrupt, FarPointer address, uint8_t firstByte) {
    driverCode[interrupt] = DriverCode{true, address, firstByte};
}

void UnmapDriverCode(uint8_t interrupt) { driverCode[interrupt] = DriverCode{}; }

void CallAddress(FarPointer address) {
    if (address.segment != HandlerSegment || address.offset % HandlerSpacing != 0) return;
    const std::size_t index = address.offset / HandlerSpacing;
    if (index < handlers.size()) handlers[index]();
}

uint16_t LoadLowWord(uint32_t linear) { return LoadWord(linear); }
void StoreLowWord(uint32_t linear, uint16_t value) { StoreWord(linear, value); }
void StoreLowByte(uint32_t linear, uint8_t value) { lowMemory[linear] = value; }

}  // namespace core

FarPointer HandlerAddress(InterruptHandler handler) {
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        if (handlers[i] == handler) return FarPointer{static_cast<uint16_t>(i * HandlerSpacing), core::HandlerSegment};
    }
    handlers.push_back(handler);
    return FarPointer{static_cast<uint16_t>((handlers.size() - 1) * HandlerSpacing), core::HandlerSegment};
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
    if (address.segment == 0xB800 || address.segment == 0xB000) return videoMemory[address.offset];
    if (address == core::BiosIret) return OpIret;
    for (const DriverCode& code : driverCode) {
        if (code.present && address == code.address) return code.firstByte;
    }
    if (address.segment == core::HandlerSegment) return OpPushAx;
    return 0;
}

uint16_t PeekWord(FarPointer address) {
    const FarPointer next{static_cast<uint16_t>(address.offset + 1), address.segment};
    return static_cast<uint16_t>(PeekByte(address) | (PeekByte(next) << 8));
}

uint8_t* VideoMemory(uint16_t /*segment*/) { return videoMemory.data(); }

namespace machine {

uint8_t* Video() { return videoMemory.data(); }

}  // namespace machine
