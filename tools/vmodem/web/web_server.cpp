/*
 * Serves browser callers with libwebsockets on the modem's own event loop: HTTP requests get the
 * built-in page, and a WebSocket at /call becomes a call for the modem. Adopt hands over an
 * already accepted socket together with its caller's address, and from then on libwebsockets
 * reports its events to WebCallback. A socketpair joins the two sides of a call: Session keeps one
 * end and moves bytes through two bounded queues, while the other end goes out in a WebCall. The
 * WebLink they share carries status texts, the closing reason and a wake function. The session is
 * made when the upgrade is asked for, connected when it is established, and freed when it closes.
 */
#include "tools/vmodem/web/web_server.h"

#include <libwebsockets.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/byte_queue.h"
#include "tools/vmodem/log/call_log.h"
#include "tools/vmodem/web/assets.h"

namespace vmodem {

namespace {

// One frame to the browser at most: a frame costs the loop a round and the
// browser a message, so it carries as much as has come.
constexpr std::size_t Chunk = 65536;
// A mark rather than a hard cap: reading goes on while the queue is below it, so one last read of
// 16384 bytes can carry toBrowser somewhat past 65536.
constexpr std::size_t Backlog = 64 * 1024;  // either way, before reading stops
// A longer message from the browser arrives in several RECEIVE callbacks. That does no harm, since
// the session treats what comes in as one stream of bytes.
constexpr std::size_t MaxFrame = 16384;     // the largest frame taken in one piece
constexpr unsigned ServiceBuffer = 65536;
constexpr int DefaultRows = 25, DefaultColumns = 80;

// Ping after 30 s of silence, hang up after 60 s without an answer.
// libwebsockets writes a close frame with this (its LWS_WRITE_CLOSE, which
// 4.1 keeps to itself).
constexpr auto WriteClose = static_cast<lws_write_protocol>(4);

// Both times count from the last proof that the connection was alive, so an unanswered ping at 30
// s leaves 30 s more before the hangup. The null and the zeros are settings for retrying
// connections, which a server does not make.
const lws_retry_bo_t KeepAlive = {nullptr, 0, 0, 30, 60, 0};

}  // namespace

// Strips line breaks at both ends and then cuts to 120 bytes: "\r\nBusy\r\n" becomes "Busy", and
// text of nothing but line breaks becomes empty. Log lines go through it too, so that what comes
// from a header or from libwebsockets stays short.
std::string CloseReason(std::string_view text) {
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return std::string(text.substr(0, 120));  // a close frame's reason is short
}

namespace {

// The length from libwebsockets leaves out the closing zero byte that lws_hdr_copy writes, so the
// buffer is one byte longer and is cut back afterwards. A header that is missing gives an empty
// string.
std::string Header(lws* wsi, lws_token_indexes token) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0 || length > 1024) return {};
    std::string value(static_cast<std::size_t>(length) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return {};
    value.resize(static_cast<std::size_t>(length));
    return value;
}

// The name includes its "=", as in "rows=". The fallback is used unless the number is from 1 to
// 999: "rows=40" gives 40, while "rows=0", "rows=1000" and "rows=abc" (0 to atoi) give the
// default.
int SizeArgument(lws* wsi, const char* name, int fallback) {
    char buffer[16] = {};
    const char* value = lws_get_urlarg_by_name(wsi, name, buffer, sizeof buffer);
    if (value == nullptr) return fallback;
    const int number = std::atoi(value);
    return number > 0 && number < 1000 ? number : fallback;
}

}  // namespace

// The caller's address as the reception knew it, for the connection's life.
struct WebServer::Peer {
    // A Peer is made in Adopt and travels with the connection as its opaque pointer. WSI_DESTROY
    // frees it, not CLOSED, because plain page requests have a Peer as well.
    WebServer* server = nullptr;
    std::string address;
    int port = 0;
    int calledPort = 0;
};

// One WebSocket call, the browser's side of it.
struct WebServer::Session {
    lws* wsi = nullptr;
    // Empty until ESTABLISHED has admitted the caller, and it stays empty for a refused one;
    // RECEIVE tests it for that reason. Closing it is what tells the modem that the browser has
    // gone.
    common::Fd fd;  // the session's end of the socketpair
    // Declared after fd, so that it is destroyed first and the loop does not watch a descriptor
    // already closed.
    Loop::Watch watch;
    // OnEvents fills toBrowser and the writable callback empties it; RECEIVE fills toModem and
    // WriteToModem empties it. Want has to follow a change to either, as the events asked for
    // depend on how full they are.
    common::ByteQueue toBrowser, toModem;
    // Shared with the modem's side, so it can outlive the session; CLOSED therefore clears its
    // wake function.
    std::shared_ptr<WebLink> link;
    // Set at the end of the modem's data or for a refused caller. It does not close anything
    // itself: the writable callback first sends what is still queued, then the close frame.
    bool modemGone = false;
    bool flowStopped = false;

    // Asks for reading only while toBrowser has room, which makes a slow browser hold back the
    // modem. Writing is asked for only when bytes wait, since an idle socket is nearly always
    // writable and would keep waking the loop.
    void Want() {
        unsigned events = 0;
        if (!modemGone && toBrowser.Size() < Backlog) events |= Loop::Readable;
        if (!toModem.Empty()) events |= Loop::Writable;
        watch.Want(events);
    }

    void OnEvents(unsigned events) {
        if (events & Loop::Writable) WriteToModem();
        // As much as has come, up to the backlog: one frame carries it.
        while ((events & (Loop::Readable | Loop::Hangup)) && !modemGone && toBrowser.Size() < Backlog) {
            char buffer[16384];
            // Hangup is read like Readable because bytes may still lie in the socket after the
            // modem has closed its end; the read that returns 0 marks the real end.
            const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
            if (got > 0) {
                toBrowser.Append({buffer, static_cast<std::size_t>(got)});
                continue;
            }
            // EAGAIN means no more for now, and EINTR leaves the rest to a later event. Any other
            // error counts as the end of the call, just as end of file does.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                modemGone = true;  // the call ended: the close follows what is left
            }
            break;
        }
        // libwebsockets wants its writes made from the writable callback, so this only asks for
        // one. It is needed even when no data came, because the close frame is sent from there
        // too.
        if (events & (Loop::Readable | Loop::Hangup)) lws_callback_on_writable(wsi);
        Want();
    }

    void WriteToModem() {
        while (!toModem.Empty()) {
            const std::string_view waiting = toModem.View();
            // MSG_NOSIGNAL turns a write to an end the modem has closed into an error; without it
            // SIGPIPE could stop the whole program and every other call with it.
            const ssize_t sent = ::send(fd.Get(), waiting.data(), waiting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                toModem.Drop(static_cast<std::size_t>(sent));
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else {
                // The socket is full or broken. What is left stays queued, and a broken call is
                // noticed by the read in OnEvents.
                break;
            }
        }
        // Reading from the browser stops at 65536 waiting bytes and starts again below 32768. The
        // gap keeps flow control from being switched on and off with every frame.
        if (flowStopped && toModem.Size() < Backlog / 2) {
            flowStopped = false;
            lws_rx_flow_control(wsi, 1);
        }
    }
};

namespace {

// These are the ids in the Protocols table, read back through protocol->id. Only Telnet changes
// how a call is set up: its terminal name is left empty and the flag in WebCall is set.
enum ProtocolId : unsigned { Plain = 0, Binary = 1, Telnet = 2 };

// A list from --web-origin replaces the default rule instead of adding to it, so the modem's own
// page must be in the list if it is to call as well. Entries have to match the header exactly.
bool OriginAllowed(lws* wsi, const WebSettings& settings) {
    const std::string origin = Header(wsi, WSI_TOKEN_ORIGIN);
    if (origin.empty()) return true;  // no browser: nothing of another site's can be borrowed
    if (!settings.origins.empty()) {
        for (const std::string& allowed : settings.origins) {
            if (origin == allowed) return true;
        }
        return false;
    }
    const std::string host = Header(wsi, WSI_TOKEN_HOST);
    return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

}  // namespace

// Declared first with C linkage, as a callback for the C library; the definition below takes the
// linkage over from here.
extern "C" int WebCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length);

namespace {

// The asset being sent on an HTTP connection, and how far.
struct Sending {
    // Points into the assets built into the program and does not own them; only the Sending itself
    // is allocated and freed.
    const WebAsset* asset = nullptr;
    std::size_t sent = 0;
};

// What libwebsockets keeps for each connection (zeroed, never constructed).
struct PerConnection {
    // Plain pointers, as no destructor runs on this memory. CLOSED deletes the session; the last
    // write or CLOSED_HTTP deletes the Sending.
    WebServer::Session* session;
    Sending* sending;
};

}  // namespace

// Returning 0 keeps the connection, and a non-zero value makes libwebsockets end it. A WebSocket
// call passes through FILTER_PROTOCOL_CONNECTION, ESTABLISHED, then RECEIVE and SERVER_WRITEABLE
// in any mix, and CLOSED; a page request goes through HTTP and HTTP_WRITEABLE. Events without a
// case here are left to the library's own default handler.
int WebCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length) {
    auto* peer = static_cast<WebServer::Peer*>(lws_get_opaque_user_data(wsi));
    const lws_protocols* protocol = lws_get_protocol(wsi);
    auto* connection = static_cast<PerConnection*>(user);
    // Some events come without per-connection memory. The dummy gives slot something to point at,
    // so the cases below can test *slot without checking for null first.
    WebServer::Session* dummy = nullptr;
    WebServer::Session** slot = connection ? &connection->session : &dummy;
    switch (reason) {
        case LWS_CALLBACK_HTTP: {
            const std::string path(static_cast<const char*>(in), length);
            const WebAsset* asset = FindWebAsset(path == "/" ? "/index.html" : path);
            if (asset == nullptr) {
                lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr);
                // A non-zero answer means the connection is not kept alive and has to be closed;
                // otherwise it waits for the browser's next request.
                return lws_http_transaction_completed(wsi) ? -1 : 0;
            }
            if (connection == nullptr) return -1;
            // A connection can carry several requests, so whatever an earlier one left is freed
            // first; deleting null does nothing.
            delete connection->sending;
            connection->sending = new Sending{asset, 0};
            // libwebsockets needs LWS_PRE free bytes ahead of what it writes. Each helper moves at
            // forward and fails when the next header would pass end.
            unsigned char headers[LWS_PRE + 1024];
            unsigned char* start = headers + LWS_PRE;
            unsigned char* at = start;
            unsigned char* end = headers + sizeof headers - 1;
            // Inline code is let in for styles only; scripts fall under default-src and must be
            // files from this server.
            static constexpr std::string_view Policy =
                "default-src 'self'; connect-src 'self' ws: wss:; style-src 'self' 'unsafe-inline'";
            if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, asset->type, asset->size, &at, end) ||
                lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("content-security-policy:"),
                                            reinterpret_cast<const unsigned char*>(Policy.data()),
                                            static_cast<int>(Policy.size()), &at, end) ||
                lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("x-content-type-options:"),
                                            reinterpret_cast<const unsigned char*>("nosniff"), 7, &at, end) ||
                lws_finalize_write_http_header(wsi, start, &at, end)) {
                return 1;
            }
            // Only the headers are done here. The body follows from HTTP_WRITEABLE, one piece for
            // each time the socket has room.
            lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_HTTP_WRITEABLE: {
            Sending* sending = connection ? connection->sending : nullptr;
            if (sending == nullptr) return -1;
            unsigned char buffer[LWS_PRE + Chunk];
            // A file of 150000 bytes goes out as 65536, 65536 and 18928; the last piece makes sent
            // equal to size and is marked final.
            const std::size_t count = std::min(Chunk, sending->asset->size - sending->sent);
            std::memcpy(buffer + LWS_PRE, sending->asset->data + sending->sent, count);
            sending->sent += count;
            const bool last = sending->sent == sending->asset->size;
            if (lws_write(wsi, buffer + LWS_PRE, count, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) !=
                static_cast<int>(count)) {
                return -1;
            }
            if (!last) {
                lws_callback_on_writable(wsi);
                return 0;
            }
            // Freed and set to null before the request is completed, so that CLOSED_HTTP does not
            // free it again.
            delete sending;
            connection->sending = nullptr;
            return lws_http_transaction_completed(wsi) ? -1 : 0;
        }
        case LWS_CALLBACK_CLOSED_HTTP:
            // For a browser that leaves halfway through a file; after a finished one the pointer
            // is already null.
            if (connection != nullptr) {
                delete connection->sending;
                connection->sending = nullptr;
            }
            return 0;
        case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
            if (peer == nullptr) return 1;
            // This event comes before the upgrade is accepted, so a non-zero return still refuses
            // the handshake.
            if (Header(wsi, WSI_TOKEN_GET_URI) != "/call") return 1;
            if (!OriginAllowed(wsi, peer->server->Settings())) {
                Log("refused a call from " + peer->address + ": origin " + CloseReason(Header(wsi, WSI_TOKEN_ORIGIN)) +
                    " not allowed");
                return 1;
            }
            // The page's terminal size, while the request's arguments are at hand.
            auto* session = new WebServer::Session;
            session->wsi = wsi;
            *slot = session;
            session->link = std::make_shared<WebLink>();
            session->link->texts.reserve(2);
            // The size is parked in the link's reason as text, such as "25x80", because the
            // request's arguments can no longer be read once the call is established.
            const int rows = SizeArgument(wsi, "rows=", DefaultRows);
            const int columns = SizeArgument(wsi, "cols=", DefaultColumns);
            session->link->reason = std::to_string(rows) + "x" + std::to_string(columns);  // until ESTABLISHED
            return 0;
        }
        case LWS_CALLBACK_ESTABLISHED: {
            WebServer::Session* session = *slot;
            if (session == nullptr || peer == nullptr) return -1;
            // Takes the size out and leaves reason empty again; otherwise a call that ends without
            // a reason would show the browser "25x80" as one.
            const std::string size = std::exchange(session->link->reason, {});
            const std::size_t x = size.find('x');
            WebServer& server = *peer->server;
            // Asked only after the upgrade, when a refusal can still reach the page as the reason
            // in a close frame.
            const Admission admission = server.AdmitCaller(peer->address);
            if (admission != Admission::Admitted) {
                LogLine(Guard::LogLine(admission, peer->address));
                session->link->reason = CloseReason(Guard::RefusalText(admission));
                // No socketpair is made for a refused caller. With no texts and no data queued,
                // the next writable callback goes straight on to the close frame.
                session->modemGone = true;
                lws_callback_on_writable(wsi);
                return 0;
            }
            int pair[2];
            // Both ends are non-blocking, since one stalled call would otherwise hold up the loop
            // and all the calls on it.
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
            session->fd = common::Fd(pair[1]);
            // The lambda keeps a bare pointer to the session, so the watch must be gone before the
            // session is; CLOSED sees to that.
            session->watch = Loop::Watch(server.TheLoop(), session->fd.Get(),
                                         [session](unsigned events) { session->OnEvents(events); });
            session->Want();
            session->link->wake = [wsi] { lws_callback_on_writable(wsi); };
            // Queued before the modem learns of the call, so the page hears of the ringing ahead
            // of any data.
            session->link->texts.push_back(R"({"status":"ringing"})");
            lws_callback_on_writable(wsi);
            CallerInfo info;
            info.protocol = "websocket";
            info.address = peer->address;
            info.port = peer->port;
            info.calledPort = peer->calledPort;
            info.terminal = protocol->id == Telnet ? "" : "ansi-bbs";
            info.window = {std::atoi(size.c_str()), std::atoi(size.c_str() + x + 1)};
            // Comes last, when the session is ready for bytes and for wake. The modem now owns
            // pair[0], and the end kept in the session sees end of file once that is closed.
            server.Hand(WebCall{common::Fd(pair[0]), std::move(info), protocol->id == Telnet, session->link});
            return 0;
        }
        case LWS_CALLBACK_RECEIVE: {
            WebServer::Session* session = *slot;
            if (session == nullptr || !session->fd) return 0;  // refused: what it says is lost
            // Frame borders are dropped here: the modem reads one stream of bytes, however the
            // browser cut it up.
            session->toModem.Append({static_cast<const char*>(in), length});
            session->WriteToModem();
            // Only what the modem's socket would not take at once counts. Once reading is stopped,
            // WriteToModem starts it again.
            if (session->toModem.Size() >= Backlog && !session->flowStopped) {
                session->flowStopped = true;
                lws_rx_flow_control(wsi, 0);
            }
            session->Want();
            return 0;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE: {
            WebServer::Session* session = *slot;
            if (session == nullptr) return -1;
            // One frame goes out per callback, and another callback is asked for after it. Status
            // texts go first, as text frames; the call's data goes as binary frames, so the page
            // can tell the two apart.
            if (!session->link->texts.empty()) {
                std::string text = session->link->texts.front();
                session->link->texts.erase(session->link->texts.begin());
                std::string frame(LWS_PRE, '\0');
                frame += text;
                auto* data = reinterpret_cast<unsigned char*>(frame.data()) + LWS_PRE;
                if (lws_write(wsi, data, text.size(), LWS_WRITE_TEXT) < static_cast<int>(text.size())) return -1;
                lws_callback_on_writable(wsi);
                return 0;
            }
            if (!session->toBrowser.Empty()) {
                const std::size_t count = std::min(Chunk, session->toBrowser.Size());
                // One buffer for every session's frame: libwebsockets keeps
                // what the socket does not take at once in its own.
                static std::vector<unsigned char> frame(LWS_PRE + Chunk);
                std::copy_n(session->toBrowser.View().data(), count, frame.data() + LWS_PRE);
                if (lws_write(wsi, frame.data() + LWS_PRE, count, LWS_WRITE_BINARY) < static_cast<int>(count))
                    return -1;
                // Dropping the sent bytes makes room, and Want then turns reading from the modem
                // back on if the backlog had stopped it.
                session->toBrowser.Drop(count);
                session->Want();
                lws_callback_on_writable(wsi);
                return 0;
            }
            if (session->modemGone) {
                // Both choices yield a temporary string, which the reference keeps alive to the
                // end of this block.
                const std::string& why =
                    session->link->reason.empty() ? std::string("the call ended") : session->link->reason;
                // The close frame goes out here, with its reason: libwebsockets'
                // own would wait for a write that the libuv loop does not bring.
                unsigned char frame[LWS_PRE + 2 + 125];
                // A close frame holds at most 125 bytes: two for the status and up to 123 for the
                // reason.
                const std::size_t count = std::min<std::size_t>(why.size(), 123);
                // The status goes high byte first: 1000 is 0x03E8, sent as 0x03 and 0xE8.
                frame[LWS_PRE] = LWS_CLOSE_STATUS_NORMAL >> 8;
                frame[LWS_PRE + 1] = LWS_CLOSE_STATUS_NORMAL & 0xFF;
                std::copy_n(why.data(), count, frame + LWS_PRE + 2);
                // The result is not looked at, because the connection is ended by the -1 whether
                // or not the browser got the reason.
                lws_write(wsi, frame + LWS_PRE, 2 + count, WriteClose);
                return -1;
            }
            return 0;
        }
        case LWS_CALLBACK_CLOSED: {
            WebServer::Session* session = *slot;
            if (session == nullptr) return 0;
            // The browser left (or was let go): the modem reads end of file.
            session->link->wake = nullptr;
            // Stops the loop's events before the session they point to is deleted.
            session->watch = Loop::Watch();
            delete session;
            *slot = nullptr;
            return 0;
        }
        case LWS_CALLBACK_WSI_DESTROY:
            // A connection with a parent is skipped, so that the Peer is freed once, by the
            // connection at the top.
            if (peer != nullptr && lws_get_parent(wsi) == nullptr) {
                lws_set_opaque_user_data(wsi, nullptr);
                delete peer;
            }
            return 0;
        default: break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, length);
}

namespace {

// A frame to the browser goes to the socket in one send, its header with it
// (libwebsockets would otherwise send it in pieces of MaxFrame, keeping a
// copy of the rest).
constexpr std::size_t MaxSend = Chunk + 16;

// Besides plain, the names are the subprotocols a page can ask for, and the first entry also
// handles ordinary HTTP. The null entry ends the table. MaxSend leaves 16 bytes beyond Chunk,
// enough for a server's frame header of at most 10.
const lws_protocols Protocols[] = {
    {"plain", WebCallback, sizeof(PerConnection), MaxFrame, Plain, nullptr, MaxSend},
    {"binary", WebCallback, sizeof(PerConnection), MaxFrame, Binary, nullptr, MaxSend},
    {"telnet", WebCallback, sizeof(PerConnection), MaxFrame, Telnet, nullptr, MaxSend},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

WebServer::WebServer(Loop& loop, WebSettings settings, Admit admit, Arrive arrive)
    : loop_(loop), settings_(std::move(settings)), admit_(std::move(admit)), arrive_(std::move(arrive)) {
    // Only errors are logged. The library's lines end in a line break, which CloseReason takes
    // off; the setting holds for the whole process, not just this server.
    lws_set_log_level(LLL_ERR, [](int, const char* line) { Log(std::string("web: ") + CloseReason(line)); });
    lws_context_creation_info info{};
    info.options =
        LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_UV_NO_SIGSEGV_SIGFPE_SPIN | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    void* loops[] = {loop.Native()};
    info.foreign_loops = loops;
    // The library opens no port of its own; its connections come in through Adopt.
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = Protocols;
    info.retry_and_idle_policy = &KeepAlive;
    // What libwebsockets reads from a socket at once (4 KiB unless told):
    // one buffer for the loop, not one a connection.
    info.pt_serv_buf_size = ServiceBuffer;
    // With explicit vhosts the context starts without one, so the same info is used again below to
    // add the vhost, with the same protocols and keep-alive times.
    context_ = lws_create_context(&info);
    if (context_ == nullptr) throw std::runtime_error("cannot start the web server (libwebsockets on libuv)");
    info.vhost_name = "korvex-vmodem";
    vhost_ = lws_create_vhost(context_, &info);
    if (vhost_ == nullptr) {
        // A constructor that throws gets no destructor call, so the context has to be destroyed
        // here.
        lws_context_destroy(context_);
        throw std::runtime_error("cannot start the web server (no vhost)");
    }
}

WebServer::~WebServer() {
    // Connections still open are closed by this and report to WebCallback once more, so the loop
    // and the sessions' links must still be alive.
    lws_context_destroy(context_);
    // libuv closes the handles libwebsockets had on the loop in its next
    // rounds (the modem's own handles keep it busy: a few rounds, not "until idle").
    for (int round = 0; round < 8; ++round) uv_run(loop_.Native(), UV_RUN_NOWAIT);
}

void WebServer::Adopt(common::Fd fd, std::string address, int port, int calledPort) {
    auto* peer = new Peer{this, std::move(address), port, calledPort};
    lws_adopt_desc_t desc{};
    desc.vh = vhost_;
    // The socket starts out as an HTTP server connection; a WebSocket call begins as an HTTP
    // request too and is upgraded from there.
    desc.type = static_cast<lws_adoption_type>(LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP);
    desc.fd.sockfd = fd.Get();
    desc.opaque = peer;
    if (lws_adopt_descriptor_vhost_via_info(&desc) == nullptr) {
        delete peer;
        return;  // fd closes here
    }
    // Given up only after the adoption has succeeded, so the descriptor has one owner at a time
    // and is not closed twice.
    fd.Release();  // libwebsockets closes it
}

}  // namespace vmodem
