/*
 * Reads text line by line, looking ahead for the end after each read.
 */
#include "frontend/settings_file.h"

void OpenSettingsFile(TextFile& file, const char* name) {
    OpenTextRead(file, name);
    IoResult();
    file.lineFeedEndsLines = true;
}

bool ReadSettingsLine(TextFile& file, String255& line) {
    ReadTextLine(file, line);
    const bool failed = IoResult() != 0;
    // False can still come with a valid last line.
    return !failed && TextIsOpen(file) && !EndOfText(file);
}
