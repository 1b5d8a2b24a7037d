#pragma once
// The caller file beside a line's link (COM1.caller for COM1): who is on
// the line, for the BBS to read. KEY=value lines, written whole (a
// temporary file, then rename) before CONNECT, rewritten when the caller's
// terminal changes, removed when the call ends. Values the caller chose
// are cut to a safe set of characters and a bounded length, so that none
// can add a line or reach a shell that reads the file.

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/vmodem/log/caller_info.h"

namespace vmodem {

// The longest value written.
inline constexpr std::size_t MaxCallerValue = 64;

// Letters, digits and . _ - + @ : kept; every other byte becomes '_'; at
// most MaxCallerValue of them.
std::string SafeCallerValue(std::string_view value);

// The window size the line is given: the caller's, 80 x 25 where it said
// nothing, within 1 to 999 either way.
WindowSize LineWindow(WindowSize caller);

struct CallerFacts {
    CallerInfo caller;
    long speed = 0;     // the CONNECT speed
    std::string start;  // the call's start, ISO 8601 in local time
};

// The file's text, one KEY=value line each.
std::string CallerFileText(const CallerFacts& facts);

// "COM1" -> "COM1.caller".
std::string CallerFilePath(const std::string& link);

// Writes the file whole; false (and a log line) when it cannot.
bool WriteCallerFile(const std::string& path, std::string_view text);
void RemoveCallerFile(const std::string& path);

// "2026-12-24T18:46:18+01:00", now.
std::string LocalIsoTime();

}  // namespace vmodem
