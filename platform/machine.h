#pragma once
// The machine services of the emulated PC: software interrupts with a
// register record, the interrupt vector table, interrupt masking, I/O ports,
// memory peeks, video memory, the heap, exit steps, termination and the
// random generator. Implemented once in platform/ over a small set of
// machine hooks that platform/posix (the real machine) and tests/support
// (the test machine) each provide.

#include <cstdint>
#include <string_view>

struct Registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, bp = 0, si = 0, di = 0, ds = 0, es = 0, flags = 0;

    uint8_t AH() const { return static_cast<uint8_t>(ax >> 8); }
    uint8_t AL() const { return static_cast<uint8_t>(ax & 0xFF); }
    void SetAH(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
    void SetAL(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
    uint8_t BH() const { return static_cast<uint8_t>(bx >> 8); }
    uint8_t BL() const { return static_cast<uint8_t>(bx & 0xFF); }
    uint8_t CH() const { return static_cast<uint8_t>(cx >> 8); }
    uint8_t CL() const { return static_cast<uint8_t>(cx & 0xFF); }
};

// Issues software interrupt n with the registers from regs and stores all of
// them and the flags back. Served: 10h (function 01h cursor shape), 14h
// (FOSSIL), 16h (00h, 01h), 21h (25h, 2Ah, 2Ch, 35h, 48h), 33h (0, 3, 4).
void Intr(uint8_t interrupt, Registers& regs);

struct FarPointer {
    uint16_t offset = 0;
    uint16_t segment = 0;
    friend bool operator==(const FarPointer&, const FarPointer&) = default;
};

// Interrupt handlers of the program's own (the clock-tick hook) are plain
// functions given a far address in the emulated memory.
using InterruptHandler = void (*)();
FarPointer HandlerAddress(InterruptHandler handler);

FarPointer GetIntVec(uint8_t interrupt);           // DOS function 35h
void SetIntVec(uint8_t interrupt, FarPointer to);  // DOS function 25h
// The far jump to a previous handler at the end of a hooked handler.
void ChainInterrupt(FarPointer previous);

// CLI / STI. Ticks that fall due while interrupts are disabled are delivered
// at the enable.
void DisableInterrupts();
void EnableInterrupts();

uint8_t PortIn(uint16_t port);

// Reads of the emulated memory: the vector table at 0000:0000, the code bytes
// at a handler's address (CFh for an interrupt return) and video memory.
// The BIOS tick count at 0040:006Ch (32 bits) advances with every delivered
// clock tick.
uint8_t PeekByte(FarPointer address);
uint16_t PeekWord(FarPointer address);

// The 64 KiB video area of segment B800h (colour) or B000h (monochrome).
// Both name the one adapter's memory.
constexpr uint32_t VideoMemorySize = 65536;
uint8_t* VideoMemory(uint16_t segment);

// Heap: blocks by 16-bit size from a budget-checked heap. GetMem of more
// than the largest free block is run-time error 203.
void* GetMem(uint16_t size);
void FreeMem(void* block, uint16_t size);
int32_t MaxAvail();

// Exit steps: one registered step. A step that installs itself saves the
// present one and puts it back when it runs, so the chain continues.
using ExitStep = void (*)();
extern ExitStep ExitProc;

// Runs the exit steps, restores the machine (terminal, vectors) and ends the
// process with the code's low byte.
[[noreturn]] void Halt(uint16_t code);

// Termination requests (a signal to end the process) that arrive between
// HoldTermination and ReleaseTermination wait, and are acted on at the
// release: what is written in between is written whole or not at all.
// Holds nest: the requests wait until the outermost hold is released, or
// until Halt, which ends every hold still taken.
void HoldTermination();
void ReleaseTermination();

// A hold for as long as the guard lives.
class TerminationHold {
public:
    TerminationHold() { HoldTermination(); }
    ~TerminationHold() { ReleaseTermination(); }
    TerminationHold(const TerminationHold&) = delete;
    TerminationHold& operator=(const TerminationHold&) = delete;
};

// A line for the operator, written on standard error once the terminal is
// restored at the end: why the start-up failed, what could not be saved.
void ExitNote(std::string_view text);
// The two notes a wrapper acts on, each a line that begins with its prefix:
// a start that failed, and a line that went away under a running program.
// korvex-loop starts the program again after either, and ends after a
// Terminate, which says nothing.
inline constexpr std::string_view StartUpFailedNote = "korvex: start-up failed: ";
inline constexpr std::string_view LineLostNote = "korvex: line lost: ";
// ExitNote of the prefix (one of the two above) followed by the cause.
void ExitNote(std::string_view prefix, std::string_view cause);

// 0 to n - 1 from a fixed-seed generator: the same sequence at every start.
uint16_t Random(uint16_t n);

// Platform start-up: the machine, then the console services.
void PlatformStartUp();
