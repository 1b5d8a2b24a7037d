#include "serial/fossil.h"

#include "platform/ticks.h"

uint16_t FossilPort = 0;
bool FossilPresent = false;
Registers FossilRegisters{};

namespace {

constexpr uint8_t FossilInterrupt = 0x14;
constexpr uint16_t FossilSignature = 0x1954;
constexpr uint16_t NothingWaiting = 0xFFFF;
constexpr uint16_t ByteAccepted = 0x0001;

void CallDriver(uint8_t function) {
    FossilRegisters.SetAH(function);
    FossilRegisters.dx = FossilPort;
    Intr(FossilInterrupt, FossilRegisters);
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
        FossilRegisters.SetAL(ch);
        CallDriver(0x0B);
        if (FossilRegisters.ax == ByteAccepted) return true;
        if (!refused) {
            refused = true;
            firstRefusal = BiosTickCount();
        } else if (BiosTicksSince(firstRefusal) >= FossilSendPatienceTicks) {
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
