#pragma once

#include <string>

namespace vmodem {

// Who called, as caller ID and the log line name them.
struct CallerInfo {
    std::string protocol;  // "telnet", "raw", "ssh"
    std::string address;   // numeric; an IPv4-mapped address as plain IPv4
    int port = 0;          // 0 when unknown
    std::string user;      // SSH only
};

}  // namespace vmodem
