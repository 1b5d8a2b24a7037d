#include "tools/vmodem/callers/caller_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tools/vmodem/ssh/ssh_server.h"

namespace vmodem {

namespace {

constexpr std::string_view SshHangUpWords = "\r\nNO CARRIER\r\n";

}  // namespace

CallerStream::Read CallerStream::Receive(std::string& data) {
    if (!fd_) return Read::Left;
    char buffer[16384];
    const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return Read::Left;
    if (got < 0) return Read::Nothing;
    Decode(std::string_view(buffer, static_cast<std::size_t>(got)), data);
    return Read::Data;
}

void CallerStream::Send(std::string_view data) { Encode(data, queue_); }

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
    Reply(codec_.Start());
}

void TelnetStream::Decode(std::string_view wire, std::string& data) {
    std::string reply;
    codec_.Decode(wire, data, reply);
    Reply(reply);
}

void TelnetStream::Encode(std::string_view data, std::string& wire) { codec_.Encode(data, wire); }

void SshStream::Goodbye(std::string_view text) {
    if (!fd_) return;
    server_.Goodbye(std::move(fd_), text);
    queue_.clear();
}

void SshStream::HangUp() { Goodbye(SshHangUpWords); }

}  // namespace vmodem
