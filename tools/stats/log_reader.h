// The activity log read back: lines in, records out, with no I/O of its own
// so that the figures can be tested from a string.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stats {

// A time stamp as the log writes it (MM-DD-YY HH:MM:SS), with the century
// put back: years 80 to 99 are 1980 to 1999, 00 to 79 are 2000 to 2079.
struct Stamp {
    std::chrono::year_month_day date;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
};

struct CallRecord {
    Stamp when;
    bool fax = false;
    // The speed from the CONNECT line ("CONNECT 9600/ARQ" gives 9600); none
    // when the line carries no number after CONNECT.
    std::optional<std::uint32_t> speed;
};

struct EventRecord {
    Stamp when;
    std::string name;  // as written, code page 437
    std::int32_t exitCode = 0;
};

struct LogContents {
    std::vector<CallRecord> calls;
    std::vector<EventRecord> events;
    std::vector<Stamp> logStarts;  // the header's LOG STARTED lines
    std::size_t lines = 0;
    std::vector<std::size_t> unreadableLines;  // 1-based line numbers
};

// The log read piece by piece, so that a big log costs its records and one
// line, never its whole text. CR LF or LF line ends. Blank lines are skipped,
// and a trailing Ctrl-Z (a DOS end of text) is dropped; every other line that
// is not a header, call or event line is counted as unreadable, and so is a
// line longer than LongestLine, which is not kept.
class LogReader {
public:
    static constexpr std::size_t LongestLine = 4096;

    void Feed(std::string_view bytes);
    // The records, once the last piece has been fed.
    LogContents Finish();

private:
    void EndLine();

    LogContents log_;
    std::string line_;
    bool tooLong_ = false;
    bool droppedOnlyCtrlZ_ = true;  // what a too long line lost was all Ctrl-Z
};

// The whole log text at once, as LogReader reads it.
LogContents ReadLog(std::string_view text);

// Two-digit years in the log: 80 to 99 are the 1900s, the rest the 2000s.
int FullYear(int twoDigitYear);

// "YYYY-MM-DD", checked; none when it is not a real date in that form.
std::optional<std::chrono::year_month_day> ParseIsoDate(std::string_view text);

std::string IsoDate(std::chrono::year_month_day date);

}  // namespace stats
