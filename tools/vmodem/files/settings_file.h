#pragma once
// A small settings file the sysop names (the deny list, the SSH users), read
// whole so that it is never half read.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vmodem {

// The file's text. Opened without blocking, so that a FIFO put in its place
// cannot stall the modem; it must be a regular file of at most `largest`
// bytes. Throws std::runtime_error naming `what` and the path.
std::string ReadSettingsFile(const std::string& path, std::string_view what, std::size_t largest);

// The file's lines, numbered from 1 for the messages that name them; the CR
// of a CR LF line end is taken off.
struct SettingsLine {
    int number;
    std::string_view text;
};
std::vector<SettingsLine> SettingsLines(std::string_view text);

}  // namespace vmodem
