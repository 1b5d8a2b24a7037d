#pragma once
// Where callers come in: "[ADDR:]PORT" (ADDR an IPv4 address or an IPv6
// address in brackets, 127.0.0.1 when left out) and a listening socket on it.

#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace vmodem {

using common::Fd;

struct ListenAddress {
    std::string host;
    std::string port;
};

// Throws std::runtime_error with a message for the user.
ListenAddress ParseListenAddress(std::string_view text);

struct Accepted {
    Fd fd;
    std::string address;  // numeric, an IPv4-mapped address as plain IPv4
    int port = 0;
};

class Listener {
public:
    // Throws std::runtime_error ("... is in use", "bad address ...").
    explicit Listener(const ListenAddress& where);
    int Get() const { return fd_.Get(); }
    // The address bound, with the port the system picked for port 0.
    const std::string& Bound() const { return bound_; }
    int Port() const { return port_; }
    std::optional<Accepted> Accept();

private:
    Fd fd_;
    std::string bound_;
    int port_ = 0;
};

}  // namespace vmodem
