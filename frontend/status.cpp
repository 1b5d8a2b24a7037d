#include "frontend/status.h"

#include <string>

#include "frontend/replaced_file.h"
#include "frontend/state.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "winlib/files.h"
#include "winlib/strings.h"

namespace {

constexpr const char* LogName = "KORVEX.LOG";
constexpr const char* StatusName = "KORVEX.STS";
// The new status is written here first and then renamed over the old one.
constexpr const char* StatusTempName = "KORVEX.$$$";
constexpr const char* NeverRun = "00-00-00";

// Why the log could not be opened; said when a line is lost for it.
String255 logTrouble;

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

// The counters and dates in memory become KORVEX.STS. False with the reason
// in why; the old file is then kept as it was.
bool ReplaceStatus(String255& why) {
    TextFile& file = FrontEnd.statusFile;
    if (!BeginReplacement(file, StatusTempName, why)) return false;
    WriteStatus(file);
    return FinishReplacement(file, StatusTempName, StatusName, why);
}

// The log is unusable when it could not be opened; the reason is kept.
void NoteLogOpened() {
    if (IoResult() == 0) {
        logTrouble.Clear();
    } else {
        logTrouble = IoErrorText();
    }
}

}  // namespace

void OpenActivityLog() {
    TextFile& log = FrontEnd.logFile;
    // A sysop watches the log as it grows (tail -f): each line reaches the
    // file as it ends, whole or not at all.
    log.flushEachLine = true;
    IoResult();
    if (FileExists(LogName)) {
        OpenTextAppend(log, LogName);
        NoteLogOpened();
        return;
    }
    // Created new: whatever else has the name (a link, a FIFO) is left alone
    // and the log goes unwritten.
    OpenTextCreateNew(log, LogName);
    NoteLogOpened();
    if (!TextIsOpen(log)) return;
    const String255 rule = RepeatChar(60, '=');
    WriteLine(log, rule);
    WriteLine(log, "           *** LOG STARTED " + DateString() + " " + TimeString(true) + " ***");
    WriteLine(log, rule);
    if (IoResult() != 0) {
        // A log without its whole header is started afresh next time.
        logTrouble = IoErrorText();
        CloseText(log);
        EraseFile(LogName);
        IoResult();
    }
}

void BeginLogLine() {
    IoResult();
    WriteText(FrontEnd.logFile, DateString() + " " + TimeString(true));
}

void FinishLogLine() {
    TextFile& log = FrontEnd.logFile;
    const bool open = TextIsOpen(log);
    WriteTextLineEnd(log);
    if (IoResult() == 0) return;
    std::string note = "KORVEX.LOG line not written: ";
    note += open || logTrouble.Empty() ? IoErrorText().View() : logTrouble.View();
    ExitNote(note);
}

void LoadStatus() {
    TextFile& file = FrontEnd.statusFile;
    CallCounters& counters = FrontEnd.counters;
    // Left by a run that was killed while saving: never a newer status than
    // KORVEX.STS, which is replaced only whole.
    EraseFile(StatusTempName);
    EraseFile(BatchTempName);
    IoResult();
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
    counters = CallCounters{};
    for (int16_t i = 1; i <= FrontEnd.eventCount; ++i) FrontEnd.events[i].lastRun = NeverRun;
    // The defaults reach the disk now, so a run that ends before its first
    // save still leaves a whole status file.
    String255 why;
    ReplaceStatus(why);
}

void SaveStatus() {
    CloseText(FrontEnd.logFile);
    CloseText(FrontEnd.statusFile);
    IoResult();
    String255 why;
    if (!ReplaceStatus(why)) ExitNote("KORVEX.STS not saved: " + std::string(why.View()));
    FrontEnd.ringCount = 0;
}
