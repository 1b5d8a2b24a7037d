#pragma once
// The modem's result lines: rings counted and answered, CONNECT lines told
// apart as fax or BBS calls and handed off, NO CARRIER resetting the count.
// KORVEX.LOG keeps the line of a call with its control bytes as '?', so
// that showing the log never runs a caller's escape sequences.

#include <cstdint>

#include "platform/bounded_string.h"

using ModemLine = BoundedString<255>;

// BBSEXE.BAT is written to this new file first and then renamed into place.
constexpr const char* BatchTempName = "BBSEXE.$$$";

// A modem reports no NO CARRIER for a call it never answered, so a ring
// spell also ends this long after its last RING. Once the answer string has
// gone out, the modem's own result ends it; the longer wait is a net for a
// modem that stays silent.
constexpr uint32_t RingSpellTicks = 183;       // 10 s of 18.2065 ticks
constexpr uint32_t AnsweredSpellTicks = 1093;  // 60 s

// Handles lastChar, a non-zero character read from the modem. Does not
// return when the character completes a CONNECT line, or a fax modem's
// FAX or +FCON line after the answer string.
void HandleModemChar();
// Ends a ring spell that has gone quiet, as a NO CARRIER line would. Called
// on every main-loop pass.
void CheckRingSpell();

// The speed text cut from a CONNECT line, or "FAX".
BoundedString<255> ConnectSpeed(const ModemLine& line);
// What of the speed goes into BBSEXE.BAT: its leading run of letters and
// digits, so nothing from the line reaches the wrapper's shell as syntax.
BoundedString<255> BatchSpeed(const BoundedString<255>& connectSpeed);
