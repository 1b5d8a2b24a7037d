#include "frontend/status.h"

#include "frontend/state.h"
#include "platform/dos.h"
#include "winlib/files.h"
#include "winlib/strings.h"

namespace {

constexpr const char* LogName = "KORVEX.LOG";
constexpr const char* StatusName = "KORVEX.STS";
// The new status is written here first and then renamed over the old one,
// so a save cut short leaves the old file or the new, never a torn one.
constexpr const char* StatusTempName = "KORVEX.$$$";
constexpr const char* NeverRun = "00-00-00";

void WriteLine(TextFile& file, std::string_view text) {
    WriteText(file, text);
    WriteTextLineEnd(file);
}

void WriteNumberLine(TextFile& file, int16_t value) {
    WriteTextInt(file, value);
    WriteTextLineEnd(file);
}

// A counter line: a malformed number, and one beyond 16 bits, reads as 0.
int16_t ReadCounter(TextFile& file) {
    const int32_t value = ReadTextInt(file);
    const bool failed = IoResult() != 0;
    ReadTextLineEnd(file);
    IoResult();
    if (failed || value < -32768 || value > 32767) return 0;
    return static_cast<int16_t>(value);
}

void WriteStatus(TextFile& file) {
    WriteNumberLine(file, FrontEnd.counters.bbsCalls);
    WriteNumberLine(file, FrontEnd.counters.faxCalls);
    WriteNumberLine(file, FrontEnd.counters.eventsRun);
    for (int16_t i = 1; i <= FrontEnd.eventCount; ++i) WriteLine(file, FrontEnd.events[i].lastRun);
}

}  // namespace

void OpenActivityLog() {
    TextFile& log = FrontEnd.logFile;
    if (FileExists(LogName)) {
        OpenTextAppend(log, LogName);
        IoResult();
        return;
    }
    OpenTextCreate(log, LogName);
    const String255 rule = RepeatChar(60, '=');
    WriteLine(log, rule);
    WriteLine(log, "           *** LOG STARTED " + DateString() + " " + TimeString(true) + " ***");
    WriteLine(log, rule);
    IoResult();
}

void LoadStatus() {
    TextFile& file = FrontEnd.statusFile;
    CallCounters& counters = FrontEnd.counters;
    if (FileExists(StatusName)) {
        OpenTextRead(file, StatusName);
        IoResult();
        // The file is ours, but an editor or a copy tool may have turned its
        // CR LF into LF: its counters and dates must not be lost for that.
        file.lineFeedEndsLines = true;
        counters.bbsCalls = ReadCounter(file);
        counters.faxCalls = ReadCounter(file);
        counters.eventsRun = ReadCounter(file);
        for (int16_t i = 1; i <= FrontEnd.eventCount; ++i) {
            ReadText(file, FrontEnd.events[i].lastRun);
            ReadTextLineEnd(file);
            IoResult();
        }
        return;
    }
    OpenTextCreate(file, StatusName);
    counters = CallCounters{};
    for (int16_t i = 1; i <= FrontEnd.eventCount; ++i) FrontEnd.events[i].lastRun = NeverRun;
    WriteStatus(file);
    // The defaults reach the disk now, so a run that ends before its first
    // save still leaves a whole status file.
    FlushText(file);
    IoResult();
}

void SaveStatus() {
    CloseText(FrontEnd.logFile);
    CloseText(FrontEnd.statusFile);
    IoResult();
    TextFile& file = FrontEnd.statusFile;
    OpenTextCreate(file, StatusTempName);
    bool written = IoResult() == 0;
    if (written) {
        WriteStatus(file);
        FlushText(file);
        written = IoResult() == 0;
        CloseText(file);
        written = IoResult() == 0 && written;
    }
    if (written) {
        RenameFile(StatusTempName, StatusName);
        written = IoResult() == 0;
    }
    // A save that failed leaves the old status in place and no stray copy.
    if (!written) {
        CloseText(file);
        EraseFile(StatusTempName);
        IoResult();
    }
    FrontEnd.ringCount = 0;
}
