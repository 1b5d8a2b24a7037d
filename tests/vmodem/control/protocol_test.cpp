// The control socket's requests and answers, without a socket.
#include "tools/vmodem/control/protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vmodem::control {
namespace {

using namespace std::chrono_literals;

// The defaults let a row stop after the last field it cares about; what is left out is then
// expected to be empty, absent or false.
struct ParseCase {
    const char* name;
    const char* text;
    const char* error;  // nullptr: parsed
    Command command = Command::Status;
    const char* line = "";
    const char* address = "";
    std::optional<long> seconds{};
    bool chat = false;
};

void PrintTo(const ParseCase& test, std::ostream* out) { *out << test.name; }

class Requests : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Requests, AreParsedOrRefusedWithAReason) {
    const ParseCase& test = GetParam();
    const auto parsed = ParseRequest(test.text);
    if (test.error) {
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed), test.error);
        // A refused request has nothing more to compare, so the other fields of such a row go
        // unused.
        return;
    }
    // The message is evaluated only when the assertion fails, and then the variant does hold the
    // string, so std::get doesn't throw.
    ASSERT_TRUE(std::holds_alternative<Request>(parsed)) << std::get<std::string>(parsed);
    const Request& request = std::get<Request>(parsed);
    EXPECT_EQ(request.command, test.command);
    EXPECT_EQ(request.line, test.line);
    EXPECT_EQ(request.address, test.address);
    EXPECT_EQ(request.seconds, test.seconds);
    EXPECT_EQ(request.chat, test.chat);
    // What ctl sends is read back the same.
    const auto again = ParseRequest(RequestLine(request));
    // The request is written out and parsed again, so a change to one side of the protocol alone
    // shows up here, at least for the line and the seconds.
    ASSERT_TRUE(std::holds_alternative<Request>(again));
    EXPECT_EQ(std::get<Request>(again).line, request.line);
    EXPECT_EQ(std::get<Request>(again).seconds, request.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Control, Requests,
    ::testing::Values(
        ParseCase{"Status", R"({"command":"status"})", nullptr},
        ParseCase{"DownByNumber", R"({"command":"down","line":2})", nullptr, Command::Down, "2"},
        ParseCase{"DownAll", R"({"command":"down","line":"all"})", nullptr, Command::Down, "all"},
        ParseCase{"UpByLink", R"({"command":"up","line":"node1/COM1"})", nullptr, Command::Up, "node1/COM1"},
        ParseCase{"HangUp", R"({"command":"hangup","line":"1"})", nullptr, Command::HangUp, "1"},
        ParseCase{"BanWithSeconds", R"({"command":"ban","address":"192.0.2.7","seconds":60})", nullptr, Command::Ban,
                  "", "192.0.2.7", 60},
        ParseCase{"BanAddressMadeCanonical", R"({"command":"ban","address":"2001:DB8:0::7"})", nullptr, Command::Ban,
                  "", "2001:db8::7"},
        ParseCase{"Unban", R"({"command":"unban","address":"::ffff:192.0.2.7"})", nullptr, Command::Unban, "",
                  "192.0.2.7"},
        ParseCase{
            "SpyWithChat", R"({"command":"spy","line":"3","chat":true})", nullptr, Command::Spy, "3", "", {}, true},
        ParseCase{"NotJson", "status", "not a JSON object"}, ParseCase{"NotAnObject", "[1,2]", "not a JSON object"},
        ParseCase{"NoCommand", R"({"line":1})", "no command"},
        ParseCase{"UnknownCommand", R"({"command":"reboot"})", "unknown command: reboot"},
        ParseCase{"UnknownField", R"({"command":"status","line":1})", "unknown field for status: line"},
        ParseCase{"LineMissing", R"({"command":"hangup"})", "hangup needs a line"},
        ParseCase{"LineOfAWrongType", R"({"command":"down","line":[1]})", "line must be a number or a name"},
        ParseCase{"BadAddress", R"({"command":"ban","address":"192.0.2.300"})", "not an address: 192.0.2.300"},
        ParseCase{"AddressMissing", R"({"command":"unban"})", "unban needs an address"},
        ParseCase{"SecondsOutOfRange", R"({"command":"ban","address":"192.0.2.7","seconds":0})",
                  "seconds must be a whole number from 1 to 31536000"},
        ParseCase{"ChatNotABoolean", R"({"command":"spy","line":1,"chat":"yes"})", "chat must be true or false"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Requests, ALineLongerThanTheLimitIsRefused) {
    // The padding alone is as long as the limit, so the whole text is over it. `pad` is an unknown
    // field too; that the answer speaks of the length shows that the length is checked first.
    const std::string text = R"({"command":"status","pad":")" + std::string(MaxRequestLine, 'x') + "\"}";
    EXPECT_EQ(std::get<std::string>(ParseRequest(text)), "request too long");
}

std::vector<LineReport> ThreeLines() {
    std::vector<LineReport> lines(3);
    lines[0].link = "node1/COM1";
    lines[1].link = "node2/COM1";
    lines[2].link = "2";  // a link named like a number wins over the number
    return lines;
}

// ResolveLines gives either the indexes chosen, counted from 0, or the reason for refusing as a
// string.
TEST(Lines, AreNamedByNumberOrLinkAndAllOnlyWhereAllowed) {
    const auto lines = ThreeLines();
    using Chosen = std::vector<std::size_t>;
    EXPECT_EQ(std::get<Chosen>(ResolveLines("1", lines, false)), Chosen{0});
    EXPECT_EQ(std::get<Chosen>(ResolveLines("node2/COM1", lines, false)), Chosen{1});
    // By number this would be index 1, but the third line's link is "2" and a link goes before a
    // number.
    EXPECT_EQ(std::get<Chosen>(ResolveLines("2", lines, false)), Chosen{2});
    EXPECT_EQ(std::get<Chosen>(ResolveLines("all", lines, true)), (Chosen{0, 1, 2}));
    EXPECT_EQ(std::get<std::string>(ResolveLines("all", lines, false)), "one line only, not all");
    EXPECT_EQ(std::get<std::string>(ResolveLines("4", lines, false)), "no such line: 4 (1 to 3 or a link)");
    // Numbers start at 1, so 0 must be refused before 1 is taken off it to make an index.
    EXPECT_EQ(std::get<std::string>(ResolveLines("0", lines, false)), "no such line: 0 (1 to 3 or a link)");
    // Twenty nines don't fit in 64 bits; the number must be refused and not wrap round to some
    // line.
    EXPECT_TRUE(std::holds_alternative<std::string>(ResolveLines("99999999999999999999", lines, false)));
    EXPECT_TRUE(std::holds_alternative<std::string>(ResolveLines("", lines, false)));
}

// One free line and one with a call, at fixed times, so that the texts made from it can be
// compared exactly. The time zone is set to UTC for the whole process because times are written in
// local time.
StatusSnapshot Snapshot() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    StatusSnapshot status;
    // Moments are kept on this clock and shown as wall time, through the distance to `now` taken
    // off `wallNow`. Only differences count, so `since` may lie before the clock's start, as it
    // does for the second line: 1000 - 3725 s.
    status.now = Clock::time_point{} + 1000s;
    status.wallNow = std::chrono::system_clock::from_time_t(1798761600);  // 2027-01-01 00:00:00 UTC
    LineReport free;
    free.link = "node1/COM1";
    free.device = "/dev/pts/3";
    free.state = "free";
    free.programOpen = true;
    free.since = status.now - 90s;
    LineReport connected;
    connected.link = "node2/COM1";
    connected.device = "/dev/pts/4";
    connected.state = "connected";
    connected.held = true;
    connected.programOpen = true;
    // The name holds an escape sequence that clears a terminal and a byte that is not valid UTF-8.
    // By default nlohmann's dump throws on such a byte, so it has to be dealt with before the
    // answer is written.
    connected.caller = CallerInfo{"ssh", "192.0.2.7", 0, "al\x1b[2Jice\xff"};
    connected.since = status.now - 3725s;
    connected.speed = 33600;
    connected.bytesIn = 12;
    connected.bytesOut = 34567;
    connected.autoAnswer = 2;
    connected.callerId = true;
    status.lines = {free, connected};
    // One list per line, in the same order as `lines`.
    status.openers = {{{4242, "korvex"}}, {{4343, "bbs"}}};
    status.listeners = {"127.0.0.1:2323 (telnet)"};
    status.bans = {{"198.51.100.9", status.now + 600s}};
    return status;
}

TEST(Status, TheAnswerCarriesEveryFieldOfEveryLine) {
    const std::string answer = StatusAnswer(Snapshot());
    ASSERT_EQ(answer.back(), '\n');
    // Clients read an answer up to its first line feed, so one inside it would cut the answer
    // short.
    ASSERT_EQ(answer.find('\n'), answer.size() - 1);  // one line
    const nlohmann::json status = nlohmann::json::parse(answer);
    EXPECT_TRUE(status["ok"].get<bool>());
    ASSERT_EQ(status["lines"].size(), 2u);
    const auto& first = status["lines"][0];
    EXPECT_EQ(first["line"], 1);
    EXPECT_EQ(first["state"], "free");
    EXPECT_TRUE(first["caller"].is_null());
    // 90 seconds before midnight on 1 January 2027, hence 23:58:30 of the day before.
    EXPECT_EQ(first["since"], "2026-12-31T23:58:30+0000");
    EXPECT_EQ(first["programs"][0]["pid"], 4242);
    const auto& second = status["lines"][1];
    EXPECT_EQ(second["state"], "connected");
    EXPECT_TRUE(second["held"].get<bool>());
    EXPECT_EQ(second["caller"]["protocol"], "ssh");
    EXPECT_EQ(second["caller"]["address"], "192.0.2.7");
    EXPECT_DOUBLE_EQ(second["seconds"].get<double>(), 3725.0);
    EXPECT_EQ(second["speed"], 33600);
    EXPECT_EQ(second["bytes_in"], 12);
    EXPECT_EQ(second["bytes_out"], 34567);
    EXPECT_EQ(second["s0"], 2);
    EXPECT_TRUE(second["caller_id"].get<bool>());
    EXPECT_EQ(status["listeners"][0], "127.0.0.1:2323 (telnet)");
    EXPECT_EQ(status["bans"][0]["address"], "198.51.100.9");
    // The ban ends 600 seconds after `now`, ten minutes past midnight.
    EXPECT_EQ(status["bans"][0]["until"], "2027-01-01T00:10:00+0000");
}

TEST(Status, TheTableShowsEachLineAndNeverACallersControlBytes) {
    // The table is made from the answer's text and not from the snapshot, so this goes the way a
    // client's output does.
    const std::string table = StatusTable(StatusAnswer(Snapshot()));
    EXPECT_NE(table.find("1    node1/COM1       free       yes   -"), std::string::npos) << table;
    EXPECT_NE(table.find("korvex(4242)"), std::string::npos) << table;
    // The "no" comes from the line being held; the free line above has "yes". The name's ESC is
    // shown as '?', and what is left of the sequence is harmless text.
    EXPECT_NE(table.find("connected  no    ssh al?[2Jice"), std::string::npos) << table;
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds.
    EXPECT_NE(table.find("1:02:05"), std::string::npos) << table;
    EXPECT_NE(table.find("33600"), std::string::npos);
    EXPECT_NE(table.find("34567"), std::string::npos);
    // The value of S0 and, beside it, whether caller ID is on.
    EXPECT_NE(table.find("2 on"), std::string::npos);
    EXPECT_NE(table.find("listeners: 127.0.0.1:2323 (telnet)"), std::string::npos);
    EXPECT_NE(table.find("198.51.100.9"), std::string::npos);
    // The 600 seconds the ban still has to run, as minutes and seconds.
    EXPECT_NE(table.find("(10:00 left)"), std::string::npos) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

// An error answer is valid JSON without any lines, and the other text is no JSON at all; both must
// end in a runtime_error, not in an empty table.
TEST(Status, ATableOfAnErrorIsRefused) {
    EXPECT_THROW(StatusTable(ErrorAnswer("nope")), std::runtime_error);
    EXPECT_THROW(StatusTable("garbage"), std::runtime_error);
}

TEST(Answers, AnErrorIsOneLineWithItsReason) {
    EXPECT_EQ(ErrorAnswer("no call on line 2"), "{\"error\":\"no call on line 2\",\"ok\":false}\n");
    // The line feed inside the reason is escaped, so the answer remains one line. "error" comes
    // before "ok" because nlohmann's default object sorts its keys.
    EXPECT_EQ(ErrorAnswer("bad \n line"), "{\"error\":\"bad \\n line\",\"ok\":false}\n");
    EXPECT_EQ(OkAnswer(), "{\"ok\":true}\n");
}

}  // namespace
}  // namespace vmodem::control
