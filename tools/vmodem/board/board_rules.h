#pragma once
// The board's rules, pure: who may act (an action is a POST from the
// board's own page: its Origin and its token), which uid a loopback peer
// is (from /proc/net/tcp), and the event stream's framing.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vmodem::board {

enum class ActionVerdict {
    Allowed,
    WrongMethod,  // 405: an action is never a GET
    Forbidden,    // 403: no token, a wrong one, or another page's Origin
};

// `origin` and `token` empty when the request had none; `host` is the
// request's Host header.
ActionVerdict CheckAction(std::string_view method, std::string_view origin, std::string_view host,
                          std::string_view token, std::string_view expected);

// Whether a Host header names this machine's loopback at `port`: a board
// for the loopback's user answers no other name, so that a page elsewhere
// cannot reach it by a name that resolves to 127.0.0.1 (DNS rebinding).
bool LoopbackHost(std::string_view host, int port);

// The uid owning the client end of a TCP connection from `clientPort` to
// `serverPort`, as a /proc/net/tcp or /proc/net/tcp6 text lists it.
std::optional<uid_t> UidOfPeer(std::string_view procNetTcp, int clientPort, int serverPort);

// One Server-Sent Event of one line of data (no newline in it).
std::string SseEvent(std::string_view data);
// The same with its event name (a word of letters), for a listener of its own.
std::string SseEvent(std::string_view name, std::string_view data);

// A token for the page: 32 hex digits from the kernel's random source.
std::string NewToken();

}  // namespace vmodem::board
