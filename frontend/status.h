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
// Only a regular file of that one name is appended to; a link or anything
// else there leaves the log unwritten.
void OpenActivityLog();
// A line of the log: BeginLogLine writes its date and time, the caller the
// rest, FinishLogLine its end. The line reaches the file then, whole or not
// at all; a line that could not be written is said on standard error at the
// end.
void BeginLogLine();
void FinishLogLine();
// Reads KORVEX.STS, or creates it with zero counters and "never" dates.
void LoadStatus();
// Closes the log and replaces KORVEX.STS with the counters and dates in
// memory; ringCount goes back to 0. A status that could not be saved is
// said on standard error at the end.
void SaveStatus();
