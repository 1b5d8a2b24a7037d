#pragma once
// KORVEX.CFG: one setting a line, the key in characters 1 and 2, character 3
// skipped, the value from character 4 on, taken exactly.

#include <cstdint>
#include <string_view>

#include "platform/bounded_string.h"

struct ConfigSettings {
    int16_t port = 0;                 // CM, 1 = first serial port
    BoundedString<255> initString;    // MI + CR LF
    BoundedString<255> answerString;  // AS + CR LF
    BoundedString<255> menuString;    // MO + CR LF
    BoundedString<255> quitString;    // MR + CR LF
    BoundedString<255> bbsCommand;    // BB, as written
    BoundedString<255> portPrefix;    // CP, as written
    int16_t ringsToAnswer = 0;        // RC
    int16_t saverDelay = 0;           // ST, seconds; 0 = no saver
};

struct ScreenGeometry {
    uint16_t rows = 0;
    uint16_t columns = 0;
    uint16_t halfRows = 0;
    uint16_t halfColumns = 0;
};

// Reads the configuration, sets the screen geometry, the window shadow and
// the modem state, and loads the status file. A missing KORVEX.CFG ends the
// program with its message and exit code 0.
void ReadConfiguration();
