/*
 * Carries bytes between a caller's socket and the line, with each protocol's own bytes taken out
 * on the way in and added on the way out. Receive reads once and passes the bytes to the kind's
 * Decode; Send encodes into queue_, which also holds negotiation replies, and Flush writes that
 * queue in order. News about terminal or window is stored in info_ first and then flagged in
 * news_, which TakeNews clears.
 */
#include "tools/vmodem/callers/caller_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tools/vmodem/proxy/proxy_header.h"
#include "tools/vmodem/ssh/ssh_server.h"

namespace vmodem {

namespace {

constexpr std::string_view SshHangUpWords = "\r\nNO CARRIER\r\n";

}  // namespace

// An interrupted or would-block read counts as Nothing, so only end of stream or a real error ends
// the call.
CallerStream::Read CallerStream::Receive(std::string& data) {
    if (!fd_) return Read::Left;
    char buffer[16384];
    const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return Read::Left;
    if (got < 0) return Read::Nothing;
    const std::string_view wire(buffer, static_cast<std::size_t>(got));
    // The exchange stands first so that the flag falls on the first bytes of every kind; later
    // data that resembles a header is ordinary data.
    if (std::exchange(firstRead_, false) && checksForgery_ && proxy::LooksLikeHeader(wire)) return Read::Forged;
    Decode(wire, data);
    return Read::Data;
}

void CallerStream::Send(std::string_view data) { Encode(data, queue_); }

// EAGAIN returns true with the unsent rest still queued, so the owner must call again once the
// socket is writable. A hard error drops the queue.
bool CallerStream::Flush() {
    while (fd_ && !queue_.empty()) {
        const ssize_t sent = ::send(fd_.Get(), queue_.data(), queue_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            queue_.erase(0, static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            return true;
        } else {
            queue_.clear();
            return false;
        }
    }
    return static_cast<bool>(fd_);
}

// The words are encoded into a buffer of their own and sent once; whatever queue_ still holds is
// discarded, so flush first if it matters. A second call finds no descriptor and returns.
void CallerStream::Goodbye(std::string_view text) {
    if (!fd_) return;
    if (!text.empty()) {
        std::string wire;
        Encode(text, wire);
        ::send(fd_.Get(), wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(fd_.Get(), SHUT_WR);
    fd_.Reset();
    queue_.clear();
}

TelnetStream::TelnetStream(common::Fd fd, CallerInfo info) : CallerStream(std::move(fd), std::move(info)) {
    checksForgery_ = true;
    // Reply skips Encode, since negotiation bytes must not be escaped like data. They wait in
    // queue_ for the next Flush.
    Reply(codec_.Start());
}

void TelnetStream::Decode(std::string_view wire, std::string& data) {
    std::string reply;
    codec_.Decode(wire, data, reply);
    Reply(reply);
    if (codec_.TakeNews()) {
        info_.terminal = codec_.Terminal();
        info_.window = {codec_.Rows(), codec_.Columns()};
        news_ = true;
    }
}

void TelnetStream::Encode(std::string_view data, std::string& wire) { codec_.Encode(data, wire); }

// Both bytes bypass queue_, because Flush cannot mark a byte as urgent.
RloginStream::RloginStream(common::Fd fd, CallerInfo info) : CallerStream(std::move(fd), std::move(info)) {
    checksForgery_ = true;
    // A fresh connection takes two bytes without waiting; the urgent one
    // must follow the NUL.
    ::send(fd_.Get(), &rlogin::StartAnswer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const char control = static_cast<char>(rlogin::Control);
    ::send(fd_.Get(), &control, 1, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_OOB);
}

void RloginStream::Decode(std::string_view wire, std::string& data) {
    decoder_.Decode(wire, data);
    if (const std::optional<rlogin::Window> window = decoder_.TakeWindow()) {
        info_.window = {window->rows, window->columns};
        news_ = true;
    }
}

// The descriptor goes to the SSH server instead of being shut down here. Close comes this way too,
// through the virtual call.
void SshStream::Goodbye(std::string_view text) {
    if (!fd_) return;
    server_.Goodbye(std::move(fd_), text);
    queue_.clear();
}

void SshStream::HangUp() { Goodbye(SshHangUpWords); }

bool SshStream::TakeNews() {
    if (windowChanges_) {
        if (const std::optional<std::pair<int, int>> size = windowChanges_->Take()) {
            info_.window = {size->first, size->second};
            news_ = true;
        }
    }
    return CallerStream::TakeNews();
}

WebSocketStream::WebSocketStream(WebCall call)
    : CallerStream(std::move(call.fd), std::move(call.info)), telnet_(call.telnet), link_(std::move(call.link)) {
    if (telnet_) Reply(codec_.Start());
}

void WebSocketStream::Decode(std::string_view wire, std::string& data) {
    if (!telnet_) {
        data.append(wire);
        return;
    }
    std::string reply;
    codec_.Decode(wire, data, reply);
    Reply(reply);
    if (codec_.TakeNews()) {
        info_.terminal = codec_.Terminal();
        // A terminal name may arrive with no size; 0 by 0 then leaves the earlier window in place.
        if (codec_.Rows() > 0 || codec_.Columns() > 0) info_.window = {codec_.Rows(), codec_.Columns()};
        news_ = true;
    }
}

void WebSocketStream::Encode(std::string_view data, std::string& wire) {
    if (telnet_) {
        codec_.Encode(data, wire);
    } else {
        wire.append(data);
    }
}

void WebSocketStream::Goodbye(std::string_view text) {
    // The first reason stands, and it is stored before the socket shuts.
    if (link_->reason.empty()) link_->reason = CloseReason(text);
    CallerStream::Goodbye(text);
}

// Replaces any earlier reason and sends no words as data, unlike the SSH kind.
void WebSocketStream::HangUp() {
    link_->reason = "NO CARRIER";
    CallerStream::Goodbye({});
}

void WebSocketStream::Answered(long speed) {
    // A speed of 2400 queues {"status":"connected","speed":2400}, apart from the byte stream.
    link_->texts.push_back(R"({"status":"connected","speed":)" + std::to_string(speed) + "}");
    if (link_->wake) link_->wake();
}

}  // namespace vmodem
