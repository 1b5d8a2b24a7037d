/*
 * Talks to the serial port by loading one shared register set, raising INT 14h and reading the
 * driver's answer back from AX. FossilInit has to run first, since it sets the port index that the
 * later calls pass in DX. Input is polled before it is read, while a refused outgoing byte is
 * offered again until a limit measured on the BIOS tick count runs out.
 */
#include "serial/fossil.h"

uint16_t FossilPort = 0;
bool FossilPresent = false;
Registers FossilRegisters{};

namespace {

constexpr uint8_t FossilInterrupt = 0x14;
constexpr uint16_t FossilSignature = 0x1954;
constexpr uint16_t NothingWaiting = 0xFFFF;
constexpr uint16_t ByteAccepted = 0x0001;

// The BIOS tick count and the value it wraps to at midnight.
constexpr FarPointer BiosTicksLow{0x006C, 0x0040};
constexpr FarPointer BiosTicksHigh{0x006E, 0x0040};
constexpr uint32_t BiosTicksPerDay = 0x1800B0;

void CallDriver(uint8_t function) {
    FossilRegisters.SetAH(function);
    FossilRegisters.dx = FossilPort;
    Intr(FossilInterrupt, FossilRegisters);
}

// The two halves are read again when a tick carried between them.
uint32_t BiosTicks() {
    for (;;) {
        const uint16_t high = PeekWord(BiosTicksHigh);
        const uint16_t low = PeekWord(BiosTicksLow);
        if (PeekWord(BiosTicksHigh) == high) return (static_cast<uint32_t>(high) << 16) | low;
    }
}

uint32_t TicksSince(uint32_t start) {
    const uint32_t now = BiosTicks();
    if (now >= start) return now - start;
    // Start 0x1800A0 and now 5 give 5 + 0x1800B0 - 0x1800A0 = 21 ticks.
    return now + BiosTicksPerDay - start;  // midnight came in between
}

}  // namespace

void FossilInit(int16_t port, uint16_t& status) {
    status = 1;
    // The driver counts ports from 0, so 1 becomes 0; a configured 0 wraps to 0xFFFF.
    FossilPort = static_cast<uint16_t>(static_cast<uint16_t>(port) - 1u);
    CallDriver(0x04);
    if (FossilRegisters.ax == FossilSignature) {
        FossilPresent = true;
        status = 0;
        FossilPurgeInput();
        FossilPurgeOutput();
    } else {
        FossilPresent = false;
    }
}

bool FossilInputEmpty() {
    CallDriver(0x0C);
    return FossilRegisters.ax == NothingWaiting;
}

uint8_t FossilReadChar() {
    // Function 02h waits for a byte, so it is called only once one is known to be there.
    if (FossilInputEmpty()) return 0;
    CallDriver(0x02);
    return FossilRegisters.AL();
}

bool FossilSendChar(uint8_t ch) {
    bool refused = false;
    uint32_t firstRefusal = 0;
    for (;;) {
        // The driver's answer overwrites AX, so the byte is loaded again before each offer.
        FossilRegisters.SetAL(ch);
        CallDriver(0x0B);
        if (FossilRegisters.ax == ByteAccepted) return true;
        if (!refused) {
            refused = true;
            firstRefusal = BiosTicks();
        } else if (TicksSince(firstRefusal) >= FossilSendPatienceTicks) {
            return false;
        }
    }
}

void FossilSendString(const String255& text) {
    for (std::size_t i = 0; i < text.Length(); ++i) {
        if (!FossilSendChar(text.Byte(i))) return;
    }
}

void FossilPurgeInput() { CallDriver(0x0A); }

void FossilPurgeOutput() { CallDriver(0x09); }

void FossilDone() {
    // DTR has to drop while the driver is still active, hence 06h before 05h.
    FossilRegisters.SetAL(0);
    CallDriver(0x06);
    CallDriver(0x05);
}
