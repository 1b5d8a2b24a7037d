#pragma once
// KORVEX.EVT: timed events, each run once a calendar day at its time by
// ending the program with the event's own exit code.

#include <cstdint>

#include "platform/bounded_string.h"

struct EventEntry {
    BoundedString<40> name;
    int16_t hour = 0;
    int16_t minute = 0;
    int16_t exitCode = 0;
    BoundedString<8> lastRun;  // MM-DD-YY, "00-00-00" for never
};

constexpr int16_t MaxEvents = 10;

void LoadEvents();
// Fires the first due event; does not return then.
void CheckEvents();
// One line of KORVEX.EVT as an entry (lastRun left empty).
EventEntry ParseEventLine(const String255& line);
