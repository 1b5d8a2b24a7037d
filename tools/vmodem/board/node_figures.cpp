/*
 * Prepares a stats run and turns its outcome into what the page draws. The path, periods and
 * argument vector are built before the run, BoundedText limits what is collected during it, and
 * FiguresOf judges the result afterwards. FiguresOf checks how the run ended before it parses
 * anything, and gives either a complete set of figures or one message, never a part of the
 * figures. Nothing here starts a process or keeps state outside BoundedText.
 */
#include "tools/vmodem/board/node_figures.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vmodem::board {

namespace {

using nlohmann::json;

// A count as korvex-stats writes it: a whole number, never negative.
std::optional<std::uint64_t> Count(const json& object, const char* key) {
    const auto found = object.find(key);
    // The parser stores 7 as unsigned, but -7 as signed and 7.0 as floating point, so both of
    // those are refused here.
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

// {"bbs": N, "fax": N} as [bbs, fax].
std::optional<json> Pair(const json& calls) {
    if (!calls.is_object()) return std::nullopt;
    const auto bbs = Count(calls, "bbs");
    const auto fax = Count(calls, "fax");
    if (!bbs || !fax) return std::nullopt;
    return json::array({*bbs, *fax});
}

// The last line korvex-stats complained with, without its name: the rest
// of its stderr is the lines before.
std::string LastComplaint(std::string_view errors) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.remove_suffix(1);
    // From "reading log\nkorvex-stats: no such node\n" this leaves "korvex-stats: no such node",
    // and the name is cut off next.
    if (const std::size_t newline = errors.rfind('\n'); newline != std::string_view::npos) {
        errors.remove_prefix(newline + 1);
    }
    if (errors.starts_with("korvex-stats: ")) errors.remove_prefix(std::strlen("korvex-stats: "));
    std::string clean;
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as
    // control characters where char is signed.
    for (const char ch : errors) clean += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? '?' : ch;
    return clean;
}

}  // namespace

std::string StatsProgramBeside(std::string_view self) {
    const std::size_t slash = self.rfind('/');
    // "/opt/bin/vmodem" gives "/opt/bin/korvex-stats", a bare "vmodem" gives "./korvex-stats", and
    // "/vmodem" leaves an empty directory, which becomes the root. The result always holds a
    // slash, so it is not looked up in PATH.
    const std::string directory = slash == std::string_view::npos ? "." : std::string(self.substr(0, slash));
    return (directory.empty() ? std::string("/") : directory + "/") + "korvex-stats";
}

Periods PeriodsOf(const std::tm& local) {
    char today[48];
    char month[48];
    // tm_year counts from 1900 and tm_mon from 0: a tm_year of 100 with tm_mon 2 prints as
    // 2000-03. The zero padding keeps the text at the fixed width the option and the page use.
    std::snprintf(today, sizeof today, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::snprintf(month, sizeof month, "%04d-%02d-01", local.tm_year + 1900, local.tm_mon + 1);
    return {today, month};
}

std::vector<std::string> StatsArguments(const std::string& program, const std::string& directory,
                                        const std::string& since) {
    return {program, "--json", "--since", since, "--", directory};
}

bool BoundedText::Append(std::string_view bytes) {
    if (overflowed_) return false;
    // text_ never grows past limit_, so the subtraction cannot wrap. With a limit of 4096 and 4000
    // bytes held, 96 more fit exactly and do not count as overflow; of 200 more, the first 96 are
    // kept and the bound is passed for good.
    if (bytes.size() > limit_ - text_.size()) {
        text_.append(bytes.substr(0, limit_ - text_.size()));
        overflowed_ = true;
        return false;
    }
    text_.append(bytes);
    return true;
}

std::variant<json, std::string> FiguresOf(const RunOutcome& run) {
    // A run stopped for time or for too much output was killed, so it usually carries a signal
    // too. These two flags come first so that the sysop reads the cause and not just "killed".
    if (run.timedOut) return std::string("korvex-stats took too long and was stopped");
    if (run.overflowed) return std::string("korvex-stats printed more than the board takes");
    if (!run.exitCode) {
        const char* name = ::strsignal(run.signal);
        return "korvex-stats was killed (" + std::string(name ? name : "a signal") + ")";
    }
    if (*run.exitCode != 0) {
        const std::string complaint = LastComplaint(run.errors);
        return complaint.empty() ? "korvex-stats failed (exit status " + std::to_string(*run.exitCode) + ")"
                                 : complaint;
    }
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails
    // the next test.
    const json report = json::parse(run.out, nullptr, false);
    const std::string unreadable = "korvex-stats gave figures the board cannot read";
    if (!report.is_object()) return unreadable;
    json figures = json::object();
    // Left is the key in the report, right the shorter one the page reads. All four must be there.
    for (const auto& [from, to] : {std::pair{"bbs_calls", "bbs"}, std::pair{"fax_calls", "fax"},
                                   std::pair{"events_run", "events"}, std::pair{"unreadable_lines", "unreadable"}}) {
        const auto count = Count(report, from);
        if (!count) return unreadable;
        figures[to] = *count;
    }
    const auto days = report.find("days");
    const auto hours = report.find("hours");
    const auto speeds = report.find("speeds");
    if (days == report.end() || !days->is_object() || hours == report.end() || !hours->is_object() ||
        speeds == report.end() || !speeds->is_array()) {
        return unreadable;
    }
    json dayList = json::array();
    // The json object iterates in key order, so dates written year first come out from oldest to
    // newest.
    for (const auto& [date, calls] : days->items()) {
        const auto pair = Pair(calls);
        if (!pair || date.size() != 10) return unreadable;
        dayList.push_back(json::array({date, (*pair)[0], (*pair)[1]}));
    }
    json hourList = json::array();
    // The position in the list is the hour: the entry at index 13 comes from key "13", and
    // midnight from "00". A missing hour makes the whole report unreadable, since skipping it
    // would shift the later ones.
    for (int hour = 0; hour < 24; ++hour) {
        char key[16];
        std::snprintf(key, sizeof key, "%02d", hour);
        const auto found = hours->find(key);
        const auto pair = found == hours->end() ? std::nullopt : Pair(*found);
        if (!pair) return unreadable;
        hourList.push_back(*pair);
    }
    json speedList = json::array();
    for (const json& speed : *speeds) {
        if (!speed.is_object()) return unreadable;
        const auto calls = Count(speed, "calls");
        const auto value = speed.find("speed");
        // A null speed is accepted and passed on as null; a missing speed key is not.
        if (!calls || value == speed.end() || !(value->is_null() || value->is_number_unsigned())) return unreadable;
        speedList.push_back(json::array({*value, *calls}));
    }
    figures["days"] = std::move(dayList);
    figures["hours"] = std::move(hourList);
    figures["speeds"] = std::move(speedList);
    return figures;
}

}  // namespace vmodem::board
