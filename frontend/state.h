#pragma once
// The front end's program-wide state and the exit codes it ends with.

#include <array>
#include <cstdint>

#include "frontend/config.h"
#include "frontend/events.h"
#include "frontend/modem.h"
#include "frontend/status.h"
#include "platform/dos.h"
#include "winlib/menu.h"

constexpr uint16_t EXIT_LOCAL_LOGON = 10;
constexpr uint16_t EXIT_BBS_CALL = 20;
constexpr uint16_t EXIT_FAX_CALL = 30;

struct FrontEndState {
    ConfigSettings settings;
    bool saverEnabled = false;
    ScreenGeometry geometry;
    CallCounters counters;
    std::array<EventEntry, MaxEvents + 1> events;  // 1 to eventCount in use
    int16_t eventCount = 0;
    ModemLine modemLine;
    uint8_t lastChar = 0;
    int16_t ringCount = 0;
    uint32_t lastRingTicks = 0;  // the BIOS tick count at the last RING
    bool quitRequested = false;
    bool saverActive = false;
    uint8_t saverColumn = 0;
    uint8_t saverRow = 0;
    TextFile logFile;
    TextFile statusFile;
    MenuRecord localMenu;
};

// The front end's one state, for the whole run.
extern FrontEndState FrontEnd;
