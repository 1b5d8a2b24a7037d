// The sample fail2ban filter must match the refusal lines the guard logs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tools/vmodem/guard/guard.h"

namespace vmodem {
namespace {

// The failregex of the sample filter, with fail2ban's <HOST> turned into a
// capture of an address.
std::regex FailRegex() {
    // A file that cannot be opened yields no lines, so the loop is skipped and the failure below
    // is reported.
    std::ifstream file(FAIL2BAN_FILTER);
    std::string line;
    while (std::getline(file, line)) {
        const std::string key = "failregex";
        // Looks for the key at column 0 only, so a commented or indented line is passed over.
        if (line.rfind(key, 0) != 0) continue;
        // Cuts at the first "=", so a later one stays part of the pattern.
        std::string pattern = line.substr(line.find('=') + 1);
        pattern.erase(0, pattern.find_first_not_of(' '));
        const auto host = pattern.find("<HOST>");
        if (host == std::string::npos) break;
        // The 6 is the length of "<HOST>". The capture must stay the pattern's first group,
        // because the test reads the address from match[1].
        pattern.replace(host, 6, "([0-9A-Fa-f:.]+)");
        return std::regex(pattern);
    }
    ADD_FAILURE() << "no failregex with <HOST> in " << FAIL2BAN_FILTER;
    // ADD_FAILURE does not stop the test, so a regex must still be returned; this one matches none
    // of the lines tried here.
    return std::regex("$^");
}

TEST(Fail2banFilter, MatchesEveryRefusalWithTheAddress) {
    const std::regex failRegex = FailRegex();
    for (const Admission admission :
         {Admission::Denied, Admission::Banned, Admission::TooMany, Admission::ChallengeFailed}) {
        for (const std::string address : {"192.0.2.7", "2001:db8::7", "::ffff:198.51.100.1"}) {
            const std::string logged = Guard::LogLine(admission, address);
            // The filter must accept a refusal on its own as well as behind a line name or a
            // timestamp.
            for (const std::string prefix : {"", "line2 ", "2026-12-24 18:00:00 node1: "}) {
                std::smatch match;
                // The match results point into this string, so it has to be a named variable that
                // outlives them.
                const std::string text = prefix + logged;
                ASSERT_TRUE(std::regex_match(text, match, failRegex)) << text;
                EXPECT_EQ(match[1].str(), NormalizeAddress(address)) << text;
            }
        }
    }
}

TEST(Fail2banFilter, LeavesOtherLinesAlone) {
    const std::regex failRegex = FailRegex();
    // The refusals among these have text after the reason or a host name for an address, so the
    // pattern has to be anchored at its end and limited to addresses.
    for (const std::string text : {
             "korvex-vmodem: connect 192.0.2.7",
             "korvex-vmodem: refused 192.0.2.7: banned for a reason",
             "user said korvex-vmodem: refused 192.0.2.7: banned and more",
             "korvex-vmodem: refused example.com: banned",
             // A caller told the lines are busy is no attacker.
             "2027-01-01 21:44:51 korvex-vmodem: busy: 192.0.2.7 port 51896: all lines busy",
             "2027-01-01 21:44:51 korvex-vmodem: busy: 192.0.2.7 port 51896: the line went off hook",
             "2027-01-01 21:44:51 korvex-vmodem: call on COM1 from 192.0.2.7 port 51896: not answered, 3.0 s, 0 "
             "bytes in, 0 bytes out (the caller left while ringing)",
         }) {
        EXPECT_FALSE(std::regex_match(text, failRegex)) << text;
    }
}

}  // namespace
}  // namespace vmodem
