#pragma once
// What the sysop's control asks of the switchboard, and all it may ask:
// a view of the lines, the listeners and the bans, and the few things a
// sysop does (a line out of the hunt, a call hung up, a ban, a spy on a
// line). The switchboard answers from its own state; it knows no socket
// of the control's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vmodem/log/caller_info.h"

namespace vmodem::control {

using Clock = std::chrono::steady_clock;

struct LineReport {
    std::string link;    // the name the line is linked under
    std::string device;  // the pty's slave
    // "down" (no program for a while), "free", "ringing", "connected",
    // "closing"; a line the sysop took out of the hunt keeps its state and
    // is `held`.
    std::string state;
    bool held = false;
    bool programOpen = false;  // a program has the line open now
    bool offHook = false;      // ATH1
    std::optional<CallerInfo> caller;
    Clock::time_point since{};  // the state's start: the first ring for a call
    long speed = 0;             // the CONNECT speed once answered
    std::uint64_t bytesIn = 0, bytesOut = 0;
    int autoAnswer = 0;  // S0
    bool callerId = false;
};

struct BanReport {
    std::string address;
    Clock::time_point until{};
};

// Someone watching a line: what the program on it sends the caller, as it
// goes. Seen must never block nor fail the call; a spy that lags loses
// what it could not take.
class Spy {
public:
    virtual ~Spy() = default;
    virtual void Seen(std::string_view bytes) = 0;
};

class Switchboard {
public:
    virtual ~Switchboard() = default;

    // The lines in the order they were given (line 1 first).
    virtual std::vector<LineReport> Lines() const = 0;
    // "127.0.0.1:2323 (telnet)" and the like.
    virtual std::vector<std::string> Listeners() const = 0;
    virtual std::vector<BanReport> Bans() const = 0;
    // The calls that ended last, newest first, each as its log line with
    // its time ("2027-01-01 18:46:18 call on node2/COM1 from ...").
    virtual std::vector<std::string> LastCalls() const = 0;

    // Out of the hunt (held) or back in; a call up on it goes on.
    virtual void Hold(std::size_t line, bool held) = 0;
    // False when no call is on the line.
    virtual bool HangUp(std::size_t line) = 0;
    virtual void Ban(const std::string& address, std::optional<std::chrono::seconds> length) = 0;
    // False when no ban was in force.
    virtual bool Unban(const std::string& address) = 0;

    // The spy stays until removed, across calls.
    virtual void AddSpy(std::size_t line, Spy& spy) = 0;
    virtual void RemoveSpy(std::size_t line, Spy& spy) = 0;
    // The sysop breaks in: bytes typed into the call as the caller's. False
    // when no call is connected on the line.
    virtual bool Type(std::size_t line, std::string_view bytes) = 0;
};

}  // namespace vmodem::control
