#pragma once
// KORVEX.LOG, the activity log, and KORVEX.STS, the three counters and one
// last-run date per timed event.

#include <cstdint>

struct CallCounters {
    int16_t bbsCalls = 0;
    int16_t faxCalls = 0;
    int16_t eventsRun = 0;
};

// Counters are 16-bit signed and wrap: 32767 + 1 is -32768.
inline void IncrementCounter(int16_t& counter) {
    counter = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(counter) + 1u));
}

// Opens KORVEX.LOG for appending, creating it with its header when missing.
void OpenActivityLog();
// Reads KORVEX.STS, or creates it with zero counters and "never" dates.
void LoadStatus();
// Closes the log and replaces KORVEX.STS with the counters and dates in
// memory; ringCount goes back to 0.
void SaveStatus();
