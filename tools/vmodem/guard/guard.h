// Defence against connection floods, decided before any line is rung: a deny
// list, a limit on connections at once from one address, and a ban for an
// address that connects too often.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vmodem/guard/challenge.h"
#include "tools/vmodem/guard/deny_list.h"

namespace vmodem {

struct GuardSettings {
    int perAddress = 2;  // connections at once from one address; 0: no limit
    int rateCount = 6;   // more connections than this in rateWindow earn a ban; 0: no limit
    std::chrono::seconds rateWindow{60};
    std::chrono::seconds banTime{600};
    std::string denyFile;  // empty: none
    // Addresses and ranges the limits and bans never touch ("127.0.0.0/8,::1"),
    // for a sysop trying the lines from the machine itself; the deny list
    // still holds for them.
    std::string allow;
};

enum class Admission {
    Admitted,
    Denied,           // on the deny list
    Banned,           // connected too often, or still banned
    TooMany,          // perAddress connections already up
    ChallengeFailed,  // no Esc Esc in time; decided by Challenge, logged here
    BadProxyHeader,   // a PROXY header missing or malformed from a proxy, or sent by a caller
};

class Guard {
public:
    // Reads the deny file; throws std::runtime_error when it cannot be read or has a bad line.
    explicit Guard(GuardSettings settings);

    // Decides on a new connection from address (numeric, as getpeername gives it).
    // An admitted connection counts against the address until Release.
    Admission Admit(const std::string& address, std::chrono::steady_clock::time_point now);
    // An admitted connection closed.
    void Release(const std::string& address);
    // On SIGHUP. A file that cannot be read or has a bad line leaves the old list
    // in force; the reason is written on stderr.
    void ReloadDenyList();

    // The one short line a refused caller gets, CR LF included; empty for Admitted.
    static std::string_view RefusalText(Admission);
    // The log line of a refusal, in a fixed form a fail2ban filter matches:
    // "korvex-vmodem: refused 192.0.2.7: banned".
    static std::string LogLine(Admission, const std::string& address);

    int Connections(const std::string& address) const;

    // The sysop's hand: a ban of `length` from now (the setting's length
    // when nullopt), lifted again by Unban (false when none was in force).
    void Ban(const std::string& address, std::optional<std::chrono::seconds> length,
             std::chrono::steady_clock::time_point now);
    bool Unban(const std::string& address, std::chrono::steady_clock::time_point now);
    struct BanInForce {
        std::string address;
        std::chrono::steady_clock::time_point until;
    };
    std::vector<BanInForce> Bans(std::chrono::steady_clock::time_point now) const;

private:
    struct Record {
        int open = 0;
        std::deque<std::chrono::steady_clock::time_point> recent;  // connections within rateWindow
        std::chrono::steady_clock::time_point bannedUntil{};
        bool banned = false;
    };

    void Forget(std::chrono::steady_clock::time_point now);

    GuardSettings settings_;
    DenyList deny_;
    DenyList allow_;
    std::map<std::string, Record> records_;
    std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace vmodem
