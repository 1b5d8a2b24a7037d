#pragma once
// Vertical pick menu of up to ten items in the current window.

#include <array>
#include <cstdint>

#include "platform/bounded_string.h"

struct MenuRecord {
    std::array<BoundedString<40>, 11> Items;  // 1 to 10 used
    BoundedString<10> Enabled;
    int16_t ItemCount = 0;
    int16_t Width = 0;
    int16_t LastChoice = 0;
    int16_t Choice = 0;
    uint16_t BarAttr = 0;
    uint16_t HotKeyAttr = 0;
    uint16_t DisabledAttr = 0;
    int16_t BarStyle = 0;
    bool HotKeys = false;
};

extern bool MenuArrowExit;
extern bool MenuActive;
extern int16_t MenuExitDirection;

void RunMenu(MenuRecord& menu);
