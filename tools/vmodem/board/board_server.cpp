#include "tools/vmodem/board/board_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "tools/vmodem/board/board_page.h"
#include "tools/vmodem/board/board_rules.h"
#include "tools/vmodem/control/cp437_text.h"
#include "tools/vmodem/control/perform.h"
#include "tools/vmodem/control/protocol.h"
#include "tools/vmodem/log/call_log.h"
#include "tools/vmodem/web/assets.h"

namespace vmodem::board {

namespace {

// The largest action body taken.
constexpr std::size_t MaxBody = 4096;
// What a stream may fall behind before its oldest bytes go.
constexpr std::size_t StreamBacklog = 256 * 1024;

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

int PortOf(const sockaddr* address) {
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return -1;
}

// `mode`: MHD_RESPMEM_PERSISTENT for bytes that live as long as the program.
MHD_Result Queue(MHD_Connection* connection, unsigned status, std::string_view body, const char* type,
                 MHD_ResponseMemoryMode mode = MHD_RESPMEM_MUST_COPY) {
    MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), mode);
    MHD_add_response_header(response, "Content-Type", type);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; style-src 'self' 'unsafe-inline'");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

std::string Header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

}  // namespace

// An event stream: the status for the board, or a line's bytes for a spy.
struct BoardServer::Stream : control::Spy {
    BoardServer* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::optional<std::size_t> spyLine;
    std::string queue;
    bool suspended = false;

    void Push(std::string_view bytes) {
        if (queue.size() + bytes.size() > StreamBacklog) return;  // a lagging browser loses, the call never waits
        queue.append(bytes);
        if (suspended) {
            suspended = false;
            MHD_resume_connection(connection);
            // The daemon runs again on this round of the loop, not at its next wake-up.
            if (server) server->timer_.At(Loop::Clock::now());
        }
    }
    void Seen(std::string_view bytes) override {
        const nlohmann::json text = control::Cp437ToUtf8(bytes);
        Push(SseEvent(text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
};

struct BoardServer::Request {
    std::string body;
    bool tooLong = false;
};

struct Handlers {
    static MHD_Result Access(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* upload, size_t* uploadSize, void** state);
    static void Completed(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode code);
};

BoardServer::BoardServer(Loop& loop, control::Switchboard& board, const ListenAddress& where,
                         const std::string& usersFile, BoardFigures figures)
    : loop_(loop), board_(board), token_(NewToken()) {
    if (!usersFile.empty()) users_ = Users::Load(usersFile);
    Listener listener(where);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = PortOf(reinterpret_cast<const sockaddr*>(&bound));
    const std::string& boundText = listener.Bound();
    // A copy of the listening descriptor is libmicrohttpd's from here on.
    const int listenFd = ::fcntl(listener.Get(), F_DUPFD_CLOEXEC, 3);
    if (listenFd < 0) throw std::runtime_error("board: " + std::string(std::strerror(errno)));
    daemon_ = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Handlers::Access, this,
                               MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_NOTIFY_COMPLETED, &Handlers::Completed,
                               this, MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16u,
                               MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_END);
    if (!daemon_) {
        ::close(listenFd);
        throw std::runtime_error("board on " + boundText + ": the HTTP server did not start");
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    watch_ = Loop::Watch(loop_, info->epoll_fd, [this](unsigned) { Run(); });
    watch_.Want(Loop::Readable);
    timer_ = Loop::Timer(loop_, [this] { Run(); });
    poll_ = Loop::Timer(loop_, [this] { Poll(); });
    Log("board on http://" + boundText + "/" + (users_ ? " (its users only)" : " (the loopback, this user only)"));
    if (!figures.directories.empty()) {
        figures_ = std::make_unique<FiguresKeeper>(loop_, std::move(figures.program), std::move(figures.directories),
                                                   [this] { FiguresChanged(); });
        const std::vector<std::string> calls = board_.LastCalls();
        if (!calls.empty()) lastCall_ = calls.front();
        figuresTimer_ = Loop::Timer(loop_, [this] { WatchCalls(); });
        // Counted once now, so the first board has figures at once; then
        // only while a board is open.
        lastCount_ = Loop::Clock::now();
        figures_->Refresh();
    }
    Run();
}

bool BoardServer::BoardOpen() const {
    for (const Stream* stream : streams_) {
        if (!stream->spyLine) return true;
    }
    return false;
}

void BoardServer::WatchCalls() {
    // Counted again each minute, and after a call has ended: the node's
    // log has its line by then. With no board open nothing is counted and
    // the modem is not woken for it; the next board counts again what has
    // gone stale.
    if (!BoardOpen()) {
        watchingCalls_ = false;
        return;
    }
    watchingCalls_ = true;
    const auto now = Loop::Clock::now();
    const std::vector<std::string> calls = board_.LastCalls();
    const std::optional<std::string> newest = calls.empty() ? std::nullopt : std::optional(calls.front());
    if (newest != lastCall_ || now - lastCount_ >= FiguresEvery) {
        lastCall_ = newest;
        lastCount_ = now;
        figures_->Refresh();
    }
    figuresTimer_.At(now + std::chrono::seconds(1));
}

void BoardServer::FiguresChanged() {
    const std::string event = SseEvent("figures", figures_->Json());
    for (Stream* stream : streams_) {
        if (!stream->spyLine) stream->Push(event);
    }
}

BoardServer::~BoardServer() {
    // libmicrohttpd stops only with no connection parked: each stream is
    // woken to end, then the daemon runs once to take them back.
    for (Stream* stream : streams_) {
        if (stream->spyLine) board_.RemoveSpy(*stream->spyLine, *stream);
        stream->server = nullptr;
        if (stream->suspended) {
            stream->suspended = false;
            MHD_resume_connection(stream->connection);
        }
    }
    streams_.clear();
    watch_ = Loop::Watch();
    if (daemon_) {
        MHD_run(daemon_);
        MHD_stop_daemon(daemon_);
    }
}

void BoardServer::Run() {
    MHD_run(daemon_);
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(daemon_, &timeout) == MHD_YES) {
        timer_.At(Loop::Clock::now() + std::chrono::milliseconds(timeout));
    } else {
        timer_.At(std::nullopt);
    }
}

void BoardServer::Poll() {
    // The status goes out when a line changes, and every second for the
    // running figures; nothing is looked at while no board is open.
    if (streams_.empty()) return;
    const auto now = Loop::Clock::now();
    const bool second = now - lastPush_ >= std::chrono::seconds(1);
    if (second) {
        // A comment each second: a browser that went away is noticed on a quiet line too.
        for (Stream* stream : streams_) {
            if (stream->spyLine) stream->Push(":\n\n");
        }
    }
    bool anyBoard = false;
    for (const Stream* stream : streams_) anyBoard |= !stream->spyLine;
    const std::vector<control::LineReport> lines = anyBoard ? board_.Lines() : std::vector<control::LineReport>{};
    std::string shape;
    for (const control::LineReport& line : lines) {
        shape += line.state + (line.held ? "h" : "") +
                 (line.caller ? line.caller->address + ":" + std::to_string(line.caller->port) : "") + "/" +
                 std::to_string(line.speed) + ";";
    }
    if (anyBoard && (shape != shape_ || second)) {
        shape_ = shape;
        std::string answer = control::Perform(board_, control::Request{}, false);
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        const std::string event = SseEvent(answer);
        for (Stream* stream : streams_) {
            if (!stream->spyLine) stream->Push(event);
        }
    }
    if (second) lastPush_ = now;
    Run();
    poll_.At(now + StatusPoll);
}

bool BoardServer::Allowed(MHD_Connection* connection) const {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return false;
    const sockaddr* peer = info->client_addr;
    if (users_) {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(connection, &password);
        const bool ok = user && password && users_->Check(user, password);
        if (user) MHD_free(user);
        if (password) MHD_free(password);
        return ok;
    }
    if (!IsLoopback(peer) || !LoopbackHost(Header(connection, "Host"), port_)) return false;
    const std::string table = ReadSmallFile(peer->sa_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    const std::optional<uid_t> uid = UidOfPeer(table, PortOf(peer), port_);
    return uid && (*uid == ::geteuid() || *uid == 0);
}

MHD_Result Handlers::Access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                            const char* upload, size_t* uploadSize, void** state) {
    auto& server = *static_cast<BoardServer*>(self);
    if (!*state) {
        if (!server.Allowed(connection)) {
            if (server.users_) {
                const std::string body = "a board user's name and password, please\n";
                MHD_Response* response =
                    MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
                const MHD_Result queued =
                    MHD_queue_basic_auth_fail_response(connection, "korvex-vmodem board", response);
                MHD_destroy_response(response);
                return queued;
            }
            LogLine("korvex-vmodem: board: refused a peer that is not this user on the loopback");
            return Queue(connection, MHD_HTTP_FORBIDDEN, "not allowed\n", "text/plain");
        }
        *state = new BoardServer::Request;
        return MHD_YES;
    }
    auto& request = *static_cast<BoardServer::Request*>(*state);
    if (*uploadSize > 0) {
        if (request.body.size() + *uploadSize > MaxBody) request.tooLong = true;
        if (!request.tooLong) request.body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    return static_cast<MHD_Result>(server.Answer(connection, url, method, request));
}

void Handlers::Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<BoardServer::Request*>(*state);
    *state = nullptr;
}

int BoardServer::Answer(MHD_Connection* connection, const std::string& url, const std::string& method,
                        Request& request) {
    if (url == "/action") {
        switch (CheckAction(method, Header(connection, "Origin"), Header(connection, "Host"),
                            Header(connection, "X-Board-Token"), token_)) {
            case ActionVerdict::WrongMethod:
                return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "an action is a POST\n", "text/plain");
            case ActionVerdict::Forbidden:
                return Queue(connection, MHD_HTTP_FORBIDDEN, "not from the board's page\n", "text/plain");
            case ActionVerdict::Allowed: break;
        }
        if (request.tooLong)
            return Queue(connection, 413, control::ErrorAnswer("request too long"), "application/json");
        const auto parsed = control::ParseRequest(request.body);
        std::string answer;
        if (const auto* error = std::get_if<std::string>(&parsed)) {
            answer = control::ErrorAnswer(*error);
        } else if (std::get<control::Request>(parsed).command == control::Command::Spy ||
                   std::get<control::Request>(parsed).command == control::Command::Status) {
            answer = control::ErrorAnswer("not an action");
        } else {
            answer = control::Perform(board_, std::get<control::Request>(parsed), false);
        }
        // The change shows at once: on this round of the loop, outside the daemon's own call.
        poll_.At(Loop::Clock::now());
        return Queue(connection, MHD_HTTP_OK, answer, "application/json");
    }
    if (method != "GET" && method != "HEAD") {
        return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "not allowed\n", "text/plain");
    }
    if (url == "/") return Queue(connection, MHD_HTTP_OK, BoardHtml(token_), "text/html; charset=utf-8");
    if (url == "/board.js") return Queue(connection, MHD_HTTP_OK, BoardScript(), "text/javascript; charset=utf-8");
    // The terminal and the PC's screen from the callers' page, the same bytes.
    if (url == "/xterm.js" || url == "/xterm.css" || url == "/cp437.js") {
        const WebAsset* asset = FindWebAsset(url);
        return Queue(connection, MHD_HTTP_OK, std::string_view(reinterpret_cast<const char*>(asset->data), asset->size),
                     asset->type, MHD_RESPMEM_PERSISTENT);
    }
    if (url == "/events") return OpenStream(connection, std::nullopt);
    if (url == "/spy") {
        const char* which = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "line");
        const auto resolved = control::ResolveLines(which ? which : "", board_.Lines(), false);
        if (const auto* error = std::get_if<std::string>(&resolved)) {
            return Queue(connection, MHD_HTTP_NOT_FOUND, *error + "\n", "text/plain");
        }
        return OpenStream(connection, std::get<std::vector<std::size_t>>(resolved).front());
    }
    return Queue(connection, MHD_HTTP_NOT_FOUND, "no such page\n", "text/plain");
}

int BoardServer::OpenStream(MHD_Connection* connection, std::optional<std::size_t> spyLine) {
    auto* stream = new Stream;
    stream->server = this;
    stream->connection = connection;
    stream->spyLine = spyLine;
    streams_.push_back(stream);
    if (spyLine) {
        board_.AddSpy(*spyLine, *stream);
        Log("board: spy on " + board_.Lines()[*spyLine].link);
    } else {
        shape_.clear();  // the new board gets the status at once
        if (figures_) {
            stream->Push(SseEvent("figures", figures_->Json()));
            if (!watchingCalls_) WatchCalls();
        }
    }
    poll_.At(Loop::Clock::now());
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096,
        [](void* cls, uint64_t, char* buffer, size_t max) -> ssize_t {
            auto* stream = static_cast<Stream*>(cls);
            if (!stream->server) return MHD_CONTENT_READER_END_OF_STREAM;
            if (stream->queue.empty()) {
                // Nothing yet: parked until Push wakes it.
                stream->suspended = true;
                MHD_suspend_connection(stream->connection);
                return 0;
            }
            const std::size_t count = std::min(max, stream->queue.size());
            stream->queue.copy(buffer, count);
            stream->queue.erase(0, count);
            return static_cast<ssize_t>(count);
        },
        stream,
        [](void* cls) {
            auto* stream = static_cast<Stream*>(cls);
            if (BoardServer* server = stream->server) {
                if (stream->spyLine) server->board_.RemoveSpy(*stream->spyLine, *stream);
                server->streams_.remove(stream);
            }
            delete stream;
        });
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace vmodem::board
