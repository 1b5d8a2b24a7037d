#pragma once
// Browser callers: a page with a terminal at "/" and a WebSocket endpoint
// at "/call", on libwebsockets running on the modem's own libuv loop. The
// reception accepts the connection (and reads a proxy's header) and hands
// it over; a WebSocket call asks the guard like any caller and becomes a
// stream: our end of a socketpair whose other end the session relays to
// and from the browser. Subprotocols "binary" (and none) carry the bytes as
// they are, "telnet" carries telnet as the telnet codec speaks it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tools/vmodem/guard/guard.h"
#include "tools/vmodem/log/caller_info.h"
#include "tools/vmodem/loop/loop.h"

struct lws_context;
struct lws_vhost;

namespace vmodem {

struct WebSettings {
    // Origins allowed to open a call ("https://bbs.example.org"); empty:
    // the page's own (http:// or https:// and the Host the browser named).
    std::vector<std::string> origins;
};

// What a WebSocket stream and the session that carries it share: the
// session may go first (the browser left) or the stream (the call ended).
struct WebLink {
    std::vector<std::string> texts;  // status messages for the page, in order
    std::string reason;              // the close frame's reason
    std::function<void()> wake;      // the session's; empty once it is gone
};

// A modem's text as a close frame's reason: its line ends trimmed, short.
std::string CloseReason(std::string_view text);

// A WebSocket call admitted: our end of the socketpair, who called, whether
// it speaks telnet, and what it shares with its session. The reception makes
// it a caller stream.
struct WebCall {
    common::Fd fd;
    CallerInfo info;
    bool telnet = false;
    std::shared_ptr<WebLink> link;
};

class WebServer {
public:
    using Admit = std::function<Admission(const std::string& address)>;
    using Arrive = std::function<void(WebCall)>;

    // Throws std::runtime_error when libwebsockets cannot start.
    WebServer(Loop& loop, WebSettings settings, Admit admit, Arrive arrive);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // An accepted connection; `address` and `port` are the caller's.
    void Adopt(common::Fd fd, std::string address, int port, int calledPort);

    struct Peer;
    struct Session;
    Loop& TheLoop() { return loop_; }
    const WebSettings& Settings() const { return settings_; }
    Admission AdmitCaller(const std::string& address) { return admit_(address); }
    void Hand(WebCall call) { arrive_(std::move(call)); }

private:
    Loop& loop_;
    WebSettings settings_;
    Admit admit_;
    Arrive arrive_;
    lws_context* context_ = nullptr;
    lws_vhost* vhost_ = nullptr;
};

}  // namespace vmodem
