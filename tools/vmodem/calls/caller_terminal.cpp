#include "tools/vmodem/calls/modem.h"

#include "tools/vmodem/callerfile/caller_file.h"

namespace vmodem {

// What the BBS learns of its caller's terminal: the size on the line's
// pty and the caller file beside the link.

void Modem::TerminalNews(Slot& slot) {
    if (!slot.stream->IsOpen() || !slot.stream->TakeNews() || !slot.node) return;
    const WindowSize window = LineWindow(slot.stream->Info().window);
    slot.node->line->SetWindow(window.rows, window.columns);
    if (!slot.callerFile.empty()) WriteCallerFile(slot);
}

void Modem::WriteCallerFile(Slot& slot) {
    CallerFacts facts{slot.stream->Info(), options_.call.speed, slot.start};
    facts.caller.id = slot.id;
    vmodem::WriteCallerFile(slot.callerFile, CallerFileText(facts));
}

}  // namespace vmodem
