/*
 * Turns the bytes of a log into lists of log starts, calls and events, with the numbers of the
 * lines it could not read. Feed takes the text in pieces cut anywhere and gathers one line at a
 * time in line_; at each line break EndLine sorts the line by its first character and hands it to
 * one of two line readers, which add to log_. Finish handles a last line without a line break,
 * hands over the result and leaves the reader empty for another log.
 */
#include "tools/stats/log_reader.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace stats {
namespace {

using namespace std::chrono;

constexpr std::size_t StampLength = 17;  // MM-DD-YY HH:MM:SS
constexpr std::string_view LogStarted = "*** LOG STARTED ";
constexpr std::string_view LogStartedEnd = " ***";
constexpr std::string_view BbsCall = " Incoming BBS Call! CONNECT";
constexpr std::string_view FaxCall = " Incoming Fax Call! CONNECT";
constexpr std::string_view Errorlevel = " Errorlevel = ";
constexpr std::size_t RuleLength = 60;

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Pre: both characters are digits.
int TwoDigits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// Looks at the first 17 characters only and ignores what follows, so callers check the rest. The
// shape test comes first because TwoDigits needs digits; the date test then refuses days such as
// 02-30.
std::optional<Stamp> ParseStamp(std::string_view text) {
    if (text.size() < StampLength) return std::nullopt;
    static constexpr std::string_view Shape = "99-99-99 99:99:99";
    for (std::size_t i = 0; i < StampLength; ++i) {
        if (Shape[i] == '9' ? !IsDigit(text[i]) : text[i] != Shape[i]) return std::nullopt;
    }
    const year_month_day date{year{FullYear(TwoDigits(text, 6))}, month{static_cast<unsigned>(TwoDigits(text, 0))},
                              day{static_cast<unsigned>(TwoDigits(text, 3))}};
    const int hour = TwoDigits(text, 9);
    const int minute = TwoDigits(text, 12);
    const int second = TwoDigits(text, 15);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return Stamp{date, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                 static_cast<std::uint8_t>(second)};
}

// The speed is the number that follows CONNECT, before any "/ARQ" or "/FAX".
std::optional<std::uint32_t> ParseSpeed(std::string_view afterConnect) {
    // " 14400/ARQ" gives 14400. Without a digit after the blanks there is no speed, but the caller
    // still records the call.
    std::size_t at = 0;
    while (at < afterConnect.size() && afterConnect[at] == ' ') ++at;
    std::uint32_t speed = 0;
    std::size_t digits = 0;
    for (; at < afterConnect.size() && IsDigit(afterConnect[at]); ++at, ++digits) {
        // Nine digits are accepted and a tenth gives no speed, which keeps the sum within 32 bits.
        if (digits == 9) return std::nullopt;  // no modem line runs at that
        speed = speed * 10 + static_cast<std::uint32_t>(afterConnect[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    return speed;
}

// An optional minus sign and 1 to 9 digits, nothing else.
std::optional<std::int32_t> ParseExitCode(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Tested after the sign is gone, so "-" alone fails and -999999999 passes; nine digits always
    // fit in 32 bits.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int32_t value = 0;
    for (char ch : text) {
        if (!IsDigit(ch)) return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    return negative ? -value : value;
}

// Accepts a rule of exactly 60 equals signs, which leaves no record, or a log start line, which
// may be indented. Returns false for anything else, and the caller then lists the line as
// unreadable.
bool ReadHeaderLine(std::string_view line, LogContents& log) {
    if (line.size() == RuleLength && line.find_first_not_of('=') == std::string_view::npos) return true;
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    if (!line.starts_with(LogStarted)) return false;
    line.remove_prefix(LogStarted.size());
    // The exact length leaves room for the stamp alone between the two markers, since ParseStamp
    // would not notice extra characters.
    if (line.size() != StampLength + LogStartedEnd.size() || !line.ends_with(LogStartedEnd)) return false;
    const std::optional<Stamp> when = ParseStamp(line);
    if (!when) return false;
    log.logStarts.push_back(*when);
    return true;
}

bool ReadStampedLine(std::string_view line, LogContents& log) {
    const std::optional<Stamp> when = ParseStamp(line);
    if (!when) return false;
    const std::string_view rest = line.substr(StampLength);
    const bool bbs = rest.starts_with(BbsCall);
    if (bbs || rest.starts_with(FaxCall)) {
        // The length of BbsCall serves for fax calls too, as both markers are equally long; a
        // change to one must keep that so.
        log.calls.push_back(CallRecord{*when, !bbs, ParseSpeed(rest.substr(BbsCall.size()))});
        return true;
    }
    // Event: " " name " Errorlevel = " code. The last marker ends the name,
    // so a name may itself hold the marker's text.
    const std::size_t marker = rest.rfind(Errorlevel);
    if (rest.empty() || rest.front() != ' ' || marker == std::string_view::npos) return false;
    const std::optional<std::int32_t> code = ParseExitCode(rest.substr(marker + Errorlevel.size()));
    if (!code) return false;
    // For " MAIL Errorlevel = 5" the marker is at 5 and the name is the 4 characters from 1. A
    // marker at 0 or 1 means an empty name; at 0 the subtraction would wrap round and take in the
    // whole rest.
    const std::string_view name = marker > 1 ? rest.substr(1, marker - 1) : std::string_view{};
    log.events.push_back(EventRecord{*when, std::string(name), *code});
    return true;
}

}  // namespace

// The two-digit years run from 1980 to 2079: 80 gives 1980 and 79 gives 2079.
int FullYear(int twoDigitYear) { return twoDigitYear >= 80 ? 1900 + twoDigitYear : 2000 + twoDigitYear; }

// The text must be the date and nothing more, and a day the calendar lacks, such as 2026-02-30,
// gives no date.
std::optional<year_month_day> ParseIsoDate(std::string_view text) {
    static constexpr std::string_view Shape = "9999-99-99";
    if (text.size() != Shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < Shape.size(); ++i) {
        if (Shape[i] == '9' ? !IsDigit(text[i]) : text[i] != Shape[i]) return std::nullopt;
    }
    const int yearValue = TwoDigits(text, 0) * 100 + TwoDigits(text, 2);
    const year_month_day date{year{yearValue}, month{static_cast<unsigned>(TwoDigits(text, 5))},
                              day{static_cast<unsigned>(TwoDigits(text, 8))}};
    if (!date.ok()) return std::nullopt;
    return date;
}

std::string IsoDate(year_month_day date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

void LogReader::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        if (!tooLong_) {
            // Cannot go below zero, because line_ never grows past LongestLine. A line of just
            // that length is still whole; one character more sets tooLong_.
            const std::size_t kept = std::min(piece.size(), LongestLine - line_.size());
            line_.append(piece.substr(0, kept));
            piece.remove_prefix(kept);
            tooLong_ = !piece.empty();
        }
        // What a too long line loses is not kept; only whether it may all be
        // the end-of-text mark matters.
        if (piece.find_first_not_of('\x1A') != std::string_view::npos) droppedOnlyCtrlZ_ = false;
        // No line break yet: line_ and the flags stay as they are, and the next Feed carries on
        // the same line.
        if (end == std::string_view::npos) return;
        EndLine();
        bytes.remove_prefix(end + 1);
    }
}

void LogReader::EndLine() {
    // Counted before the line is judged, so the numbers stored as unreadable start at 1. Blank
    // lines count as well but are never listed.
    ++log_.lines;
    std::string_view line = line_;
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (tooLong_) {
        log_.unreadableLines.push_back(log_.lines);
    } else if (line.find_first_not_of(" \t") != std::string_view::npos) {
        const bool read = IsDigit(line.front()) ? ReadStampedLine(line, log_) : ReadHeaderLine(line, log_);
        if (!read) log_.unreadableLines.push_back(log_.lines);
    }
    line_.clear();
    tooLong_ = false;
    droppedOnlyCtrlZ_ = true;
}

LogContents LogReader::Finish() {
    // Ctrl-Z ends the text only at its very end, after the last line or on it.
    if (!tooLong_ || droppedOnlyCtrlZ_) {
        while (line_.ends_with('\x1A')) line_.pop_back();
        tooLong_ = false;
    }
    // An empty remainder is no line: "a" with a line break counts as one line, with or without a
    // Ctrl-Z after it.
    if (!line_.empty() || tooLong_) EndLine();
    LogContents done = std::move(log_);
    *this = LogReader{};
    return done;
}

LogContents ReadLog(std::string_view text) {
    LogReader reader;
    reader.Feed(text);
    return reader.Finish();
}

}  // namespace stats
