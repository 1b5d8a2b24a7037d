// One call's rules, as tables of timed events and the actions they give.
// Each step is "MS VERB [TEXT]": the time in milliseconds from the start,
// what happens, and its bytes. After each step the data is pumped as the
// modem does, so what moves shows too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vmodem/calls/call.h"

namespace vmodem {
namespace {

using namespace std::chrono_literals;

// One scripted call. The steps share one clock that starts at 0, and the expected list holds each
// action in the order given, with the time of its step.
struct CallCase {
    const char* name;
    std::vector<std::string> setup;  // AT command lines typed before the call
    std::vector<std::string> steps;
    std::vector<std::string> expected;  // "@MS ACTION"
    // Rows that leave this out run with the defaults: no challenge, no ringback text and a CONNECT
    // at 33600.
    CallSettings settings{};
    // The address and port that come back in the caller ID and the log lines. A row that needs
    // another caller has to give its settings first, if only as {}.
    CallerInfo caller{"telnet", "192.0.2.7", 40000, {}, 0, {}, {}, {}};
};

// Lets googletest print a failing case by its name instead of its bytes.
void PrintTo(const CallCase& test, std::ostream* out) { *out << test.name; }

// Puts an action in the words the tables use. Bytes are kept as they are, line ends included, so
// the tables also pin down the exact framing of RING, OK and CONNECT.
std::string Describe(const CallAction& action) {
    if (const auto* line = std::get_if<act::ToLine>(&action)) return "line " + line->bytes;
    if (const auto* caller = std::get_if<act::ToCaller>(&action)) return "caller " + caller->bytes;
    if (std::holds_alternative<act::Answered>(action)) return "answered";
    if (std::holds_alternative<act::DropCarrier>(action)) return "drop";
    if (std::holds_alternative<act::LeaveLine>(action)) return "leave";
    if (std::holds_alternative<act::Hunt>(action)) return "hunt";
    if (const auto* refuse = std::get_if<act::Refuse>(&action)) return "refuse " + refuse->why;
    if (const auto* close = std::get_if<act::Close>(&action)) {
        // A hang-up is told before any goodbye, so a close that has both reads "close hung up" and
        // its goodbye does not show.
        if (close->hungUp) return "close hung up";
        return close->goodbye.empty() ? "close" : "close " + close->goodbye;
    }
    if (const auto* record = std::get_if<act::Record>(&action)) return "record " + CallLine(record->record);
    if (const auto* log = std::get_if<act::Log>(&action)) return "log " + log->line;
    // A kind of action not named above still takes a place in the list, so it breaks the
    // comparison instead of vanishing.
    return "?";
}

// A call on one line, driven as the switchboard drives it.
class Rig {
public:
    // Types the setup commands while no call has the line, so that ATE0 or ATS0=2 is already in
    // force when the ring comes. What the modem answers to them is dropped and does not appear in
    // the expected lists.
    explicit Rig(const CallCase& test) : call_(test.caller, test.settings, Start) {
        for (const std::string& command : test.setup) {
            Actions ignored;
            Call::IdleLineBytes(command, commands_, offHook_, ignored);
        }
        // The line counts as open from the start; a case that needs it closed says so with a step
        // at 0.
        line_.open = true;
    }

    // Splits at the first two spaces only: "1200 caller typed in the gap" is 1200 ms, the verb
    // "caller" and the text "typed in the gap", its spaces kept.
    void Step(const std::string& step) {
        const std::size_t space = step.find(' ');
        const int ms = std::stoi(step.substr(0, space));
        const std::size_t verbEnd = step.find(' ', space + 1);
        // Without a second space the verb runs to the end of the step; substr takes npos as "the
        // rest".
        const std::string verb = step.substr(space + 1, verbEnd == std::string::npos ? verbEnd : verbEnd - space - 1);
        const std::string text = verbEnd == std::string::npos ? "" : step.substr(verbEnd + 1);
        // Times are counted from the start of the call, not from the step before, and nothing here
        // checks that they rise.
        now_ = Start + std::chrono::milliseconds(ms);
        Actions out;
        if (verb == "begin") {
            call_.Begin(out);
        } else if (verb == "ring") {
            // The line's name and the date and time for the caller ID are fixed, which gives the
            // "COM1", "DATE = 0101" and "TIME = 2110" of the tables.
            call_.Ring("COM1", line_, commands_, {"0101", "2110"}, now_, out);
        } else if (verb == "busy") {
            call_.Busy(out);
        } else if (verb == "caller") {
            call_.CallerData(text, now_, out);
        } else if (verb == "left") {
            // The call sees the line's state here: what it still holds for an open line goes out
            // before NO CARRIER.
            call_.CallerLeft(line_, commands_, now_, out);
        } else if (verb == "forged") {
            call_.CallerForged(line_, commands_, now_, out);
        } else if (verb == "drained") {
            call_.CallerDrained(out);
        } else if (verb == "line") {
            // The same bytes are commands or data depending on the call: "ATA\r" answers while it
            // rings, but goes to the caller as text once connected.
            call_.LineBytes(text, commands_, offHook_, now_, out);
        } else if (verb == "closed" || verb == "closed-hupcl") {
            // The state changes before the call is told, so the pump after this step already finds
            // the line closed.
            line_.open = false;
            // Closing with HUPCL ends an answered call. Without it the call lives on and keeps
            // what the caller types until the line opens again, as when one program hands the line
            // to the next.
            call_.LineClosed(verb == "closed-hupcl", now_, out);
        } else if (verb == "open") {
            line_.open = true;
            line_.down = false;
            // Gives no actions of its own: in the case with the hand-off gap, "typed in the gap"
            // comes out at 1500 from the pump that follows.
            call_.LineOpened(now_);
        } else if (verb == "down") {
            // Only the state changes; the call is not told. In the table the line goes down at
            // 1000 and the call leaves it at the tick at 3000.
            line_.open = false;
            line_.down = true;
        } else if (verb == "tick") {
            call_.Tick(line_, commands_, now_, out);
        } else if (verb == "backlog") {
            // Sets how much the caller has not taken yet. It holds for all later steps until
            // another backlog step; at 65536 the pump keeps the line's data back, which is how
            // "Goodbye" is still waiting when the line closes.
            callerQueued_ = std::stoul(text);
        } else if (verb == "stop") {
            call_.Stop(now_, out);
        } else if (verb == "sysop-hangup") {
            // The line is passed in because NO CARRIER goes to an open line only; a hang-up in the
            // hand-off gap gives no line output at all.
            call_.SysopHangUp(line_, commands_, now_, out);
        } else {
            // A mistyped verb fails the test; otherwise the step would do nothing and the case
            // might still pass.
            ADD_FAILURE() << "no such step: " << step;
        }
        // What the step itself gave is written down before what the pump then moved, both under
        // the same time. Expected lists must keep that order.
        Record(out, ms);
        Actions pumped;
        call_.Pump(line_, callerQueued_, now_, pumped);
        Record(pumped, ms);
    }

    const std::vector<std::string>& Seen() const { return seen_; }
    // For the tests that look at the call between steps and not only at its actions.
    Call& TheCall() { return call_; }
    bool OffHook() const { return offHook_; }

private:
    // The clock's own zero, so a test can write a moment of the call as Clock::time_point{} + 1s.
    static constexpr Clock::time_point Start{};

    void Record(const Actions& actions, int ms) {
        for (const CallAction& action : actions.List())
            seen_.push_back("@" + std::to_string(ms) + " " + Describe(action));
    }

    // The call does not own the line, the interpreter or the hook state; the rig keeps them, as
    // the switchboard does, and hands them in at each step.
    Call call_;
    CommandInterpreter commands_;
    LineState line_;
    bool offHook_ = false;
    // Nothing waits at the caller unless a backlog step says so, so data normally passes in the
    // same step that brought it.
    std::size_t callerQueued_ = 0;
    Clock::time_point now_{};
    std::vector<std::string> seen_;
};

class CallRules : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallRules, GiveTheirActions) {
    Rig rig(GetParam());
    for (const std::string& step : GetParam().steps) rig.Step(step);
    // The whole list is compared, so an action too many fails as surely as one missing, and so
    // does a changed order, such as the log record coming after the line is left.
    EXPECT_EQ(rig.Seen(), GetParam().expected);
}

// With echo on, every typed command would come back as one more "line" entry.
const std::vector<std::string> Quiet{"ATE0\r"};  // no echo: only results
// The fourth field is the user's name, which the caller ID sends as an extra NAME line; the telnet
// caller has none and gets no such line.
const CallerInfo SshCaller{"ssh", "198.51.100.4", 0, "alice", 0, {}, {}, {}};
// Has the call ask for two Esc before it hunts for a line.
CallSettings Challenged() {
    CallSettings settings;
    settings.challenge = true;
    return settings;
}
// The text goes to the caller with a line end added, once, ahead of the first RING to the line.
CallSettings RingingTone() {
    CallSettings settings;
    settings.ringback = "Ringing...";
    return settings;
}

// Many limits are tried one millisecond early and then on time: rings are 3000 ms apart, the
// challenge fails at 20000. "+++" at 1000, a full second after the answer, is an escape and gets
// its OK at 2000; at 999 it is plain data. A line feed 100 ms after ATA belongs to the command and
// is dropped, at 300 ms it is data. ATH at 2500 with a caller who never drains closes at 7500, so
// the patience is 5000 ms. An ended call gives its record, then leaves the line, then closes.
INSTANTIATE_TEST_SUITE_P(
    Call, CallRules,
    ::testing::Values(
        CallCase{"HuntsAtOnceWithoutChallenge", {}, {"0 begin"}, {"@0 hunt"}},
        CallCase{"AllLinesBusyIsRefused", {}, {"0 begin", "0 busy"}, {"@0 hunt", "@0 refuse all lines busy"}},
        CallCase{"RingsEveryThreeSecondsUntilAnswered",
                 Quiet,
                 {"0 ring", "2999 tick", "3000 tick", "5999 tick", "6000 tick", "6500 line ATA\r"},
                 {"@0 line \r\nRING\r\n", "@3000 line \r\nRING\r\n", "@6000 line \r\nRING\r\n", "@6500 answered",
                  "@6500 line \r\nCONNECT 33600\r\n"}},
        CallCase{"CallerIdComesWithTheFirstRingOnly",
                 {"ATE0\r", "AT+VCID=1\r"},
                 {"0 ring", "3000 tick"},
                 {"@0 line \r\nRING\r\n\r\nDATE = 0101\r\n\r\nTIME = 2110\r\n\r\nNMBR = 192.0.2.7\r\n",
                  "@3000 line \r\nRING\r\n"}},
        CallCase{"CallerIdNamesTheSshUser",
                 {"ATE0\r", "AT+VCID=1\r"},
                 {"0 ring"},
                 {"@0 line \r\nRING\r\n\r\nDATE = 0101\r\n\r\nTIME = 2110\r\n\r\nNMBR = 198.51.100.4\r\n\r\nNAME = "
                  "alice\r\n"},
                 {},
                 SshCaller},
        CallCase{"AutoAnswerOnTheRingInS0",
                 {"ATE0\r", "ATS0=2\r"},
                 {"0 ring", "3000 tick", "4000 left"},
                 {"@0 line \r\nRING\r\n", "@3000 line \r\nRING\r\n", "@3000 answered",
                  "@3000 line \r\nCONNECT 33600\r\n", "@4000 line \r\nNO CARRIER\r\n", "@4000 drop",
                  "@4000 record call on COM1 from 192.0.2.7 port 40000: answered on ring 2, 4.0 s, 0 bytes in, 0 "
                  "bytes out (the caller left)",
                  "@4000 leave", "@4000 close"}},
        CallCase{"AutoAnswerOnTheFirstRing",
                 {"ATE0\r", "ATS0=1\r"},
                 {"0 ring"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n"}},
        CallCase{"WhatTheCallerTypesBeforeTheAnswerIsLost",
                 Quiet,
                 {"0 ring", "100 caller lost", "200 line ATA\r", "300 caller kept"},
                 {"@0 line \r\nRING\r\n", "@200 answered", "@200 line \r\nCONNECT 33600\r\n", "@300 line kept"}},
        CallCase{"TheLineDataReachesTheCaller",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "10 line Welcome"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@10 caller Welcome"}},
        CallCase{"TheLineFeedOfTheAnsweringCommandIsNotData",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "100 line \nHello", "400 line \nthere"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@100 caller Hello",
                  "@400 caller \nthere"}},
        CallCase{"TheLineFeedComingLateIsData",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "300 line \nHello"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@300 caller \nHello"}},
        CallCase{
            "TheHandOffGapHoldsWhatTheCallerTypes",
            Quiet,
            {"0 ring", "0 line ATA\r", "1000 closed", "1200 caller typed in the gap", "1500 open"},
            {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@1500 line typed in the gap"}},
        CallCase{"ClosedWithHupclHangsUpAndTheCallerGetsTheRest",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "10 backlog 65536", "20 line Goodbye", "30 closed-hupcl", "40 drained"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@30 caller Goodbye",
                  "@30 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 0.0 s, 0 bytes in, 7 bytes "
                  "out (hung up: the line was closed with HUPCL set)",
                  "@30 leave", "@40 close hung up"}},
        CallCase{"ClosingEndsAfterItsPatienceWhenTheCallerNeverTakesTheRest",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "1000 line +++", "2000 tick", "2500 line ATH\r", "7499 tick", "7500 tick"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@1000 caller +++",
                  "@2000 line \r\nOK\r\n", "@2500 line \r\nOK\r\n",
                  "@2500 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 2.5 s, 0 bytes in, 3 "
                  "bytes out (hung up: ATH)",
                  "@2500 leave", "@7500 close hung up"}},
        CallCase{"TheLineGoingDownWhileRingingHuntsAgain",
                 Quiet,
                 {"0 ring", "1000 down", "3000 tick", "3000 busy"},
                 {"@0 line \r\nRING\r\n", "@3000 leave", "@3000 hunt", "@3000 refuse all lines busy"}},
        CallCase{
            "TheEscapeNeedsASecondOfSilenceBeforeAndAfter",
            Quiet,
            {"0 ring", "0 line ATA\r", "1000 line +++", "1999 tick", "2000 tick", "2100 line ATO\r", "2200 line back"},
            {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@1000 caller +++",
             "@2000 line \r\nOK\r\n", "@2100 line \r\nCONNECT 33600\r\n", "@2200 caller back"}},
        CallCase{"PlusesTooSoonAfterDataAreData",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "999 line +++", "3000 tick", "3100 line ATH\r"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@999 caller +++",
                  "@3100 caller ATH\r"}},
        CallCase{"TheEscapeThenAthHangsUp",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "1000 line +++", "2000 tick", "2500 line ATH\r", "2600 drained"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@1000 caller +++",
                  "@2000 line \r\nOK\r\n", "@2500 line \r\nOK\r\n",
                  "@2500 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 2.5 s, 0 bytes in, 3 "
                  "bytes out (hung up: ATH)",
                  "@2500 leave", "@2600 close hung up"}},
        CallCase{"TheCallerLeavingSendsItsLastBytesThenNoCarrier",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "100 closed", "200 caller bye", "300 open", "300 left"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@300 line bye",
                  "@300 line \r\nNO CARRIER\r\n", "@300 drop",
                  "@300 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 0.3 s, 3 bytes in, 0 "
                  "bytes out (the caller left)",
                  "@300 leave", "@300 close"}},
        // A caller who is no proxy sending a PROXY header is refused as the
        // guard refuses: its log line, its words, and the call's own end.
        CallCase{"AForgedProxyHeaderWhileRingingIsRefused",
                 Quiet,
                 {"0 ring", "200 forged"},
                 {"@0 line \r\nRING\r\n", "@200 log korvex-vmodem: refused 192.0.2.7: proxy-header",
                  "@200 record call on COM1 from 192.0.2.7 port 40000: not answered, 0.2 s, 0 bytes in, 0 bytes out "
                  "(a forged proxy header)",
                  "@200 leave", "@200 close Connection refused.\r\n"}},
        CallCase{
            "AForgedProxyHeaderOnAnAnsweredCallDropsTheCarrier",
            Quiet,
            {"0 ring", "0 line ATA\r", "100 forged"},
            {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n",
             "@100 log korvex-vmodem: refused 192.0.2.7: proxy-header", "@100 line \r\nNO CARRIER\r\n", "@100 drop",
             "@100 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 0.1 s, 0 bytes in, 0 "
             "bytes out (a forged proxy header)",
             "@100 leave", "@100 close Connection refused.\r\n"}},
        CallCase{"TheCallsIdIsOnItsLogLine",
                 Quiet,
                 {"0 ring", "500 left"},
                 {"@0 line \r\nRING\r\n",
                  "@500 record call on COM1 from 192.0.2.7 port 40000: not answered, 0.5 s, 0 bytes in, 0 bytes out "
                  "(the caller left while ringing), id 20270101211000-7",
                  "@500 leave", "@500 close"},
                 {},
                 CallerInfo{"telnet", "192.0.2.7", 40000, {}, 23, {}, {}, "20270101211000-7"}},
        CallCase{"TheCallerLeavingWhileRingingIsNotAnswered",
                 Quiet,
                 {"0 ring", "3000 tick", "4500 left"},
                 {"@0 line \r\nRING\r\n", "@3000 line \r\nRING\r\n",
                  "@4500 record call on COM1 from 192.0.2.7 port 40000: not answered, 4.5 s, 0 bytes in, 0 bytes out "
                  "(the caller left while ringing)",
                  "@4500 leave", "@4500 close"}},
        CallCase{"OffHookWhileRingingIsBusyForTheCaller",
                 Quiet,
                 {"0 ring", "500 line ATH1\r"},
                 {"@0 line \r\nRING\r\n", "@500 line \r\nOK\r\n",
                  "@500 record call on COM1 from 192.0.2.7 port 40000: not answered, 0.5 s, 0 bytes in, 0 bytes out "
                  "(the line went off hook)",
                  "@500 leave", "@500 refuse the line went off hook"}},
        CallCase{"AnswerWithNoRingIsNoCarrier",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "100 line ATA\r"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@100 caller ATA\r"}},
        CallCase{"TheChallengeAsksAndTwoEscapesHunt",
                 {},
                 {"0 begin", "1000 caller \x1b[A", "2000 caller \x1b", "2100 caller \x1b"},
                 {"@0 caller Press Esc twice to connect.\r\n", "@2100 hunt"},
                 Challenged()},
        CallCase{
            "TheChallengeUnansweredIsRefusedAfterTwentySeconds",
            {},
            {"0 begin", "19999 tick", "20000 tick"},
            {"@0 caller Press Esc twice to connect.\r\n",
             "@20000 log korvex-vmodem: refused 192.0.2.7: challenge-failed", "@20000 close No answer; goodbye.\r\n"},
            Challenged()},
        CallCase{"TheRingbackIsShownOnceWhenTheLineStartsRinging",
                 Quiet,
                 {"0 ring", "3000 tick", "3500 line ATA\r"},
                 {"@0 caller Ringing...\r\n", "@0 line \r\nRING\r\n", "@3000 line \r\nRING\r\n", "@3500 answered",
                  "@3500 line \r\nCONNECT 33600\r\n"},
                 RingingTone()},
        CallCase{"ARingMissedWhileTheLineWasClosedIsRungHalfASecondAfterItOpens",
                 {"ATE0\r", "AT+VCID=1\r"},
                 {"0 closed", "0 ring", "1000 open", "1499 tick", "1500 tick", "3000 tick", "4499 tick", "4500 tick"},
                 {"@1500 line \r\nRING\r\n\r\nDATE = 0101\r\n\r\nTIME = 2110\r\n\r\nNMBR = 192.0.2.7\r\n",
                  "@4500 line \r\nRING\r\n"}},
        CallCase{"ARingHeardIsNotRungAgainWhenTheLineReopens",
                 Quiet,
                 {"0 ring", "1000 closed", "1500 open", "3000 tick"},
                 {"@0 line \r\nRING\r\n", "@3000 line \r\nRING\r\n"}},
        CallCase{"TheSysopHangingUpDropsTheCarrierAndClosesTheCaller",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "10 caller hi", "2000 sysop-hangup", "2100 sysop-hangup"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@10 line hi",
                  "@2000 line \r\nNO CARRIER\r\n", "@2000 drop",
                  "@2000 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 2.0 s, 2 bytes in, 0 "
                  "bytes out (hung up by the sysop)",
                  "@2000 leave", "@2000 close"}},
        CallCase{"TheSysopHangingUpPassesOnWhatTheProgramSentFirst",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "10 backlog 65536", "20 line Bye now", "30 sysop-hangup"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n", "@30 caller Bye now",
                  "@30 line \r\nNO CARRIER\r\n", "@30 drop",
                  "@30 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 0.0 s, 0 bytes in, 7 bytes "
                  "out (hung up by the sysop)",
                  "@30 leave", "@30 close"}},
        CallCase{"TheSysopHangingUpDuringTheHandOffGapSendsNoCarrierToNobody",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "100 closed", "200 sysop-hangup"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n",
                  "@200 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 0.2 s, 0 bytes in, 0 bytes "
                  "out (hung up by the sysop)",
                  "@200 leave", "@200 close"}},
        CallCase{"TheSysopHangingUpARingingCallEndsItUnanswered",
                 Quiet,
                 {"0 ring", "1500 sysop-hangup", "3000 tick"},
                 {"@0 line \r\nRING\r\n",
                  "@1500 record call on COM1 from 192.0.2.7 port 40000: not answered, 1.5 s, 0 bytes in, 0 bytes out "
                  "(hung up by the sysop)",
                  "@1500 leave", "@1500 close"}},
        CallCase{"TheSysopHangingUpWhileClosingEndsAtOnce",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "10 backlog 65536", "20 closed-hupcl", "30 sysop-hangup"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n",
                  "@20 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 0.0 s, 0 bytes in, 0 bytes "
                  "out (hung up: the line was closed with HUPCL set)",
                  "@20 leave", "@30 close hung up"}},
        CallCase{"TheModemStoppingEndsTheCall",
                 Quiet,
                 {"0 ring", "0 line ATA\r", "7000 stop"},
                 {"@0 line \r\nRING\r\n", "@0 answered", "@0 line \r\nCONNECT 33600\r\n",
                  "@7000 record call on COM1 from 192.0.2.7 port 40000: answered on ring 1, 7.0 s, 0 bytes in, 0 "
                  "bytes out (the modem stopped)",
                  "@7000 leave", "@7000 close"}}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// A connected call on an open line, its answer at the start.
struct Connected {
    // Goes through a real ring and ATA, both at Start, to reach the connected state; the RING and
    // CONNECT this gives are dropped, so the tests count data only.
    explicit Connected(CallSettings settings = {})
        : call({"telnet", "192.0.2.7", 40000, {}, 0, {}, {}, {}}, settings, Start) {
        Actions out;
        bool offHook = false;
        Call::IdleLineBytes("ATE0\r", commands, offHook, out);
        // Must come before the ring: a ring to a closed line is held back until half a second
        // after it opens.
        line.open = true;
        call.Ring("COM1", line, commands, {"0101", "2110"}, Start, out);
        call.LineBytes("ATA\r", commands, offHook, Start, out);
    }
    // The bytes a pump gives each side.
    std::pair<std::size_t, std::size_t> Pump(Clock::time_point at, std::size_t callerQueued = 0) {
        // Only sizes are returned, first those to the line, then those to the caller. The line's
        // own queue is read from the member line, which a test sets beforehand; a pump does not
        // add to it, so each one sees the queue the test left.
        Actions out;
        call.Pump(line, callerQueued, at, out);
        std::size_t toLine = 0, toCaller = 0;
        for (const CallAction& action : out.List()) {
            if (const auto* bytes = std::get_if<act::ToLine>(&action)) toLine += bytes->bytes.size();
            if (const auto* bytes = std::get_if<act::ToCaller>(&action)) toCaller += bytes->bytes.size();
        }
        return {toLine, toCaller};
    }
    static constexpr Clock::time_point Start{};
    CommandInterpreter commands;
    LineState line;
    Call call;
};

TEST(CallView, TellsThePhaseSinceWhenTheSpeedAndTheBytes) {
    CallCase test{"view", Quiet, {}, {}};
    Rig rig(test);
    // The call counts as ringing before any line rings, as no begin step was given.
    EXPECT_EQ(rig.TheCall().PhaseName(), "ringing");
    rig.Step("1000 ring");
    EXPECT_EQ(rig.TheCall().PhaseName(), "ringing");
    // Counted from the ring at 1000 ms, not from when the call was made.
    EXPECT_EQ(rig.TheCall().Since(), Clock::time_point{} + 1s);
    // There is no speed until the answer; ATA then sets it to the default of 33600.
    EXPECT_EQ(rig.TheCall().Speed(), 0);
    rig.Step("1500 line ATA\r");
    rig.Step("1600 caller abc");
    rig.Step("1700 line hello");
    EXPECT_EQ(rig.TheCall().PhaseName(), "connected");
    EXPECT_EQ(rig.TheCall().Speed(), 33600);
    // In is from the caller to the line and out the other way: "abc" is 3 and "hello" is 5. RING
    // and CONNECT reach the line too, but are not counted.
    EXPECT_EQ(rig.TheCall().BytesIn(), 3u);
    EXPECT_EQ(rig.TheCall().BytesOut(), 5u);
    rig.Step("1800 backlog 65536");
    // The hang-up does not end the call at once: it stays closing until it hears that the caller
    // has taken everything, or until its patience runs out.
    rig.Step("1900 closed-hupcl");
    EXPECT_EQ(rig.TheCall().PhaseName(), "closing");
    rig.Step("2000 drained");
    EXPECT_EQ(rig.TheCall().PhaseName(), "ended");
}

TEST(CallFlow, ACallerWhoNeverReadsIsReadNoFurther) {
    Connected test;
    EXPECT_TRUE(test.call.ReadsCaller(0));
    // One byte under the bound still reads; the bound itself does not.
    EXPECT_TRUE(test.call.ReadsCaller(CallerBacklog - 1));
    EXPECT_FALSE(test.call.ReadsCaller(CallerBacklog));
    // Nor is the line, once what it sent waits for that caller.
    bool offHook = false;
    Actions out;
    // Fills the call's store for the caller to its bound. The pump below is told that the caller
    // is full, so all of it stays in the call.
    test.call.LineBytes(std::string(LineBacklog, 'x'), test.commands, offHook, Connected::Start, out);
    EXPECT_EQ(test.Pump(Connected::Start, CallerBacklog).second, 0u);
    // Reading stops on this side as well, so a slow caller holds back the program on the line
    // instead of filling memory.
    EXPECT_FALSE(test.call.ReadsLine(CallerBacklog));
    // Once the caller has room the whole store goes in a single pump, and the line is read again.
    EXPECT_EQ(test.Pump(Connected::Start, 0).second, LineBacklog);
    EXPECT_TRUE(test.call.ReadsLine(0));
}

TEST(CallFlow, ACallerTypingIntoAClosedLineIsHeldAtTheBacklog) {
    Connected test;
    // Only the state is changed; the pump looks at it and gives a closed line nothing.
    test.line.open = false;
    Actions out;
    // One byte short of the bound, so that the single "y" after it tips the balance.
    test.call.CallerData(std::string(CallerBacklog - 1, 'y'), Connected::Start, out);
    EXPECT_TRUE(test.call.ReadsCaller(0));
    test.call.CallerData("y", Connected::Start, out);
    // The caller's own queue is empty here: what stops the reading is the input the call already
    // holds for the closed line.
    EXPECT_FALSE(test.call.ReadsCaller(0));
    EXPECT_EQ(test.Pump(Connected::Start).first, 0u);
}

TEST(CallFlow, TheLineIsGivenNoMoreThanItsBacklog) {
    Connected test;
    Actions out;
    // Three times what the line may hold, handed over in one piece: the call keeps all of it, and
    // the limit shows only when it is pumped out.
    test.call.CallerData(std::string(3 * LineBacklog, 'z'), Connected::Start, out);
    test.line.queued = LineBacklog - 96;
    // The pump fills the line up to the bound: with LineBacklog - 96 bytes still queued there is
    // room for 96.
    EXPECT_EQ(test.Pump(Connected::Start).first, 96u);
    test.line.queued = 0;
    // An empty queue takes a full LineBacklog, though more than that is still held.
    EXPECT_EQ(test.Pump(Connected::Start).first, LineBacklog);
}

TEST(CallFlow, DataArrivesWholeAndInOrderBothWaysWhateverTheChunks) {
    // Data comes in chunks of every size while the other side takes part
    // of it now and then: nothing may be lost, repeated or reordered where
    // what is left is kept.
    Connected test;
    std::string sentIn, sentOut, gotIn, gotOut;
    // A fixed seed gives the same chunks at each run, so a failure can be repeated.
    std::uint32_t seed = 7;
    const auto next = [&seed](std::uint32_t below) {
        // Unsigned arithmetic wraps round by rule, which this generator relies on. The lowest 8
        // bits are dropped because they repeat after a short cycle. The bound must not be 0, as it
        // divides.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    bool offHook = false;
    {
        // The LF that may end the ATA is the command's: not in the data.
        Actions out;
        // One byte other than a line feed closes that window. The clock never moves in this test,
        // so the window would not run out by itself, and a first chunk that began with a line feed
        // would lose it.
        test.call.LineBytes("!", test.commands, offHook, Connected::Start, out);
        sentOut = "!";
    }
    for (int round = 0; round < 1000; ++round) {
        Actions out;
        // From 0 to 19999 bytes of all values, so empty chunks, NUL, CR and "+" come up as well.
        // With the clock standing still no second of silence can pass, so pluses in the data
        // cannot become an escape.
        std::string chunk(next(20000), '\0');
        for (char& ch : chunk) ch = static_cast<char>(next(256));
        // Data is offered only while the call says it reads, as its driver must do. A round it
        // does not read is skipped and not counted as sent, so a difference at the end is a real
        // loss.
        if (round % 2 == 0 && test.call.ReadsCaller(0)) {
            test.call.CallerData(chunk, Connected::Start, out);
            sentIn += chunk;
        } else if (round % 2 == 1 && test.call.ReadsLine(0)) {
            test.call.LineBytes(chunk, test.commands, offHook, Connected::Start, out);
            sentOut += chunk;
        }
        // Runs up to LineBacklog itself, so some pumps find no room at all and others cut a chunk
        // in the middle.
        test.line.queued = next(LineBacklog + 1);
        // In about half of the rounds the caller is full and takes nothing, so the data for it has
        // to pile up and come out later.
        const std::size_t callerQueued = next(2) == 0 ? 0 : CallerBacklog;
        test.call.Pump(test.line, callerQueued, Connected::Start, out);
        // The list also holds what taking in the chunk gave, before the pump's actions, so the
        // bytes are collected in the order they were issued.
        for (const CallAction& action : out.List()) {
            if (const auto* bytes = std::get_if<act::ToLine>(&action)) gotIn += bytes->bytes;
            if (const auto* bytes = std::get_if<act::ToCaller>(&action)) gotOut += bytes->bytes;
        }
    }
    // Empties what is left with both sides free. The limit of 1000 pumps makes a call that has
    // lost bytes fail at the comparison below instead of looping for ever.
    for (int rest = 0; rest < 1000 && (gotIn.size() < sentIn.size() || gotOut.size() < sentOut.size()); ++rest) {
        Actions out;
        test.line.queued = 0;
        test.call.Pump(test.line, 0, Connected::Start, out);
        for (const CallAction& action : out.List()) {
            if (const auto* bytes = std::get_if<act::ToLine>(&action)) gotIn += bytes->bytes;
            if (const auto* bytes = std::get_if<act::ToCaller>(&action)) gotOut += bytes->bytes;
        }
    }
    // Guards the test itself: had the call soon stopped reading, little would have been sent and
    // the comparisons would prove next to nothing.
    EXPECT_GT(sentIn.size(), 200000u);  // the queues filled and emptied many times
    EXPECT_GT(sentOut.size(), 200000u);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two strings of
    // several hundred thousand raw bytes.
    EXPECT_TRUE(gotIn == sentIn) << gotIn.size() << " of " << sentIn.size() << " bytes to the line";
    EXPECT_TRUE(gotOut == sentOut) << gotOut.size() << " of " << sentOut.size() << " bytes to the caller";
}

TEST(CallFlow, PacedDataGoesAtTheSpeedBothWays) {
    CallSettings settings;
    // At ten bits a character, 2400 bits a second carry 240 characters a second: 480 in the 2 s of
    // the loop.
    settings.speed = 2400;
    settings.pace = true;
    Connected test(settings);
    Actions out;
    bool offHook = false;
    // 5000 bytes each way are far more than the 480 that can pass, so the pace sets the count and
    // not the supply.
    test.call.CallerData(std::string(5000, 'a'), Connected::Start, out);
    test.call.LineBytes(std::string(5000, 'b'), test.commands, offHook, Connected::Start, out);
    std::size_t toLine = 0, toCaller = 0;
    // Pumped when the call's own deadline says, as the loop does, for 2 s.
    for (Clock::time_point at = Connected::Start; at < Connected::Start + 2s;) {
        const auto [line, caller] = test.Pump(at);
        toLine += line;
        toCaller += caller;
        // Data is still waiting both ways, so there has to be a next moment; without one the
        // driver would not know when to pump again.
        const auto next = test.call.Deadline(test.line, 0);
        ASSERT_TRUE(next.has_value());
        // The time must move on at each turn: a deadline equal to the present one would keep this
        // loop, and the modem's, spinning on the spot.
        ASSERT_GT(*next, at);
        at = *next;
    }
    EXPECT_NEAR(static_cast<double>(toLine), 480.0, 10.0);  // 240 characters a second
    EXPECT_NEAR(static_cast<double>(toCaller), 480.0, 10.0);
}

TEST(CallFlow, AnIdleConnectedCallHasNoDeadlineOnceTheEscapeGuardIsPast) {
    Connected test;
    // Online: the guard before "+++" has no deadline of its own; nothing to pace.
    EXPECT_EQ(test.call.Deadline(test.line, 0), std::nullopt);
}

}  // namespace
}  // namespace vmodem
