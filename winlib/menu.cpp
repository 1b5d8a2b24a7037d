/*
 * Runs a vertical menu inside TopWindow, which must already be open, since every position and the
 * normal colour come from it. RunMenu settles on a starting item, draws the items once, then
 * loops: draw the bar, wait in GetKey, erase the bar, move Choice. The result is left in the
 * record's Choice, with 0 for no pick, while MenuActive and MenuExitDirection tell the caller how
 * the menu ended.
 */
#include "winlib/menu.h"

#include "winlib/input.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

bool MenuArrowExit = false;
// Set on entry and cleared when no item can be chosen or on Esc; a pick or an arrow exit leaves it
// true.
bool MenuActive = false;
// -1 for left, 1 for right. Written only on an arrow exit, so it keeps its old value after other
// endings.
int16_t MenuExitDirection = 0;

namespace {

constexpr int16_t MaxItems = 10;

// The flag character of item i, read straight from the string's storage:
// its length is not consulted.
char Flag(const MenuRecord& menu, int16_t item) {
    if (item < 1 || item > MaxItems) return '\0';
    return menu.Enabled[static_cast<std::size_t>(item - 1)];
}

// Only '0' blocks an item here, while the starting search in RunMenu insists on '1'.
bool Disabled(const MenuRecord& menu, int16_t item) { return Flag(menu, item) == '0'; }

// Items are numbered from 1 and entry 0 is not used. An item number outside 1 to 10 yields a
// shared empty string, so callers can take its length without a check.
const BoundedString<40>& Item(const MenuRecord& menu, int16_t item) {
    static const BoundedString<40> none;
    if (item < 1 || item > MaxItems) return none;
    return menu.Items[static_cast<std::size_t>(item)];
}

int16_t ItemRow(int16_t item) { return static_cast<int16_t>(TopWindow->row + item); }

// Centres the text in the window. With window column 10, width 20 and a six-character item: 20 / 2
// + 10 - 6 / 2 = column 17.
int16_t ItemColumn(const MenuRecord& menu, int16_t item) {
    return static_cast<int16_t>(TopWindow->width / 2 + TopWindow->col -
                                static_cast<int16_t>(Item(menu, item).Length() / 2));
}

bool OnAnItem(const MenuRecord& menu) { return menu.Choice >= 1 && menu.Choice <= menu.ItemCount; }

// Starts one column in and is two cells shorter than the window, so the frame's side lines keep
// their colour.
void PaintInteriorRow(int16_t row, uint16_t attr) {
    PaintAttr(row, static_cast<int16_t>(TopWindow->col + 1), 1, static_cast<int16_t>(TopWindow->width - 2), attr);
}

void DrawMenuBar(const MenuRecord& menu) {
    if (!OnAnItem(menu)) return;
    const int16_t row = ItemRow(menu.Choice);
    const int16_t col = ItemColumn(menu, menu.Choice);
    const auto length = static_cast<int16_t>(Item(menu, menu.Choice).Length());
    switch (menu.BarStyle) {
        case 1: PaintInteriorRow(row, menu.BarAttr); break;
        // One cell of margin on each side of the text: an item at column 17 with length 6 gets a
        // bar over columns 16 to 23.
        case 2: PaintAttr(row, static_cast<int16_t>(col - 1), 1, static_cast<int16_t>(length + 2), menu.BarAttr); break;
        case 3: WriteAt(row, static_cast<int16_t>(col - 2), "\xCD\x10", menu.BarAttr); break;
        default: break;
    }
}

// Works from the current Choice, so it must run before Choice changes; otherwise the old bar stays
// on the screen.
void EraseMenuBar(const MenuRecord& menu) {
    if (!OnAnItem(menu)) return;
    const int16_t row = ItemRow(menu.Choice);
    const int16_t col = ItemColumn(menu, menu.Choice);
    if (menu.BarStyle == 3) {
        WriteAt(row, static_cast<int16_t>(col - 2), "  ", TopWindow->attr);
        return;
    }
    PaintInteriorRow(row, TopWindow->attr);
    // The row repaint took the hot-key letter's colour with it.
    if (menu.HotKeys) WriteAt(row, col, Item(menu, menu.Choice).Copy(1, 1), menu.HotKeyAttr);
}

void DrawItems(const MenuRecord& menu) {
    for (int16_t i = 1; i <= menu.ItemCount; ++i) {
        const int16_t row = ItemRow(i);
        const int16_t col = ItemColumn(menu, i);
        if (Disabled(menu, i)) {
            WriteAt(row, col, Item(menu, i), menu.DisabledAttr);
        } else {
            WriteAt(row, col, Item(menu, i), TopWindow->attr);
            if (menu.HotKeys) PaintAttr(row, col, 1, 1, menu.HotKeyAttr);
        }
    }
}

// Moves Choice but draws nothing. Up and Down wrap round and skip disabled items. They come to a
// stop because RunMenu starts only on an item flagged '1', so the walk at worst returns to that
// item.
void MoveBar(MenuRecord& menu, uint8_t ext) {
    const int16_t count = menu.ItemCount;
    switch (ext) {
        case KeyUp:
            do {
                menu.Choice = static_cast<int16_t>(menu.Choice - 1);
                if (menu.Choice < 1) menu.Choice = count;
            } while (Disabled(menu, menu.Choice));
            break;
        case KeyDown:
            do {
                menu.Choice = static_cast<int16_t>(menu.Choice + 1);
                if (menu.Choice > count) menu.Choice = 1;
            } while (Disabled(menu, menu.Choice));
            break;
        case KeyHome:
            menu.Choice = 1;
            while (Disabled(menu, menu.Choice)) menu.Choice = static_cast<int16_t>(menu.Choice + 1);
            break;
        case KeyEnd:
            menu.Choice = count;
            while (Disabled(menu, menu.Choice)) menu.Choice = static_cast<int16_t>(menu.Choice - 1);
            break;
        default: break;
    }
}

char Upper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

}  // namespace

void RunMenu(MenuRecord& menu) {
    MenuActive = true;
    // Choice 0 means no preset: the last remembered item is used, or item 1 if there is none.
    if (menu.Choice == 0) menu.Choice = menu.LastChoice != 0 ? menu.LastChoice : 1;
    // The search for the starting item runs upwards only and never wraps.
    while (Flag(menu, menu.Choice) != '1' && menu.Choice <= menu.ItemCount) {
        menu.Choice = static_cast<int16_t>(menu.Choice + 1);
    }
    if (menu.Choice > menu.ItemCount) {
        menu.LastChoice = 0;
        menu.Choice = 0;
        MenuActive = false;
        return;
    }
    DrawItems(menu);

    for (;;) {
        DrawMenuBar(menu);
        uint8_t ch = 0;
        uint8_t ext = 0;
        GetKey(ch, ext);
        bool done = false;

        if (ext == KeyHome || ext == KeyUp || ext == KeyEnd || ext == KeyDown) {
            EraseMenuBar(menu);
            MoveBar(menu, ext);
        }
        if (MenuArrowExit && (ext == KeyLeft || ext == KeyRight)) {
            // Menus side by side: the caller opens the neighbour.
            MenuExitDirection = ext == KeyLeft ? -1 : 1;
            menu.LastChoice = menu.Choice;
            // Choice 0 alone looks like Esc. MenuActive, still true, and the direction set above
            // tell the two apart.
            menu.Choice = 0;
            done = true;
        }
        if (menu.HotKeys) {
            for (int16_t i = 1; i <= menu.ItemCount; ++i) {
                const BoundedString<40>& item = Item(menu, i);
                // The empty test comes first because the comparison reads the item's first
                // character. Letters a to z match in either case.
                if (item.Empty() || Upper(item[0]) != Upper(static_cast<char>(ch)) || Disabled(menu, i)) continue;
                EraseMenuBar(menu);
                menu.Choice = i;
                menu.LastChoice = i;
                DrawMenuBar(menu);
                done = true;
            }
        }
        if (ch == Enter) done = true;
        if (ch == Esc) {
            EraseMenuBar(menu);
            menu.Choice = 0;
            MenuActive = false;
            done = true;
        }
        if (done) return;
    }
}
