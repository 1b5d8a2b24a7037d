/*
 * Turns an address text into a listening TCP socket and takes callers from it. ParseListenAddress
 * checks only the form of the text; the Listener constructor resolves it, binds, listens and then
 * reads back what was really bound. Failures up to that point are thrown with a text that shows
 * the address. Accept hands over one caller at a time, with the peer written in the same numeric
 * form as the bound address.
 */
#include "tools/vmodem/callers/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vmodem {

namespace {

// The limit of five characters keeps std::stoi from overflowing; 65535 passes, 65536 does not, and
// 0 is allowed.
bool AllDigits(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
    }
    return std::stoi(std::string(text)) <= 65535;
}

void Numeric(const sockaddr* address, socklen_t length, std::string& host, int& port) {
    char name[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(address, length, name, sizeof name, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) !=
        0) {
        host = "?";
        port = 0;
        return;
    }
    host = name;
    if (host.starts_with("::ffff:") && host.find('.') != std::string::npos) host.erase(0, 7);
    port = std::atoi(service);
}

}  // namespace

ListenAddress ParseListenAddress(std::string_view text) {
    const std::string shown(text);
    ListenAddress where{"127.0.0.1", shown};
    if (text.starts_with("[")) {
        // For "[::1]:23" the match is at 4: three characters from 1 give "::1", and the port
        // starts at 6.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            throw std::runtime_error("bad address " + shown + ": expected [IPv6 address]:PORT");
        }
        where.host = std::string(text.substr(1, close - 1));
        where.port = std::string(text.substr(close + 2));
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        // A second colon means a bare IPv6 address, where the port could not be told from the last
        // group.
        if (text.find(':', colon + 1) != std::string_view::npos) {
            throw std::runtime_error("bad address " + shown + ": put an IPv6 address in brackets, [::1]:PORT");
        }
        where.host = std::string(text.substr(0, colon));
        where.port = std::string(text.substr(colon + 1));
    }
    if (!AllDigits(where.port)) throw std::runtime_error("bad address " + shown + ": no port number");
    if (where.host.empty()) throw std::runtime_error("bad address " + shown + ": no address before the port");
    return where;
}

Listener::Listener(const ListenAddress& where) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only, so no name lookup can block startup or pick an unexpected address.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string shown =
        (where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host) + ":" + where.port;
    if (::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found) != 0 || !found) {
        throw std::runtime_error("bad address " + shown + ": not a numeric IPv4 or IPv6 address");
    }
    fd_ = Fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) {
        // Kept before freeaddrinfo, which may change errno; the same is done after bind.
        const int failed = errno;
        ::freeaddrinfo(found);
        throw std::runtime_error("cannot listen on " + shown + ": " + std::strerror(failed));
    }
    // Lets a restarted modem bind again while connections of the last run linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 socket takes IPv6 only, so an IPv4 listener can hold the same port beside it.
    if (found->ai_family == AF_INET6) ::setsockopt(fd_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const int bound = ::bind(fd_.Get(), found->ai_addr, found->ai_addrlen);
    const int failed = errno;
    ::freeaddrinfo(found);
    if (bound != 0) {
        if (failed == EADDRINUSE) throw std::runtime_error("cannot listen on " + shown + ": the port is in use");
        if (failed == EADDRNOTAVAIL) {
            throw std::runtime_error("bad address " + shown + ": no such address on this machine");
        }
        throw std::runtime_error("cannot listen on " + shown + ": " + std::strerror(failed));
    }
    if (::listen(fd_.Get(), 64) != 0) {
        throw std::runtime_error("cannot listen on " + shown + ": " + std::strerror(errno));
    }
    // Asked back from the socket because port 0 makes the system choose one; port_ and bound_ then
    // show the real number.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &length);
    std::string host;
    int port = 0;
    Numeric(reinterpret_cast<sockaddr*>(&local), length, host, port);
    port_ = port;
    bound_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Accepted> Listener::Accept() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is set
    // here along with close-on-exec.
    const int fd = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Nothing may touch errno before this return: Reception::Accept reads it to tell an empty
    // queue from a lack of descriptors.
    if (fd < 0) return std::nullopt;
    Accepted accepted;
    accepted.fd = Fd(fd);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a keystroke goes at once
    Numeric(reinterpret_cast<sockaddr*>(&peer), length, accepted.address, accepted.port);
    return accepted;
}

}  // namespace vmodem
