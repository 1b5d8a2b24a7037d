/*
 * Feeds typed bytes to a CommandInterpreter and compares the bytes it answers and the actions it
 * hands back to its caller. The table runs each row on a fresh interpreter: the set-up lines bring
 * it into a state, then one more line is fed and its step is checked. The tests outside the table
 * cover what a row can't express, such as input without a closing CR, results asked for directly
 * and lines near the length limit. Echo, result form and registers live in the interpreter between
 * Feed calls, so the order of the lines matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vmodem/commands/at_commands.h"

namespace vmodem {
namespace {

// One row of the table. Nothing checks the answers to `typed`, so a set-up line that fails shows
// only through the answer to `line`.
struct CommandCase {
    const char* name;
    std::vector<std::string> typed;  // lines typed before the one checked, each ended by CR
    std::string line;                // typed, then CR
    std::string output;              // what the modem answers to `line`
    std::vector<Action> actions;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const CommandCase& test, std::ostream* out) { *out << test.name; }

TEST(Commands, ResetTurnsEchoBackOn) {
    CommandInterpreter modem;
    modem.Feed("ATE0\r");
    modem.Feed("ATZ\r");
    // The echoed "AT\r" is the proof: ATE0 had switched echo off, so it can come back only through
    // ATZ. The echo ends in the typed CR and the result starts with a CR LF of its own.
    EXPECT_EQ(modem.Feed("AT\r").output, std::string("AT\r") + "\r\nOK\r\n");
}

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, AnswersAsAModem) {
    const CommandCase& test = GetParam();
    CommandInterpreter modem;
    // The steps returned here are dropped, echo and results included; what counts is the state
    // they leave behind.
    for (const std::string& before : test.typed) modem.Feed(before + "\r");
    // The whole line goes in with its CR in one Feed, so this one step holds the echo, any values
    // read, the result and the actions.
    const CommandStep step = modem.Feed(test.line + "\r");
    EXPECT_EQ(step.output, test.output);
    EXPECT_EQ(step.actions, test.actions);
}

// Actions are compared in every row, so naming this list also asserts that the line asks nothing
// of the caller.
const std::vector<Action> None;
// The verbose form: CR LF, the word, CR LF. In numeric form the same result is "0\r", with no line
// feed.
const char* const Ok = "\r\nOK\r\n";

// Rows begin with ATE0 where echo would only clutter the answer; "EchoOff" itself still expects
// its echo, as echo was on while it was typed. Registers read back as three digits, so S0=2 gives
// 002, and a read puts its value before the OK. An empty output with Answer or Online means the
// result comes later, from the line. A refused command stops what follows it: ATJA gives ERROR and
// no Answer action. The row names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandTable,
    ::testing::Values(
        CommandCase{"EchoOnByDefault", {}, "AT", std::string("AT\r") + Ok, None},
        CommandCase{"LowerCaseAccepted", {"ATE0"}, "at", Ok, None},
        CommandCase{"EchoOff", {}, "ATE0", std::string("ATE0\r") + Ok, None},
        CommandCase{"NumericResults", {"ATE0"}, "ATV0", "0\r", None},
        CommandCase{"NumericError", {"ATE0V0"}, "ATX9Q2", "4\r", None},
        CommandCase{"QuietSaysNothing", {"ATE0"}, "ATQ1", "", None},
        CommandCase{"SeveralInOneLine", {}, "ATE0V1S0=0", std::string("ATE0V1S0=0\r") + Ok, None},
        CommandCase{"BlanksBetweenCommands", {"ATE0"}, "AT E0 V1", Ok, None},
        CommandCase{"UnknownCommandIsError", {"ATE0"}, "ATJ", "\r\nERROR\r\n", None},
        CommandCase{"EchoValueOutOfRange", {"ATE0"}, "ATE2", "\r\nERROR\r\n", None},
        CommandCase{"RegisterSetAndRead", {"ATE0", "ATS0=2"}, "ATS0?", "\r\n002\r\n\r\nOK\r\n", None},
        CommandCase{"OtherRegistersStored", {"ATE0", "ATS7=60S11=70"}, "ATS11?", "\r\n070\r\n\r\nOK\r\n", None},
        CommandCase{"RegisterOutOfRange", {"ATE0"}, "ATS256=1", "\r\nERROR\r\n", None},
        CommandCase{"RegisterOutOfRangeRead", {"ATE0"}, "ATS256?", "\r\nERROR\r\n", None},
        CommandCase{"LastRegisterSetAndRead", {"ATE0", "ATS255=7"}, "ATS255?", "\r\n007\r\n\r\nOK\r\n", None},
        CommandCase{"RegisterValueOutOfRange", {"ATE0"}, "ATS0=300", "\r\nERROR\r\n", None},
        CommandCase{"RegisterValueJustOutOfRange", {"ATE0", "ATS0=9"}, "ATS0=256", "\r\nERROR\r\n", None},
        CommandCase{"RegisterValueJustOutOfRangeLeavesItAlone",
                    {"ATE0", "ATS0=9", "ATS0=256"},
                    "ATS0?",
                    "\r\n009\r\n\r\nOK\r\n",
                    None},
        CommandCase{"HighestRegisterValue", {"ATE0", "ATS0=255"}, "ATS0?", "\r\n255\r\n\r\nOK\r\n", None},
        CommandCase{"RegisterWithoutValue", {"ATE0"}, "ATS0", "\r\nERROR\r\n", None},
        CommandCase{"EscapeGuardDefault", {"ATE0"}, "ATS12?", "\r\n050\r\n\r\nOK\r\n", None},
        CommandCase{"EscapeCharDefault", {"ATE0"}, "ATS2?", "\r\n043\r\n\r\nOK\r\n", None},
        CommandCase{"Identity", {"ATE0"}, "ATI", "\r\nkorvex-vmodem 1.0\r\n\r\nOK\r\n", None},
        CommandCase{"IdentityNumbered", {"ATE0"}, "ATI3", "\r\nkorvex-vmodem 1.0\r\n\r\nOK\r\n", None},
        CommandCase{"HangUp", {"ATE0"}, "ATH", Ok, {Action::HangUp}},
        CommandCase{"HangUpZero", {"ATE0"}, "ATH0", Ok, {Action::HangUp}},
        CommandCase{"OffHook", {"ATE0"}, "ATH1", Ok, {Action::OffHook}},
        CommandCase{"HangUpValueOutOfRange", {"ATE0"}, "ATH2", "\r\nERROR\r\n", None},
        CommandCase{"AnswerLeavesTheResultToTheLine", {"ATE0"}, "ATA", "", {Action::Answer}},
        CommandCase{"AnswerAfterOtherCommands", {"ATE0"}, "ATS0=0A", "", {Action::Answer}},
        CommandCase{"ErrorBeforeAnswerLeavesTheCallUnanswered", {"ATE0"}, "ATJA", "\r\nERROR\r\n", None},
        CommandCase{"AnswerEndsTheLine", {"ATE0"}, "ATAJ", "", {Action::Answer}},
        CommandCase{"OnlineEndsTheLine", {"ATE0"}, "ATOJ", "", {Action::Online}},
        CommandCase{"OnlineLeavesTheResultToTheLine", {"ATE0"}, "ATO", "", {Action::Online}},
        CommandCase{"ResetRestoresVerbose", {"ATE0V0"}, "ATZ", Ok, {Action::Reset}},
        CommandCase{"ResetIgnoresTheRest", {"ATE0"}, "ATZJ", Ok, {Action::Reset}},
        CommandCase{"FactorySettings", {"ATE0V0"}, "AT&F", Ok, None},
        CommandCase{"AmpersandCommandsAccepted", {"ATE0"}, "AT&C1&D2&K3", Ok, None},
        CommandCase{"DialHasNoDialTone", {"ATE0"}, "ATDT5551234", "\r\nNO DIALTONE\r\n", None},
        CommandCase{"CallerIdOn", {"ATE0"}, "AT+VCID=1", Ok, None},
        CommandCase{"CallerIdQuery", {"ATE0", "AT+VCID=1"}, "AT+VCID?", "\r\n+VCID: 1\r\n\r\nOK\r\n", None},
        CommandCase{"CallerIdOtherName", {"ATE0", "AT#CID=1"}, "AT+VCID?", "\r\n+VCID: 1\r\n\r\nOK\r\n", None},
        CommandCase{"CallerIdOffByDefault", {"ATE0"}, "AT#CID?", "\r\n#CID: 0\r\n\r\nOK\r\n", None},
        CommandCase{"CallerIdRange", {"ATE0"}, "AT+VCID=?", "\r\n+VCID: (0-1)\r\n\r\nOK\r\n", None},
        CommandCase{"CallerIdBadValue", {"ATE0"}, "AT+VCID=2", "\r\nERROR\r\n", None},
        CommandCase{"ExtendedThenBasic", {"ATE0"}, "AT+VCID=1;S0=1", Ok, None},
        CommandCase{"UnknownExtended", {"ATE0"}, "AT+FCLASS=1", "\r\nERROR\r\n", None},
        CommandCase{"NoiseBeforeAtIgnored", {"ATE0"}, "xyzATE0", Ok, None},
        CommandCase{"NotACommandLine", {"ATE0"}, "hello", "", None}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(Commands, BackspaceEditsTheLine) {
    CommandInterpreter modem;
    modem.Feed("ATE0\r");
    // The backspace takes the J out of the line before it runs. Left in, it would give ERROR, as
    // in the row "UnknownCommandIsError".
    EXPECT_EQ(modem.Feed("ATJ\bE0\r").output, Ok);
}

TEST(Commands, EchoedBackspaceErases) {
    CommandInterpreter modem;
    // A and X are echoed as typed; the backspace is echoed as back, blank, back, which wipes the X
    // from the caller's screen. No CR was typed, so no result follows.
    EXPECT_EQ(modem.Feed("AX\b").output, "AX\b \b");
}

TEST(Commands, RepeatLastLineWithoutCr) {
    CommandInterpreter modem;
    modem.Feed("ATE0\r");
    modem.Feed("ATS0=1S0?\r");
    // The answer comes at the slash, without waiting for a CR. The repeated line sets S0 to 1 and
    // then reads it, which gives 001 before the OK.
    EXPECT_EQ(modem.Feed("A/").output, "\r\n001\r\n\r\nOK\r\n");
}

TEST(Commands, RegisterChangesTheLineEnd) {
    CommandInterpreter modem;
    modem.Feed("ATE0S4=0\r");
    // S4 holds the character sent after the CR, here NUL in place of line feed. The length 6 must
    // be given, since a string built from the bare literal would end at the first NUL, after one
    // byte.
    EXPECT_EQ(modem.Feed("AT\r").output, std::string("\r\0OK\r\0", 6));
}

// Calls Result directly, as there is no typed line behind a ring or a connection. The speed text
// is appended to the word CONNECT but dropped in numeric form, where only the code 1 is sent.
TEST(Commands, ConnectCarriesTheSpeedInVerboseFormOnly) {
    CommandInterpreter modem;
    EXPECT_EQ(modem.Result(ResultCode::Connect, " 33600"), "\r\nCONNECT 33600\r\n");
    modem.Feed("ATV0\r");
    EXPECT_EQ(modem.Result(ResultCode::Connect, " 33600"), "1\r");
    EXPECT_EQ(modem.Result(ResultCode::Ring), "2\r");
    EXPECT_EQ(modem.Result(ResultCode::NoCarrier), "3\r");
}

TEST(Commands, LineOf255CharactersIsTheLongestTaken) {
    CommandInterpreter modem;
    modem.Feed("ATE0\r");
    // 2 + 252 + 1 = 255 characters, the CR not counted. The blanks are skipped, so the line runs
    // as ATI; the identity in the answer shows that the last character was still taken.
    EXPECT_EQ(modem.Feed("AT" + std::string(252, ' ') + "I\r").output, "\r\nkorvex-vmodem 1.0\r\n\r\nOK\r\n");
    // One blank more makes 256 characters, and the line is refused as a whole.
    EXPECT_EQ(modem.Feed("AT" + std::string(253, ' ') + "I\r").output, "\r\nERROR\r\n");
}

TEST(Commands, OverlongLineIsAnError) {
    CommandInterpreter modem;
    modem.Feed("ATE0\r");
    // The line has 302 characters, yet there is exactly one ERROR, at the CR, and not one for each
    // character past the limit.
    EXPECT_EQ(modem.Feed("AT" + std::string(300, 'E') + "\r").output, "\r\nERROR\r\n");
}

}  // namespace
}  // namespace vmodem
