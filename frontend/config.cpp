/*
 * Fills FrontEnd.settings from KORVEX.CFG and then puts the rest of the shared FrontEnd state in
 * order for the main loop. ReadConfiguration hands each line to StoreSetting, which picks the
 * field by the two-letter key: a repeated key overwrites the earlier value, and a key left out
 * leaves its field alone. Loading the status file comes last and relies on the events being loaded
 * already.
 */
#include "frontend/config.h"

#include "frontend/ends.h"
#include "frontend/settings_file.h"
#include "frontend/state.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "winlib/files.h"
#include "winlib/frames.h"
#include "winlib/screen.h"
#include "winlib/strings.h"

namespace {

String255 WithLineEnd(const String255& value) { return value + "\r\n"; }

void StoreSetting(const String255& line) {
    if (line.Length() < 2) return;
    const std::string_view key = line.View().substr(0, 2);
    // Copy counts from 1, so "RC=3" gives "3".
    const String255 value = line.Copy(4, 255);
    ConfigSettings& settings = FrontEnd.settings;
    if (key == "CM")
        settings.port = NumberValue(value);
    else if (key == "MI")
        settings.initString = WithLineEnd(value);
    else if (key == "AS")
        settings.answerString = WithLineEnd(value);
    else if (key == "MO")
        settings.menuString = WithLineEnd(value);
    else if (key == "MR")
        settings.quitString = WithLineEnd(value);
    else if (key == "BB")
        settings.bbsCommand = value;
    else if (key == "CP")
        settings.portPrefix = value;
    else if (key == "RC")
        settings.ringsToAnswer = NumberValue(value);
    else if (key == "ST")
        settings.saverDelay = NumberValue(value);
}

}  // namespace

void ReadConfiguration() {
    if (!FileExists("KORVEX.CFG")) {
        // The wrapper tells a failed start from a terminate by this line.
        ExitNote(StartUpFailedNote, "KORVEX.CFG not found in " + GetDir(0).Str());
        StartUpFailed("KORVEX Configuation File Not Found!");
    }
    TextFile file;
    OpenSettingsFile(file, "KORVEX.CFG");
    // Every file, an empty one too, gives at least one line.
    String255 line;
    bool more = true;
    while (more) {
        // The last line arrives together with a false result, so it is stored before the loop
        // tests more.
        more = ReadSettingsLine(file, line);
        StoreSetting(line);
        FrontEnd.saverEnabled = FrontEnd.settings.saverDelay != 0;
    }
    CloseText(file);
    IoResult();

    ScreenGeometry& geometry = FrontEnd.geometry;
    // The window's corners count from 0: a y2 of 24 makes 25 rows, and halfRows then rounds down
    // to 12.
    geometry.rows = static_cast<uint16_t>(ConsoleWindow.y2 + 1);
    geometry.columns = static_cast<uint16_t>(ConsoleWindow.x2 + 1);
    geometry.halfRows = static_cast<uint16_t>(geometry.rows / 2);
    geometry.halfColumns = static_cast<uint16_t>(geometry.columns / 2);

    ShadowAttr = MakeAttr(8, 0);
    ShadowType = 2;

    FrontEnd.modemLine.Clear();
    FrontEnd.lastChar = 0;
    FrontEnd.quitRequested = false;
    FrontEnd.ringCount = 0;

    LoadStatus();
}
