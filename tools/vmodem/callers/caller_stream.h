#pragma once
// A caller's connection, whatever brought it: one way to read what the
// caller sent, to send, to say goodbye and to close. The call never knows
// which kind it has; each kind keeps its protocol here (telnet's
// negotiation and 0xFF doubling, SSH's word on hanging up).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fd.h"
#include "tools/vmodem/log/caller_info.h"
#include "tools/vmodem/rlogin/rlogin.h"
#include "tools/vmodem/telnet/telnet_codec.h"
#include "tools/vmodem/web/web_server.h"

namespace vmodem {

class SshServer;
class SshWindow;

// What a caller hears when no line is free.
inline constexpr std::string_view BusyText = "\r\nAll lines are busy. Please call again later.\r\n";

class CallerStream {
public:
    virtual ~CallerStream() = default;
    CallerStream(const CallerStream&) = delete;
    CallerStream& operator=(const CallerStream&) = delete;

    const CallerInfo& Info() const { return info_; }
    // The descriptor to watch; -1 once closed.
    int Descriptor() const { return fd_.Get(); }
    bool IsOpen() const { return static_cast<bool>(fd_); }

    enum class Read { Data, Nothing, Left, Forged };
    // One read: the caller's data is appended to `data` (protocol removed).
    // Left: the caller hung up or the connection failed. Forged: a caller
    // who is no proxy began with a PROXY header (nothing is appended).
    Read Receive(std::string& data);
    // True once after the caller's terminal type or window size changed
    // (Info has them).
    virtual bool TakeNews() { return std::exchange(news_, false); }
    // The caller sent a break since the last call (telnet's BRK).
    virtual bool TakeBreak() { return false; }
    // The line answered: CONNECT at `speed` goes to the line now.
    virtual void Answered(long speed) { (void)speed; }
    // The caller's data, kept until the connection takes it.
    void Send(std::string_view data);
    // Writes what is kept; false when the caller is gone.
    bool Flush();
    std::size_t Queued() const { return queue_.size(); }

    // Last words (a refusal), then the end; never blocks.
    virtual void Goodbye(std::string_view text);
    // The program on the line hung up: what is kept has been flushed as far
    // as it would go.
    virtual void HangUp() { Goodbye({}); }
    // The caller left or the modem stops: no words.
    void Close() { Goodbye({}); }

protected:
    CallerStream(common::Fd fd, CallerInfo info) : fd_(std::move(fd)), info_(std::move(info)) {}
    // The protocol's part of a read and of a send.
    virtual void Decode(std::string_view wire, std::string& data) { data.append(wire); }
    virtual void Encode(std::string_view data, std::string& wire) { wire.append(data); }
    // Bytes for the wire that are not the caller's data (negotiation).
    void Reply(std::string_view wire) { queue_.append(wire); }

    common::Fd fd_;
    CallerInfo info_;
    std::string queue_;  // wire bytes not yet written
    bool firstRead_ = true;
    bool checksForgery_ = false;  // the first bytes are the caller's own, straight from the network
    bool news_ = false;
};

// A plain TCP caller: the bytes as they are.
class RawStream : public CallerStream {
public:
    RawStream(common::Fd fd, CallerInfo info) : CallerStream(std::move(fd), std::move(info)) { checksForgery_ = true; }
};

// A telnet caller: the modem's offers go out at once.
class TelnetStream : public CallerStream {
public:
    TelnetStream(common::Fd fd, CallerInfo info);
    bool TakeBreak() override { return codec_.TakeBreak(); }

private:
    void Decode(std::string_view wire, std::string& data) override;
    void Encode(std::string_view data, std::string& wire) override;

    telnet::Codec codec_;
};

// An rlogin caller whose start has been read: the NUL and the request for
// its window size go out at once; window messages never reach the line.
class RloginStream : public CallerStream {
public:
    RloginStream(common::Fd fd, CallerInfo info);

private:
    void Decode(std::string_view wire, std::string& data) override;

    rlogin::Decoder decoder_;
};

// An SSH caller: our end of the socketpair to its session's thread. The
// session ends through the SSH server, with a word when the line hung up.
class SshStream : public CallerStream {
public:
    SshStream(common::Fd fd, CallerInfo info, SshServer& server, std::shared_ptr<SshWindow> windowChanges)
        : CallerStream(std::move(fd), std::move(info)), server_(server), windowChanges_(std::move(windowChanges)) {}
    void Goodbye(std::string_view text) override;
    void HangUp() override;
    bool TakeNews() override;

private:
    SshServer& server_;
    std::shared_ptr<SshWindow> windowChanges_;
};

// A browser caller: the bytes over our end of the socketpair the web
// server's session relays; status messages (connected at SPEED) and the
// reason of the end go to the page.
class WebSocketStream : public CallerStream {
public:
    explicit WebSocketStream(WebCall call);
    void Goodbye(std::string_view text) override;
    void HangUp() override;
    void Answered(long speed) override;

private:
    void Decode(std::string_view wire, std::string& data) override;
    void Encode(std::string_view data, std::string& wire) override;

    bool telnet_;
    telnet::Codec codec_;
    std::shared_ptr<WebLink> link_;
};

}  // namespace vmodem
