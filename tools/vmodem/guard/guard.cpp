/*
 * Decides for each new connection whether its address is let in, and keeps the counts and bans
 * behind that. Admit asks the deny list, then the allow list, then the address's record for a ban,
 * its recent connections and its open ones. An Admitted answer needs one Release when the
 * connection ends, or the open count stays up. Records are keyed by the normalized address, so
 * different spellings of one address share a record, and Forget drops those with nothing left to
 * remember.
 */
#include "tools/vmodem/guard/guard.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vmodem {

namespace {

// How often records of addresses that went quiet are dropped, so that a flood
// from many addresses cannot grow the table without end.
constexpr std::chrono::seconds SweepInterval{30};

std::string_view Reason(Admission admission) {
    switch (admission) {
        case Admission::Admitted: return "admitted";
        case Admission::Denied: return "denied";
        case Admission::Banned: return "banned";
        case Admission::TooMany: return "too-many";
        case Admission::ChallengeFailed: return "challenge-failed";
        case Admission::BadProxyHeader: return "proxy-header";
    }
    return "refused";
}

// The address goes into a log that fail2ban reads; nothing but address
// characters may reach it.
std::string LogSafe(const std::string& address) {
    std::string safe;
    for (const char ch : address.substr(0, 64)) {
        const bool allowed =
            (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == ':' || ch == '.';
        safe += allowed ? ch : '?';
    }
    return safe.empty() ? "?" : safe;
}

}  // namespace

Guard::Guard(GuardSettings settings) : settings_(std::move(settings)) {
    if (!settings_.denyFile.empty()) deny_ = DenyList::Load(settings_.denyFile);
    // Commas become line ends so that the deny list's parser reads the allow list too; a bad entry
    // throws out of the constructor.
    std::string ranges = settings_.allow;
    std::replace(ranges.begin(), ranges.end(), ',', '\n');
    allow_ = DenyList::Parse(ranges, "--allow");
}

Admission Guard::Admit(const std::string& address, std::chrono::steady_clock::time_point now) {
    if (now - lastSweep_ >= SweepInterval) {
        Forget(now);
        lastSweep_ = now;
    }
    const std::string key = NormalizeAddress(address);
    if (deny_.Contains(key)) return Admission::Denied;
    if (allow_.Contains(key)) return Admission::Admitted;  // counted nowhere: Release finds nothing

    Record& record = records_[key];
    if (record.banned) {
        // Attempts during a ban are not recorded, so they do not lengthen it.
        if (now < record.bannedUntil) return Admission::Banned;
        // A ban served wipes the slate: the next burst is measured afresh.
        record.banned = false;
        record.recent.clear();
    }
    while (!record.recent.empty() && now - record.recent.front() >= settings_.rateWindow) record.recent.pop_front();
    // Counted before the limits are tested, so a connection refused as TooMany still adds to the
    // rate. With a rateCount of 3 the fourth connection within rateWindow brings the ban; 0 turns
    // the test off.
    record.recent.push_back(now);
    if (settings_.rateCount > 0 && static_cast<long>(record.recent.size()) > settings_.rateCount) {
        record.banned = true;
        record.bannedUntil = now + settings_.banTime;
        record.recent.clear();
        return Admission::Banned;
    }
    // With a perAddress of 2, two open connections make the third TooMany.
    if (settings_.perAddress > 0 && record.open >= settings_.perAddress) return Admission::TooMany;
    ++record.open;
    return Admission::Admitted;
}

void Guard::Release(const std::string& address) {
    const auto found = records_.find(NormalizeAddress(address));
    // An address without a record, such as one on the allow list, is passed over, and the count
    // never goes below zero.
    if (found != records_.end() && found->second.open > 0) --found->second.open;
}

void Guard::ReloadDenyList() {
    if (settings_.denyFile.empty()) return;
    try {
        // Load builds the whole list before the assignment, so a throw leaves deny_ as it was.
        deny_ = DenyList::Load(settings_.denyFile);
        std::fprintf(stderr, "korvex-vmodem: deny list %s reloaded: %zu entries\n", settings_.denyFile.c_str(),
                     deny_.Size());
    } catch (const std::exception& failed) {
        std::fprintf(stderr, "korvex-vmodem: %s; keeping the previous deny list\n", failed.what());
    }
}

void Guard::Forget(std::chrono::steady_clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        const Record& record = it->second;
        // back() is the newest connection, so the record is quiet once that one has left the
        // window. Dropping a record sooner would lose an open count, a burst in progress or a ban.
        const bool quiet = record.recent.empty() || now - record.recent.back() >= settings_.rateWindow;
        const bool unbanned = !record.banned || now >= record.bannedUntil;
        it = (record.open == 0 && quiet && unbanned) ? records_.erase(it) : std::next(it);
    }
}

int Guard::Connections(const std::string& address) const {
    const auto found = records_.find(NormalizeAddress(address));
    return found == records_.end() ? 0 : found->second.open;
}

void Guard::Ban(const std::string& address, std::optional<std::chrono::seconds> length,
                std::chrono::steady_clock::time_point now) {
    Record& record = records_[NormalizeAddress(address)];
    record.banned = true;
    // A new ban replaces the end of one in force, even with an earlier time; the open count is
    // left alone.
    record.bannedUntil = now + length.value_or(settings_.banTime);
    record.recent.clear();
}

bool Guard::Unban(const std::string& address, std::chrono::steady_clock::time_point now) {
    const auto found = records_.find(NormalizeAddress(address));
    // A ban can stay flagged after it has run out, so the time is tested too.
    if (found == records_.end() || !found->second.banned || now >= found->second.bannedUntil) return false;
    found->second.banned = false;
    found->second.recent.clear();  // a fresh start, not a ban again at the next connection
    return true;
}

std::vector<Guard::BanInForce> Guard::Bans(std::chrono::steady_clock::time_point now) const {
    std::vector<BanInForce> bans;
    for (const auto& [address, record] : records_) {
        if (record.banned && now < record.bannedUntil) bans.push_back({address, record.bannedUntil});
    }
    return bans;
}

// Denied and BadProxyHeader share one text, so the caller is not told which it was; the log line
// tells them apart.
std::string_view Guard::RefusalText(Admission admission) {
    switch (admission) {
        case Admission::Admitted: return "";
        case Admission::Denied: return "Connection refused.\r\n";
        case Admission::Banned: return "Too many connections; try again later.\r\n";
        case Admission::TooMany: return "Too many connections from your address.\r\n";
        case Admission::ChallengeFailed: return "No answer; goodbye.\r\n";
        case Admission::BadProxyHeader: return "Connection refused.\r\n";
    }
    return "Connection refused.\r\n";
}

std::string Guard::LogLine(Admission admission, const std::string& address) {
    return "korvex-vmodem: refused " + LogSafe(NormalizeAddress(address)) + ": " + std::string(Reason(admission));
}

}  // namespace vmodem
