#pragma once
// A line's second face: a TCP port where an emulator's null-modem serial
// port (DOSBox's `serial1=nullmodem server:... transparent:0`) connects,
// one connection at a time. Towards the emulator it raises CTS while the
// modem takes what the program sends and DSR while a call is connected,
// and it sends nothing while the emulator holds RTS down; a DTR that falls
// after the program raised it is a hang-up, as a closed connection is.
//
// An emulator with transparent:1 sends no status when it connects: after
// a second of silence, or a first byte that is not an escape, the face
// passes data both ways unchanged and without control lines.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "tools/vmodem/callers/listener.h"
#include "tools/vmodem/emulator/null_modem.h"
#include "tools/vmodem/lines/line.h"
#include "tools/vmodem/loop/loop.h"

namespace vmodem {

// --emulator LINK=[ADDR:]PORT
struct EmulatorOption {
    std::string link;
    ListenAddress address;
};
// Throws std::runtime_error with a message for the user.
EmulatorOption ParseEmulatorOption(std::string_view text);

class EmulatorFace final : public LineFace {
public:
    using Clock = std::chrono::steady_clock;
    // How long a connection may stay silent before it counts as one
    // without control lines (transparent:1).
    static constexpr Clock::duration DecideAfter = std::chrono::seconds(1);
    // DOSBox sends a status at once but holds data up to its txdelay
    // (12 ms by default): what the program wrote just before it dropped
    // DTR is still taken this long.
    static constexpr Clock::duration HangUpGrace = std::chrono::milliseconds(150);

    struct Handlers {
        // busy: another emulator is connected. False: refused at once.
        std::function<bool(const std::string& from, bool busy)> mayConnect;
        std::function<void()> opened;
        std::function<void(std::string_view bytes)> bytes;  // what the program sent
        std::function<void()> dtrDropped;                   // after the program had raised it
        std::function<void()> closed;
        std::function<void()> drained;  // more may be sent
    };

    // Throws std::runtime_error (the port in use, a bad address).
    EmulatorFace(Loop& loop, const ListenAddress& where, long speed, Handlers handlers);
    ~EmulatorFace() override;
    EmulatorFace(const EmulatorFace&) = delete;
    EmulatorFace& operator=(const EmulatorFace&) = delete;

    const std::string& Bound() const { return listener_.Bound(); }
    // The emulator's address and port, while connected.
    const std::string& From() const { return from_; }

    bool IsOpen() const override { return static_cast<bool>(connection_); }
    void Send(std::string_view bytes) override;
    std::size_t Queued() const override { return out_.size() + wire_.size(); }

    // DSR towards the emulator: a call is connected.
    void Carrier(bool up);
    // CTS down and the connection read no further while the modem cannot
    // take more from the program.
    void HoldInput(bool hold);
    // A break for the program.
    void Break();
    // The emulator's RTS and DTR as it last sent them.
    bool Rts() const { return lines_.rts; }
    bool Dtr() const { return lines_.dtr; }

private:
    enum class Mode { Undecided, Lines, Transparent };

    void OnAccept();
    void OnEvents(unsigned events);
    void OnTimer();
    void Take(std::string_view bytes);
    void Status(const NullModemStatus& status);
    void SendStatus();
    void Flush();
    void Settle();
    void Close();
    // The pace: characters due since paceFrom_, less those sent. Credit is
    // kept while data flows, so that a late wake-up loses no time, and cut
    // to one bucket (20 ms) when the flow starts again.
    std::size_t Allowance(Clock::time_point now);
    Clock::time_point PaceNext() const;

    Loop& loop_;
    long speed_;
    Handlers handlers_;
    Listener listener_;
    Loop::Watch listenWatch_;
    common::Fd connection_;
    std::string from_;
    Loop::Watch watch_;
    Loop::Timer timer_;
    Mode mode_ = Mode::Undecided;
    NullModemDecoder decoder_;
    std::string out_;   // data for the program, not yet escaped
    std::string wire_;  // bytes the socket has not taken yet
    NullModemStatus lines_;
    bool dtrSeen_ = false;
    bool carrier_ = false;
    bool hold_ = false;
    bool breakDue_ = false;
    std::optional<NullModemStatus> sent_;  // our lines as the emulator knows them
    double perSecond_;
    double bucket_;
    Clock::time_point paceFrom_{};
    double paced_ = 0;
    bool flowing_ = false;
    Clock::time_point decideBy_{};
    std::optional<Clock::time_point> hangUpAt_;
};

}  // namespace vmodem
