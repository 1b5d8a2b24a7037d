/*
 * Errors stay pending until IoResult reads and clears them, so the rename runs only after both
 * flush and close have succeeded.
 */
#include "frontend/replaced_file.h"

namespace {

// True when the operations since the last check went well; else the reason.
bool Succeeded(String255& why) {
    if (IoResult() == 0) return true;
    why = IoErrorText();
    return false;
}

}  // namespace

bool BeginReplacement(TextFile& file, const char* temporaryName, String255& why) {
    IoResult();
    OpenTextCreate(file, temporaryName);
    return Succeeded(why);
}

bool FinishReplacement(TextFile& file, const char* temporaryName, const char* name, String255& why) {
    FlushText(file);
    bool written = Succeeded(why);
    CloseText(file);
    // Succeeded stands first so that a failed flush cannot skip it and leave the close's error
    // pending.
    written = Succeeded(why) && written;
    if (written) {
        RenameFile(temporaryName, name);
        written = Succeeded(why);
    }
    if (!written) {
        EraseFile(temporaryName);
        IoResult();
    }
    return written;
}
