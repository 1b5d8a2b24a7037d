#pragma once
// A node directory's call figures for the board, pure: the korvex-stats run
// that counts them (its program beside the modem's, its arguments, the days
// it starts from), what the run may hand back, and its JSON boiled down to
// what the board draws.

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vmodem::board {

// The most a run may print before it is stopped and reported: a log of
// years gives some tens of kilobytes.
inline constexpr std::size_t MaxStatsOutput = 4 * 1024 * 1024;
// The most of its complaints kept.
inline constexpr std::size_t MaxStatsErrors = 4096;

// korvex-stats in the directory of the program at `self` (the modem's own
// path); both are built into one directory and installed into one.
std::string StatsProgramBeside(std::string_view self);

// "YYYY-MM-DD" for today and for the first of this month, from a local time.
struct Periods {
    std::string today;
    std::string month;
};
Periods PeriodsOf(const std::tm& local);

// The run's argument vector, the program first: the figures as JSON from
// `since` on, the directory after "--" so that no name is read as an option.
std::vector<std::string> StatsArguments(const std::string& program, const std::string& directory,
                                        const std::string& since);

// Takes bytes up to a bound; what comes after is dropped and remembered.
class BoundedText {
public:
    explicit BoundedText(std::size_t limit) : limit_(limit) {}
    // False once the bound is passed.
    bool Append(std::string_view bytes);
    const std::string& Text() const { return text_; }
    bool Overflowed() const { return overflowed_; }

private:
    std::size_t limit_;
    std::string text_;
    bool overflowed_ = false;
};

// How a run ended.
struct RunOutcome {
    std::optional<int> exitCode;  // none: killed by a signal
    int signal = 0;
    bool timedOut = false;
    bool overflowed = false;
    std::string out;
    std::string errors;
};

// The figures of one period as the page draws them:
//   {"bbs":N,"fax":N,"events":N,"unreadable":N,
//    "days":[["YYYY-MM-DD",bbs,fax],...],"hours":[[bbs,fax] x 24],
//    "speeds":[[speed or null,calls],...]}
// or what went wrong, in words for the sysop.
std::variant<nlohmann::json, std::string> FiguresOf(const RunOutcome& run);

}  // namespace vmodem::board
