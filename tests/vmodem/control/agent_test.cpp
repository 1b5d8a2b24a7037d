// haproxy's agent check in haproxy's words, from the lines' states.
#include "tools/vmodem/control/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmodem::control {
namespace {

// Each line as "STATE", "STATE+held", "STATE+call" or "free+ath1".
struct AgentCase {
    const char* name;
    std::vector<std::string> lines;
    const char* answer;
};

void PrintTo(const AgentCase& test, std::ostream* out) { *out << test.name; }

class AgentWords : public ::testing::TestWithParam<AgentCase> {};

// Turns each entry into a LineReport and compares the one answer given for all of them together.
TEST_P(AgentWords, TellTheModemsState) {
    std::vector<LineReport> lines;
    for (const std::string& entry : GetParam().lines) {
        LineReport& line = lines.emplace_back();
        const std::size_t plus = entry.find('+');
        line.state = entry.substr(0, plus);
        // Without a '+', `plus` is npos and npos + 1 wraps to 0, so substr would return the whole
        // entry as the flag; hence the test first.
        const std::string flag = plus == std::string::npos ? "" : entry.substr(plus + 1);
        line.held = flag == "held";
        line.offHook = flag == "ath1";
        // These three states carry a caller, so a closing line still counts as a call.
        if (line.state == "ringing" || line.state == "connected" || line.state == "closing")
            line.caller = CallerInfo{"telnet", "192.0.2.7", 1, {}};
    }
    EXPECT_EQ(AgentAnswer(lines), GetParam().answer);
}

// maxconn is the calls that are up plus the lines that can take a new one: connected and free give
// 2, while free and free+held give 1. When no line can take a call the answer is drain, even with
// calls up, so two busy lines give drain and not maxconn:2. It is down when, besides, there is
// neither a call nor a line that is up, which includes having no lines.
INSTANTIATE_TEST_SUITE_P(
    Agent, AgentWords,
    ::testing::Values(AgentCase{"AllFree", {"free", "free"}, "up ready maxconn:2\n"},
                      AgentCase{"OneCallOneFreeHoldsTwo", {"connected", "free"}, "up ready maxconn:2\n"},
                      AgentCase{"ADownLineTakesNoCall", {"free", "down"}, "up ready maxconn:1\n"},
                      AgentCase{"AHeldLineTakesNoNewCall", {"free", "free+held"}, "up ready maxconn:1\n"},
                      AgentCase{"OffHookIsNotFree", {"free+ath1", "free"}, "up ready maxconn:1\n"},
                      AgentCase{"NoneFreeDrains", {"connected", "ringing"}, "drain\n"},
                      AgentCase{"EveryLineHeldDrainsWithItsCallsUp", {"connected+held", "free+held"}, "drain\n"},
                      AgentCase{"NoLineUpIsDown", {"down", "down"}, "down\n"},
                      AgentCase{"ACallOnADownLineKeepsTheModemUp", {"closing", "down"}, "drain\n"},
                      AgentCase{"NoLinesIsDown", {}, "down\n"}),
    [](const ::testing::TestParamInfo<AgentCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vmodem::control
