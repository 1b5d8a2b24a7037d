#include "frontend/modem.h"

#include <string>

#include "frontend/ends.h"
#include "frontend/main_screen.h"
#include "frontend/replaced_file.h"
#include "frontend/state.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/ticks.h"
#include "serial/fossil.h"
#include "timers/timers.h"
#include "winlib/screen.h"
#include "winlib/strings.h"
#include "winlib/windows.h"

namespace {

constexpr char LineFeed = 10;
constexpr char CarriageReturn = 13;
constexpr char Delete = 0x7F;
constexpr const char* BatchName = "BBSEXE.BAT";

bool IsLetterOrDigit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

// The answer string has gone out in this ring spell.
bool Answered() { return FrontEnd.settings.ringsToAnswer > 0 && FrontEnd.ringCount >= FrontEnd.settings.ringsToAnswer; }

void EndRingSpell() {
    WindowCenterAttr(StatusRow, "Waiting for Caller...", MakeAttr(15, 1));
    FrontEnd.ringCount = 0;
}

// When the new BBSEXE.BAT cannot be written the old one goes too: the BBS
// must not start on an earlier caller's speed, and the wrapper then says
// that the file is missing.
void WriteBbsBatch(const BoundedString<255>& connectSpeed) {
    TextFile batch;
    String255 why;
    bool written = BeginReplacement(batch, BatchTempName, why);
    if (written) {
        WriteText(batch, FrontEnd.settings.bbsCommand);
        WriteTextChar(batch, ' ');
        WriteText(batch, BatchSpeed(connectSpeed));
        WriteTextChar(batch, ' ');
        WriteText(batch, FrontEnd.settings.portPrefix);
        WriteTextInt(batch, FrontEnd.settings.port);
        WriteTextLineEnd(batch);
        written = FinishReplacement(batch, BatchTempName, BatchName, why);
    }
    if (!written) {
        EraseFile(BatchName);
        IoResult();
        ExitNote("BBSEXE.BAT not written: " + std::string(why.View()));
    }
}

// The modem's line as the log keeps it: control bytes (and Ctrl-Z, which
// would end the text file there) as '?', so that `cat` or `tail -f` of the
// log never runs an escape sequence a caller put on the line.
ModemLine LoggedLine(const ModemLine& line) {
    ModemLine logged;
    for (std::size_t i = 0; i < line.Length(); ++i) {
        const char ch = line[i];
        const bool control =
            (static_cast<unsigned char>(ch) < 0x20 && ch != CarriageReturn && ch != LineFeed) || ch == Delete;
        logged.Append(control ? '?' : ch);
    }
    return logged;
}

// Records the call (log line, counter, BBSEXE.BAT, then the status in
// HandOff) and hands it off. A request to end the program waits until the
// call is recorded, so it is recorded whole or not at all.
[[noreturn]] void HandOffCall(bool fax) {
    HoldTermination();
    BeginLogLine();
    TextFile& log = FrontEnd.logFile;
    WriteText(log, " Incoming ");
    uint16_t exitCode = 0;
    if (fax) {
        WriteText(log, "Fax");
        exitCode = EXIT_FAX_CALL;
        IncrementCounter(FrontEnd.counters.faxCalls);
    } else {
        WriteText(log, "BBS");
        exitCode = EXIT_BBS_CALL;
        IncrementCounter(FrontEnd.counters.bbsCalls);
        WriteBbsBatch(ConnectSpeed(FrontEnd.modemLine));
    }
    WriteText(log, " Call! ");
    WriteText(log, LoggedLine(FrontEnd.modemLine));
    FinishLogLine();
    HandOff(exitCode);
}

}  // namespace

BoundedString<255> ConnectSpeed(const ModemLine& line) {
    if (line.Pos("FAX") != 0) return "FAX";
    // After the first blank, up to and including the first "00": the speed
    // for the usual rates. Positions are bytes, so they wrap at 256.
    const uint8_t a = static_cast<uint8_t>(line.Pos("00") + 2);
    const uint8_t b = static_cast<uint8_t>(line.Pos(" ") + 1);
    const int16_t count = static_cast<int16_t>(static_cast<int16_t>(a) - static_cast<int16_t>(b));
    if (count <= 0) return {};
    return line.Copy(b, static_cast<std::size_t>(count));
}

BoundedString<255> BatchSpeed(const BoundedString<255>& connectSpeed) {
    std::size_t length = 0;
    while (length < connectSpeed.Length() && IsLetterOrDigit(connectSpeed[length])) ++length;
    return connectSpeed.Copy(1, length);
}

void HandleModemChar() {
    if (FrontEnd.saverActive) UnblankScreen();
    const char ch = static_cast<char>(FrontEnd.lastChar);
    ModemLine& line = FrontEnd.modemLine;
    if (ch != LineFeed && ch != CarriageReturn) {
        line.Append(ch);  // dropped once the line is full
    } else {
        if (line == "RING") {
            WindowCenterAttr(StatusRow, "      Ring Detected!       ", MakeAttr(143, 1));
            IncrementCounter(FrontEnd.ringCount);
            FrontEnd.lastRingTicks = BiosTickCount();
            if (FrontEnd.ringCount == FrontEnd.settings.ringsToAnswer) {
                FossilSendString(FrontEnd.settings.answerString);
            }
        } else if (line.View().substr(0, 7) == "CONNECT") {
            HandOffCall(ConnectSpeed(line) == "FAX");
        } else if (line == "NO CARRIER") {
            EndRingSpell();
        } else if ((line == "FAX" || line == "+FCON") && Answered()) {
            // A fax modem's own word for a fax caller on the answered line.
            HandOffCall(true);
        }
        line.Clear();
    }
    ResetTimer(IDLE_TIMER);
}

void CheckRingSpell() {
    if (FrontEnd.ringCount <= 0) return;
    const uint32_t quiet = BiosTicksSince(FrontEnd.lastRingTicks);
    if (quiet < (Answered() ? AnsweredSpellTicks : RingSpellTicks)) return;
    // As a NO CARRIER line would: the screen wakes to show the waiting text.
    if (FrontEnd.saverActive) UnblankScreen();
    EndRingSpell();
    ResetTimer(IDLE_TIMER);
}
