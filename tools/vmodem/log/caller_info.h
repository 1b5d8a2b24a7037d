#pragma once

#include <string>

namespace vmodem {

// The caller's terminal size; 0 where the caller has not said.
struct WindowSize {
    int rows = 0;
    int columns = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// Who called, as caller ID, the log line and the caller file name them.
struct CallerInfo {
    std::string protocol;  // "telnet", "raw", "ssh"
    std::string address;   // numeric; an IPv4-mapped address as plain IPv4; a proxy's caller's own
    int port = 0;          // 0 when unknown
    std::string user;      // SSH only
    int calledPort = 0;    // the modem's port the caller called; 0 when unknown
    std::string terminal;  // the terminal type the caller gave; empty when none
    WindowSize window;
    std::string id;  // the call's id, also on its log line
};

}  // namespace vmodem
