// The emulated PC's machine services, shared by the real and the test machine.

#include "platform/machine.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/core_internal.h"
#include "platform/dos.h"
#include "platform/machine_hooks.h"

namespace {

// Far addresses of the emulated memory map.
constexpr FarPointer BiosIret{0xFF53, 0xF000};  // the BIOS's dummy handler: one IRET
constexpr FarPointer MouseDriver{0x0000, 0xC800};
constexpr uint16_t HandlerSegment = 0x2000;  // the program's own handlers
constexpr uint16_t HandlerSpacing = 16;
constexpr uint32_t LowMemorySize = 0x600;  // vector table and BIOS data area

constexpr uint8_t OpIret = 0xCF;
constexpr uint8_t OpJmpShort = 0xEB;
constexpr uint8_t OpPushAx = 0x50;

constexpr std::array<uint8_t, 19> SwappedVectors = {0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
                                                    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};

std::array<uint8_t, VideoMemorySize> videoMemory;
std::array<uint8_t, LowMemorySize> lowMemory;
std::vector<InterruptHandler> handlers;
std::array<FarPointer, SwappedVectors.size()> savedVectors;

machine::ScreenSize screenSize;
machine::MouseState mouse;
uint16_t cursorShape = 0x0607;
machine::CursorPosition screenCursor;

uint32_t statusPortReads = 0;

int32_t heapBudget = 640 * 1024;
int32_t heapUsed = 0;

uint32_t randomState = 0x2545F491;
// Lines for the operator, written on standard error after the terminal is restored.
std::string exitNotes;

uint32_t Linear(FarPointer address) { return (static_cast<uint32_t>(address.segment) << 4) + address.offset; }

void StoreWord(uint32_t linear, uint16_t value) {
    lowMemory[linear] = static_cast<uint8_t>(value & 0xFF);
    lowMemory[linear + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadWord(uint32_t linear) { return static_cast<uint16_t>(lowMemory[linear] | (lowMemory[linear + 1] << 8)); }

// Rounded to the heap's 8-byte granularity.
int32_t BlockBytes(uint16_t size) { return (static_cast<int32_t>(size) + 7) & ~7; }

void VideoInterrupt(Registers& regs) {
    if (regs.AH() == 0x01) cursorShape = regs.cx;
}

void KeyboardInterrupt(Registers& regs) {
    constexpr uint16_t ZeroFlag = 0x0040;
    if (regs.AH() == 0x00) {
        const uint8_t ch = ReadKeyCode();
        const uint8_t scan = ch == 0 ? ReadKeyCode() : 0;
        regs.ax = static_cast<uint16_t>((scan << 8) | ch);
    } else if (regs.AH() == 0x01) {
        if (KeyWaiting())
            regs.flags = static_cast<uint16_t>(regs.flags & ~ZeroFlag);
        else
            regs.flags = static_cast<uint16_t>(regs.flags | ZeroFlag);
    }
}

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

ExitStep ExitProc = nullptr;

namespace core {

// Calls the code at a far address: one of the program's handlers, or the
// BIOS's dummy handler, which does nothing.
void CallAddress(FarPointer address) {
    if (address.segment != HandlerSegment || address.offset % HandlerSpacing != 0) return;
    const std::size_t index = address.offset / HandlerSpacing;
    if (index < handlers.size()) handlers[index]();
}

uint16_t LoadLowWord(uint32_t linear) { return LoadWord(linear); }
void StoreLowWord(uint32_t linear, uint16_t value) { StoreWord(linear, value); }
void StoreLowByte(uint32_t linear, uint8_t value) { lowMemory[linear] = value; }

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
    for (int n = 0; n < 256; ++n) SetIntVec(static_cast<uint8_t>(n), BiosIret);
    if (mouse.present) SetIntVec(0x33, MouseDriver);
    SaveStartVectors();
}

}  // namespace core

void Intr(uint8_t interrupt, Registers& regs) {
    core::ServiceTicks();
    switch (interrupt) {
        case 0x10: VideoInterrupt(regs); break;
        case 0x14: {
            const bool receive = regs.AH() == 0x02;
            machine::Fossil(regs);
            if (receive && (regs.ax & 0x8000) == 0) machine::NoteInput();
            break;
        }
        case 0x16: KeyboardInterrupt(regs); break;
        case 0x21: DosInterrupt(regs); break;
        case 0x33:
            // The driver answers only where its vector leads to it.
            if (GetIntVec(0x33) == MouseDriver) MouseInterrupt(regs);
            break;
        default: core::CallAddress(GetIntVec(interrupt)); break;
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

uint8_t PeekByte(FarPointer address) {
    const uint32_t linear = Linear(address);
    if (linear < LowMemorySize) return lowMemory[linear];
    if (address.segment == 0xB800 || address.segment == 0xB000) return videoMemory[address.offset];
    if (address == BiosIret) return OpIret;
    if (address == MouseDriver) return OpJmpShort;
    if (address.segment == HandlerSegment) return OpPushAx;
    return 0;
}

uint16_t PeekWord(FarPointer address) {
    const FarPointer next{static_cast<uint16_t>(address.offset + 1), address.segment};
    return static_cast<uint16_t>(PeekByte(address) | (PeekByte(next) << 8));
}

uint8_t* VideoMemory(uint16_t /*segment*/) { return videoMemory.data(); }

void* GetMem(uint16_t size) {
    const int32_t bytes = BlockBytes(size);
    if (bytes > MaxAvail()) Halt(203);  // heap overflow
    void* block = std::malloc(static_cast<std::size_t>(bytes == 0 ? 8 : bytes));
    if (block == nullptr) Halt(203);
    heapUsed += bytes;
    return block;
}

void FreeMem(void* block, uint16_t size) {
    if (block == nullptr) return;
    std::free(block);
    heapUsed -= BlockBytes(size);
}

// Whole granules only, so that a block no larger than this can always be had.
int32_t MaxAvail() { return heapBudget > heapUsed ? (heapBudget - heapUsed) & ~7 : 0; }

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

uint16_t Random(uint16_t n) {
    // xorshift32 from a fixed seed: the same sequence at every start.
    randomState ^= randomState << 13;
    randomState ^= randomState >> 17;
    randomState ^= randomState << 5;
    return n == 0 ? 0 : static_cast<uint16_t>((static_cast<uint64_t>(randomState) * n) >> 32);
}

void PlatformStartUp() {
    screenSize = machine::Start();
    core::SetUpMemoryMap();
    core::StartConsole();
}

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
        mouse.x = ClampUnits(tracking.anchorX + x - tracking.referenceX, screenSize.columns);
        mouse.y = ClampUnits(tracking.anchorY + y - tracking.referenceY, screenSize.rows);
    } else {
        mouse.x = x;
        mouse.y = y;
    }
    tracking.pressed = static_cast<uint16_t>(tracking.pressed | (buttons & ~mouse.buttons));
    mouse.buttons = buttons;
}

bool CursorVisible() { return (cursorShape & 0x2000) == 0; }
CursorPosition ScreenCursor() { return screenCursor; }
void SetScreenCursor(CursorPosition position) { screenCursor = position; }
uint8_t* Video() { return videoMemory.data(); }
ScreenSize Screen() { return screenSize; }
void SetHeapBudget(int32_t bytes) { heapBudget = bytes; }
uint32_t StatusPortReads() { return statusPortReads; }

}  // namespace machine
