/*
 * Builds the whole report as one string, appending to it from top to bottom. The single values go
 * through a small lambda that ends each with a comma; the lists go through Members, which places
 * commas between entries. Whatever comes last must therefore be a list closed without a comma: the
 * events, or the nodes when there are any.
 */
#include "tools/stats/json_writer.h"

#include <cstdio>

#include "tools/stats/text.h"

namespace stats {
namespace {

std::string Calls(const CallCount& calls) {
    return "{\"bbs\": " + std::to_string(calls.bbs) + ", \"fax\": " + std::to_string(calls.fax) + "}";
}

std::string OptionalDate(const std::optional<std::chrono::year_month_day>& date) {
    return date ? JsonString(IsoDate(*date)) : std::string("null");
}

// Members of an object or array, one a line, indented by four.
class Members {
public:
    explicit Members(std::string& out) : out_(out) {}
    // The separator is written before each entry, not after it, so no comma can trail the last
    // one. Adding a and then b gives a line break and a, then a comma, a line break and b.
    void Add(const std::string& text) {
        out_ += first_ ? "\n    " : ",\n    ";
        out_ += text;
        first_ = false;
    }
    // An empty list closes right behind its opening bracket, as in {}; otherwise the bracket gets
    // a line of its own, indented by two. The closing text also carries the comma that leads to
    // the next key.
    void Close(const char* closing) { out_ += first_ ? std::string(closing) : "\n  " + std::string(closing); }

private:
    // Refers to the report string itself, so nothing else may append to that string between the
    // first Add and Close.
    std::string& out_;
    bool first_ = true;
};

}  // namespace

std::string JsonReport(const Figures& figures, std::string_view source, const std::vector<NodeFigures>& nodes) {
    std::string out = "{\n";
    // The value must already be valid JSON, since it is written as it stands: callers quote texts
    // with JsonString and pass numbers, lists and null bare.
    const auto field = [&](const char* key, const std::string& value) {
        out += "  \"" + std::string(key) + "\": " + value + ",\n";
    };
    field("source", JsonString(CleanUtf8(source)));
    field("since", OptionalDate(figures.since));
    field("first_date", OptionalDate(figures.first));
    field("last_date", OptionalDate(figures.last));
    field("lines", std::to_string(figures.lines));
    field("bbs_calls", std::to_string(figures.bbsCalls));
    field("fax_calls", std::to_string(figures.faxCalls));
    field("events_run", std::to_string(figures.eventsRun));
    field("unreadable_lines", std::to_string(figures.unreadableLines.size()));

    std::string numbers = "[";
    for (std::size_t i = 0; i < figures.unreadableLines.size(); ++i) {
        if (i > 0) numbers += ", ";
        numbers += std::to_string(figures.unreadableLines[i]);
    }
    field("unreadable_line_numbers", numbers + "]");

    if (figures.busiestDay) {
        const DayFigure& busiest = *figures.busiestDay;
        field("busiest_day", "{\"date\": " + JsonString(IsoDate(busiest.date)) +
                                 ", \"bbs\": " + std::to_string(busiest.calls.bbs) +
                                 ", \"fax\": " + std::to_string(busiest.calls.fax) + "}");
    } else {
        field("busiest_day", "null");
    }

    out += "  \"days\": {";
    Members days(out);
    for (const DayFigure& day : figures.days) days.Add(JsonString(IsoDate(day.date)) + ": " + Calls(day.calls));
    days.Close("},\n");

    out += "  \"hours\": {";
    Members hours(out);
    for (unsigned hour = 0; hour < figures.hours.size(); ++hour) {
        // The key is padded to two digits, so hour 7 becomes "07" and the keys sort as text in
        // hour order.
        char key[8];
        std::snprintf(key, sizeof key, "%02u", hour);
        hours.Add(JsonString(key) + ": " + Calls(figures.hours[hour]));
    }
    hours.Close("},\n");

    out += "  \"weekdays\": {";
    Members weekdays(out);
    for (unsigned day = 0; day < figures.weekdays.size(); ++day) {
        weekdays.Add(JsonString(WeekdayName(day)) + ": " + Calls(figures.weekdays[day]));
    }
    weekdays.Close("},\n");

    out += "  \"speeds\": [";
    Members speeds(out);
    for (const SpeedFigure& speed : figures.speeds) {
        // Calls without a known speed get a bare null, not a quoted word or a zero.
        speeds.Add("{\"speed\": " + (speed.speed ? std::to_string(*speed.speed) : std::string("null")) +
                   ", \"calls\": " + std::to_string(speed.calls) + "}");
    }
    speeds.Close("],\n");

    out += "  \"events\": [";
    Members events(out);
    for (const EventFigure& event : figures.events) {
        // Event names are converted from code page 437, unlike the source and node names, which go
        // through CleanUtf8.
        events.Add("{\"name\": " + JsonString(Cp437ToUtf8(event.name)) + ", \"exit_code\": " +
                   std::to_string(event.exitCode) + ", \"runs\": " + std::to_string(event.runs) + "}");
    }
    // The comma depends on whether a nodes list follows; the test must match the one below.
    events.Close(nodes.empty() ? "]\n" : "],\n");
    if (!nodes.empty()) {
        out += "  \"nodes\": [";
        Members members(out);
        for (const NodeFigures& node : nodes) {
            members.Add("{\"name\": " + JsonString(CleanUtf8(node.name)) + ", \"bbs_calls\": " +
                        std::to_string(node.calls.bbs) + ", \"fax_calls\": " + std::to_string(node.calls.fax) +
                        ", \"events_run\": " + std::to_string(node.eventsRun) +
                        ", \"unreadable_lines\": " + std::to_string(node.unreadableLines.size()) + "}");
        }
        members.Close("]\n");
    }
    out += "}\n";
    return out;
}

}  // namespace stats
