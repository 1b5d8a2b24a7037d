#include "frontend/local_menu.h"

#include "frontend/ends.h"
#include "frontend/state.h"
#include "frontend/status.h"
#include "platform/dos.h"
#include "serial/fossil.h"
#include "shell/shell.h"
#include "winlib/menu.h"
#include "winlib/picklist.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

constexpr const char* MenuStatusText = "          Esc to Return to KORVEX          ";
constexpr const char* ViewerStatusText = "          Esc to Return to Menu            ";
constexpr const char* NoStatusText = "                                           ";
constexpr int16_t StatusLineRow = 25;

void ShowStatusLine(const char* text, uint16_t attr) { CenterAt(StatusLineRow, 1, 80, text, attr); }

}  // namespace

void SetUpLocalMenu() {
    MenuRecord& menu = FrontEnd.localMenu;
    menu.Items[1] = "View Activity Log";
    menu.Items[2] = "Local Logon      ";
    menu.Items[3] = "Drop to DOS      ";
    menu.Items[4] = "Terminate KORVEX ";
    menu.Enabled = "1111";
    menu.ItemCount = 4;
    menu.Width = static_cast<int16_t>(menu.Items[1].Length() + 4);
    menu.LastChoice = 0;
    menu.Choice = 0;
    menu.BarAttr = MakeAttr(0, 2);
    menu.HotKeyAttr = MakeAttr(4, 7);
    menu.DisabledAttr = MakeAttr(0, 7);
    menu.BarStyle = 1;
    menu.HotKeys = true;
}

void RunLocalMenu() {
    MenuRecord& menu = FrontEnd.localMenu;
    FossilSendString(FrontEnd.settings.menuString);
    OpenWindow(8, static_cast<int16_t>(FrontEnd.geometry.halfColumns - menu.Width / 2),
               static_cast<int16_t>(menu.ItemCount + 2), menu.Width, MakeAttr(0, 7), MakeAttr(0, 7), 2);
    ShowStatusLine(MenuStatusText, MakeAttr(0, 7));
    bool running = true;
    while (running) {
        RunMenu(menu);
        switch (menu.Choice) {
            case 1: ViewActivityLog(); break;
            case 2: return LocalLogon();  // ends the process
            case 3: OpenDosPrompt(); break;
            case 4:
                FrontEnd.quitRequested = true;
                CloseWindow();
                running = false;
                break;
            default:
                CloseWindow();
                running = false;
                break;
        }
    }
    FossilSendString(FrontEnd.settings.initString);
    ShowStatusLine(NoStatusText, MakeAttr(0, 0));
}

void ViewActivityLog() {
    // Closed, so that every line written so far is in the file shown.
    CloseText(FrontEnd.logFile);
    IoResult();
    ShowStatusLine(ViewerStatusText, MakeAttr(0, 7));
    const ScreenGeometry& geometry = FrontEnd.geometry;
    ViewFile("KORVEX.LOG", "[ ACTIVITY LOG ]", 1, 5, static_cast<int16_t>(geometry.halfColumns - 32),
             static_cast<int16_t>(geometry.rows - 8), 64, MakeAttr(14, 1), MakeAttr(15, 1), 2, MakeAttr(0, 7));
    ShowStatusLine(MenuStatusText, MakeAttr(0, 7));
    // Appends as before; a log removed meanwhile from the command prompt is
    // started afresh, so the next call line is not lost.
    OpenActivityLog();
}

void OpenDosPrompt() {
    // Closed meanwhile, so that the log can be cleared, trimmed or moved
    // from the prompt: the next line goes to the log found afterwards, not
    // into a file that was replaced or past the end of one that was cut.
    CloseText(FrontEnd.logFile);
    IoResult();
    CursorOn();
    DosShell("KORVEX");
    CursorOff();
    OpenActivityLog();
}
