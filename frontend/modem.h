#pragma once
// The modem's result lines: rings counted and answered, CONNECT lines told
// apart as fax or BBS calls and handed off, NO CARRIER resetting the count.

#include "platform/bounded_string.h"

using ModemLine = BoundedString<255>;

// Handles lastChar, a non-zero character read from the modem. Does not
// return when the character completes a CONNECT line.
void HandleModemChar();

// The speed text cut from a CONNECT line, or "FAX".
BoundedString<255> ConnectSpeed(const ModemLine& line);
// What of the speed goes into BBSEXE.BAT: its leading run of letters and
// digits, so nothing from the line reaches the wrapper's shell as syntax.
BoundedString<255> BatchSpeed(const BoundedString<255>& connectSpeed);
