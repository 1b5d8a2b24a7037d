#pragma once
// The modem's log: one line a happening on stderr, stamped with the local
// time so that a sysop (or fail2ban) reading a redirected log can place
// it; and the per-call line written when a call ends.

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/vmodem/log/caller_info.h"

namespace vmodem {

// The local time, in strftime's form ("%Y-%m-%d %H:%M:%S", "%m%d").
std::string LocalStamp(const char* format);

// A whole line, "korvex-vmodem: " included, with the stamp before it.
void LogLine(std::string_view line);
// "korvex-vmodem: " and the text.
void Log(std::string_view text);

// "user@192.0.2.7 port 40000 (ssh)": the caller as every log line names it.
std::string CallerName(const CallerInfo& caller);

struct CallRecord {
    std::string line;  // the link's name
    CallerInfo caller;
    bool answered = false;
    int rings = 0;
    double seconds = 0;  // from the first ring
    std::uint64_t bytesIn = 0, bytesOut = 0;
    std::string endedBy;
};

// "call on COM1 from 192.0.2.7 port 40000: answered on ring 2, 12.5 s,
// 10 bytes in, 200 bytes out (the caller left), id 20261224184618-1".
std::string CallLine(const CallRecord& record);

}  // namespace vmodem
