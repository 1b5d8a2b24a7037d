/*
 * Builds the modem's log text and writes it to stderr. Log adds its prefix and passes the text to
 * LogLine, which puts the time from LocalStamp before it and flushes. CallLine only composes the
 * text for an ended call, with the caller named by CallerName, and returns it without writing it.
 */
#include "tools/vmodem/log/call_log.h"

#include <cstdio>
#include <ctime>

namespace vmodem {

std::string LocalStamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    // strftime returns 0 when the result and its NUL do not fit in the buffer, so too long a
    // format gives an empty string, not a cut one.
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

void LogLine(std::string_view line) {
    const std::string stamp = LocalStamp("%Y-%m-%d %H:%M:%S");
    // A string_view need not end in a NUL, so the precision bounds what is read.
    std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

void Log(std::string_view text) { LogLine("korvex-vmodem: " + std::string(text)); }

std::string CallerName(const CallerInfo& caller) {
    std::string name = caller.user.empty() ? "" : caller.user + "@";
    name += caller.address;
    // An SSH caller is named by address and user, as sshd's log names one.
    if (caller.port != 0 && caller.protocol != "ssh") name += " port " + std::to_string(caller.port);
    if (caller.protocol == "ssh") name += " (ssh)";
    return name;
}

std::string CallLine(const CallRecord& record) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", record.seconds);
    std::string text = "call on " + record.line + " from " + CallerName(record.caller) + ": ";
    text += record.answered ? "answered on ring " + std::to_string(record.rings) : "not answered";
    text += ", " + std::string(duration) + ", " + std::to_string(record.bytesIn) + " bytes in, " +
            std::to_string(record.bytesOut) + " bytes out (" + record.endedBy + ")";
    // The same id is in the line's caller file, for the BBS to match.
    if (!record.caller.id.empty()) text += ", id " + record.caller.id;
    return text;
}

}  // namespace vmodem
