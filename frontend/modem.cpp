#include "frontend/modem.h"

#include "frontend/driver.h"
#include "frontend/main_screen.h"
#include "frontend/state.h"
#include "platform/dos.h"
#include "serial/fossil.h"
#include "timers/timers.h"
#include "winlib/screen.h"
#include "winlib/strings.h"
#include "winlib/windows.h"

namespace {

constexpr char LineFeed = 10;
constexpr char CarriageReturn = 13;
constexpr char CtrlZ = 0x1A;

bool IsLetterOrDigit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

void WriteBbsBatch(const BoundedString<255>& connectSpeed) {
    TextFile batch;
    OpenTextCreate(batch, "BBSEXE.BAT");
    WriteText(batch, FrontEnd.settings.bbsCommand);
    WriteTextChar(batch, ' ');
    WriteText(batch, BatchSpeed(connectSpeed));
    WriteTextChar(batch, ' ');
    WriteText(batch, FrontEnd.settings.portPrefix);
    WriteTextInt(batch, FrontEnd.settings.port);
    WriteTextLineEnd(batch);
    CloseText(batch);
    IoResult();
}

// The CONNECT line as the log keeps it: every byte as received but Ctrl-Z,
// which ends a text file. Left in, it would hide every later line from the
// viewer, and the next start's append would cut the log there, line end and
// all.
ModemLine LoggedLine(const ModemLine& line) {
    ModemLine logged;
    for (std::size_t i = 0; i < line.Length(); ++i) {
        if (line[i] != CtrlZ) logged.Append(line[i]);
    }
    return logged;
}

[[noreturn]] void HandleConnect() {
    const BoundedString<255> connectSpeed = ConnectSpeed(FrontEnd.modemLine);
    TextFile& log = FrontEnd.logFile;
    WriteText(log, DateString() + " " + TimeString(true) + " Incoming ");
    uint16_t exitCode = 0;
    if (connectSpeed == "FAX") {
        WriteText(log, "Fax");
        exitCode = EXIT_FAX_CALL;
        IncrementCounter(FrontEnd.counters.faxCalls);
    } else {
        WriteText(log, "BBS");
        exitCode = EXIT_BBS_CALL;
        IncrementCounter(FrontEnd.counters.bbsCalls);
        WriteBbsBatch(connectSpeed);
    }
    WriteText(log, " Call! ");
    WriteText(log, LoggedLine(FrontEnd.modemLine));
    WriteTextLineEnd(log);
    IoResult();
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
            if (FrontEnd.ringCount == FrontEnd.settings.ringsToAnswer) {
                FossilSendString(FrontEnd.settings.answerString);
            }
        } else if (line.View().substr(0, 7) == "CONNECT") {
            HandleConnect();
        } else if (line == "NO CARRIER") {
            WindowCenterAttr(StatusRow, "Waiting for Caller...", MakeAttr(15, 1));
            FrontEnd.ringCount = 0;
        }
        line.Clear();
    }
    ResetTimer(IDLE_TIMER);
}
