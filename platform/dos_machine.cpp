// The DOS services that reach the machine: date and time, program runs and
// the vector swap around them.

#include "platform/core_internal.h"
#include "platform/dos.h"
#include "platform/machine_hooks.h"

uint16_t DosError = 0;

namespace {
uint16_t lastExitCode = 0;
}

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
