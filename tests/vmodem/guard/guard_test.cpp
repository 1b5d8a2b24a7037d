/*
 * Drives the guard that decides which callers may connect. Admit judges an address at a given time
 * against the allow and deny lists, bans, the connection rate and the number of open connections;
 * an admitted caller holds a place until Release gives it back. Bans come from too high a rate or
 * from the sysop, and the deny list can be reloaded while the guard runs. Times are passed in, so
 * hours go by without waiting. The texts for callers and for the log are checked at the end.
 */
#include "tools/vmodem/guard/guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vmodem {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point Start = Clock::time_point{} + 100000s;

// One step of a scripted caller: at a moment, connect (and keep the connection
// up) or close one of the address's connections.
struct Step {
    // Counted from Start; the steps of a case are listed in the order of their times.
    std::chrono::seconds at;
    const char* address;
    bool connect;  // false: close one
    // Only read for a connect; leaving it out means the caller should get in.
    Admission expected = Admission::Admitted;
};

struct GuardCase {
    const char* name;
    GuardSettings settings;
    std::vector<Step> steps;
};

// A perAddress or rateCount of 0 turns that limit off.
GuardSettings Limits(int perAddress, int rateCount, std::chrono::seconds window, std::chrono::seconds ban) {
    GuardSettings settings;
    settings.perAddress = perAddress;
    settings.rateCount = rateCount;
    settings.rateWindow = window;
    settings.banTime = ban;
    return settings;
}

void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }

// "the limit is per address" as a test's name: TheLimitIsPerAddress.
std::string CamelCase(std::string_view words) {
    std::string name;
    bool wordStart = true;
    for (const char ch : words) {
        const auto byte = static_cast<unsigned char>(ch);
        if (!std::isalnum(byte)) {
            // Whatever is no letter or digit is dropped and makes the next letter a capital, so
            // "at once, the third" becomes AtOnceTheThird.
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(byte)) : ch;
        wordStart = false;
    }
    return name;
}

class GuardTable : public testing::TestWithParam<GuardCase> {};

TEST_P(GuardTable, AdmitsAndRefusesAsScripted) {
    const GuardCase& c = GetParam();
    // One guard serves all steps of a case, so each result depends on the steps before it.
    Guard guard(c.settings);
    int index = 0;
    for (const Step& step : c.steps) {
        if (step.connect) {
            EXPECT_EQ(guard.Admit(step.address, Start + step.at), step.expected)
                << c.name << ": step " << index << " (" << step.address << " at " << step.at.count() << " s)";
        } else {
            // Release takes no time; the step's time is there only to keep the script readable.
            guard.Release(step.address);
        }
        ++index;
    }
}

constexpr auto A = Admission::Admitted;
constexpr auto B = Admission::Banned;
constexpr auto T = Admission::TooMany;
const char* const One = "192.0.2.1";
const char* const Two = "192.0.2.2";

// A ban runs from the connection that earned it, and attempts during it do not prolong it: banned
// at 1 s for 600 s, the caller is refused at 600 s and let in at 601 s. The rate window slides:
// with two allowed in 60 s, the connection at 60 s no longer counts the one at 0 s, only the one
// at 30 s and itself.
INSTANTIATE_TEST_SUITE_P(
    Table, GuardTable,
    testing::Values(
        GuardCase{"two at once, the third refused, a closed one makes room",
                  Limits(2, 100, 60s, 600s),
                  {{0s, One, true}, {1s, One, true}, {2s, One, true, T}, {3s, One, false}, {4s, One, true}}},
        GuardCase{"the limit is per address",
                  Limits(1, 100, 60s, 600s),
                  {{0s, One, true}, {1s, Two, true}, {2s, One, true, T}, {3s, Two, true, T}}},
        GuardCase{
            "an IPv4 caller on an IPv6 socket is the same address",
            Limits(1, 100, 60s, 600s),
            {{0s, One, true}, {1s, "::ffff:192.0.2.1", true, T}, {2s, "::ffff:192.0.2.1", false}, {3s, One, true}}},
        GuardCase{"no limit at 0",
                  Limits(0, 0, 60s, 600s),
                  {{0s, One, true}, {0s, One, true}, {0s, One, true}, {0s, One, true}}},
        GuardCase{"six in a minute pass, the seventh is banned",
                  Limits(10, 6, 60s, 600s),
                  {{0s, One, true},
                   {1s, One, true},
                   {2s, One, true},
                   {3s, One, true},
                   {4s, One, true},
                   {5s, One, true},
                   {6s, One, true, B},
                   {7s, Two, true}}},
        GuardCase{"connections spread wider than the window are never banned",
                  Limits(10, 2, 60s, 600s),
                  {{0s, One, true}, {30s, One, true}, {60s, One, true}, {90s, One, true}, {120s, One, true}}},
        GuardCase{"refused connections count towards the rate",
                  Limits(1, 3, 60s, 600s),
                  {{0s, One, true}, {1s, One, true, T}, {2s, One, true, T}, {3s, One, true, B}}},
        GuardCase{"a ban holds for its time and then expires",
                  Limits(10, 1, 60s, 600s),
                  {{0s, One, true},
                   {1s, One, true, B},
                   {300s, One, true, B},
                   {600s, One, true, B},
                   {601s, One, true},
                   {700s, One, true}}},
        GuardCase{"after a ban the count starts afresh",
                  Limits(10, 2, 60s, 100s),
                  {{0s, One, true},
                   {1s, One, true},
                   {2s, One, true, B},
                   {102s, One, true},
                   {103s, One, true},
                   {104s, One, true, B}}},
        GuardCase{"a banned address does not hold a place when its connections close",
                  Limits(1, 1, 60s, 10s),
                  {{0s, One, true}, {1s, One, true, B}, {2s, One, false}, {20s, One, true}}}),
    [](const testing::TestParamInfo<GuardCase>& info) { return CamelCase(info.param.name); });

TEST(Guard, ForgetsQuietAddressesButKeepsOpenConnections) {
    // With one place per address and a high rate limit, a refusal at the end can only come from
    // the connection still open.
    Guard guard(Limits(1, 100, 60s, 600s));
    ASSERT_EQ(guard.Admit(One, Start), Admission::Admitted);
    for (int i = 0; i < 1000; ++i)
        guard.Admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), Start);
    // Long after, the sweep has dropped the quiet ones but not the open connection.
    EXPECT_EQ(guard.Admit(Two, Start + 3600s), Admission::Admitted);
    EXPECT_EQ(guard.Connections(One), 1);
    // Had the sweep forgotten the open connection, this second one would be admitted.
    EXPECT_EQ(guard.Admit(One, Start + 3601s), Admission::TooMany);
}

TEST(Guard, AllowedAddressesPassEveryLimit) {
    GuardSettings settings = Limits(1, 2, 60s, 600s);
    settings.allow = "127.0.0.0/8,::1";
    Guard guard(settings);
    // Nothing is released, so by the third round each address is past both the limit of one
    // connection and the rate of two.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(guard.Admit("127.0.0.1", Start + std::chrono::seconds(i)), Admission::Admitted) << i;
        EXPECT_EQ(guard.Admit("::ffff:127.0.0.2", Start + std::chrono::seconds(i)), Admission::Admitted) << i;
        EXPECT_EQ(guard.Admit("::1", Start + std::chrono::seconds(i)), Admission::Admitted) << i;
    }
    // Everybody else is held as before.
    EXPECT_EQ(guard.Admit(One, Start), Admission::Admitted);
    // Over the limit of one, and still counted towards the rate, so the next attempt is the third
    // in the window and earns a ban. The ban is reported ahead of TooMany, although both apply.
    EXPECT_EQ(guard.Admit(One, Start), Admission::TooMany);
    EXPECT_EQ(guard.Admit(One, Start), Admission::Banned);
}

TEST(Guard, ABadAllowRangeIsAnErrorNamingTheOption) {
    GuardSettings settings;
    settings.allow = "127.0.0.0/8,not-an-address";
    try {
        // The ranges are parsed in the constructor, so a mistake in the option shows at startup
        // and not at the first call.
        Guard guard(settings);
        FAIL() << "accepted";
    } catch (const std::runtime_error& failed) {
        EXPECT_NE(std::string(failed.what()).find("--allow"), std::string::npos) << failed.what();
    }
}

TEST(Guard, ReleaseOfAnUnknownAddressIsHarmless) {
    Guard guard(Limits(1, 100, 60s, 600s));
    // No connection has been counted for this address yet.
    guard.Release(One);
    ASSERT_EQ(guard.Admit(One, Start), Admission::Admitted);
    guard.Release(One);
    // One release too many must leave the count at 0. At -1, the limit of one would let two
    // connections in below, and the last check would not give TooMany.
    guard.Release(One);
    EXPECT_EQ(guard.Connections(One), 0);
    EXPECT_EQ(guard.Admit(One, Start + 1s), Admission::Admitted);
    EXPECT_EQ(guard.Admit(One, Start + 2s), Admission::TooMany);
}

// Gives each test a directory of its own with a path for the deny file, which does not exist until
// Write is called.
class GuardDenyFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vmodem-guard-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ / "deny";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void Write(const std::string& text) {
        const auto temp = dir_ / "deny.new";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename.
        std::ofstream(temp) << text;
        // The rename swaps the file in one step: a reader finds the old text or the new, never
        // half of it.
        std::filesystem::rename(temp, path_);
    }
    // Sets only the file; the limits keep their defaults.
    GuardSettings Settings() const {
        GuardSettings settings;
        settings.denyFile = path_.string();
        return settings;
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

TEST_F(GuardDenyFile, DeniesListedAddressesBeforeAnyOtherRule) {
    Write("# bots\n198.51.100.0/24\n2001:db8::/32\n");
    Guard guard(Settings());
    EXPECT_EQ(guard.Admit("198.51.100.20", Start), Admission::Denied);
    EXPECT_EQ(guard.Admit("::ffff:198.51.100.20", Start), Admission::Denied);
    EXPECT_EQ(guard.Admit("2001:db8::5", Start), Admission::Denied);
    EXPECT_EQ(guard.Admit("203.0.113.1", Start), Admission::Admitted);
    // A denied address never holds a place nor earns a ban of its own.
    EXPECT_EQ(guard.Connections("198.51.100.20"), 0);
}

TEST_F(GuardDenyFile, ABadFileAtStartIsAnError) {
    // The good first line does not make up for the bad second one.
    Write("192.0.2.1\nnonsense\n");
    EXPECT_THROW(Guard{Settings()}, std::runtime_error);
    // A deny file that was asked for but is missing is an error too, not an empty list.
    std::filesystem::remove(path_);
    EXPECT_THROW(Guard{Settings()}, std::runtime_error);
}

TEST_F(GuardDenyFile, ADirectoryOrFifoIsRefusedWithoutBlocking) {
    std::filesystem::create_directory(path_);
    EXPECT_THROW(Guard{Settings()}, std::runtime_error);
    std::filesystem::remove(path_);
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a guard that
    // opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_THROW(Guard{Settings()}, std::runtime_error);
}

TEST_F(GuardDenyFile, ReloadTakesTheNewListAndKeepsTheOldOneWhenTheNewIsBad) {
    Write("192.0.2.1\n");
    Guard guard(Settings());
    EXPECT_EQ(guard.Admit("192.0.2.1", Start), Admission::Denied);
    EXPECT_EQ(guard.Admit("192.0.2.2", Start), Admission::Admitted);

    Write("192.0.2.2\n");
    guard.ReloadDenyList();
    EXPECT_EQ(guard.Admit("192.0.2.1", Start), Admission::Admitted);
    EXPECT_EQ(guard.Admit("192.0.2.2", Start), Admission::Denied);

    Write("192.0.2.3\nbad line\n");
    guard.ReloadDenyList();
    EXPECT_EQ(guard.Admit("192.0.2.2", Start), Admission::Denied);
    EXPECT_EQ(guard.Admit("192.0.2.3", Start), Admission::Admitted);

    // A file that has vanished also keeps the old list; otherwise deleting it would let everybody
    // in.
    std::filesystem::remove(path_);
    guard.ReloadDenyList();
    EXPECT_EQ(guard.Admit("192.0.2.2", Start), Admission::Denied);

    if (::geteuid() != 0) {  // root reads a file of mode 0 all the same
        // The file must be unreadable rather than bad, so its text is valid and only the mode
        // stands in the way.
        Write("192.0.2.4\n");
        ::chmod(path_.c_str(), 0);
        guard.ReloadDenyList();
        EXPECT_EQ(guard.Admit("192.0.2.2", Start), Admission::Denied);
    }

    // An empty file is a valid list that denies nobody, unlike a missing one. The rename replaces
    // the file of mode 0, since that takes write permission on the directory, not on the file.
    Write("");
    guard.ReloadDenyList();
    EXPECT_EQ(guard.Admit("192.0.2.2", Start + 1s), Admission::Admitted);
}

TEST(GuardBySysop, ABanRefusesUntilItExpiresAndIsListedMeanwhile) {
    // Both limits are off, so only the sysop's ban can refuse anyone.
    Guard guard(Limits(0, 0, 60s, 600s));
    // The ban is given in mapped form but is kept, listed and applied as plain IPv4.
    guard.Ban("::ffff:192.0.2.9", 30s, Start);
    EXPECT_EQ(guard.Admit("192.0.2.9", Start + 29s), Admission::Banned);
    EXPECT_EQ(guard.Admit("192.0.2.8", Start + 29s), Admission::Admitted);
    const std::vector<Guard::BanInForce> bans = guard.Bans(Start + 29s);
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].address, "192.0.2.9");
    EXPECT_EQ(bans[0].until, Start + 30s);
    // The end is exclusive: the ban of 30 s holds at 29 s and is gone at 30 s, from Admit and from
    // the listing alike.
    EXPECT_EQ(guard.Admit("192.0.2.9", Start + 30s), Admission::Admitted);
    EXPECT_TRUE(guard.Bans(Start + 30s).empty());
}

TEST(GuardBySysop, ABanWithoutALengthLastsTheSettingsLength) {
    Guard guard(Limits(0, 0, 60s, 600s));
    // Without a length, the ban takes banTime from the settings, here 600 s.
    guard.Ban("2001:db8::1", std::nullopt, Start);
    // Another spelling of the same address must meet the same ban.
    EXPECT_EQ(guard.Admit("2001:db8:0::1", Start + 599s), Admission::Banned);
    EXPECT_EQ(guard.Admit("2001:db8::1", Start + 600s), Admission::Admitted);
}

TEST(GuardBySysop, UnbanLiftsARateBanAndStartsAfresh) {
    Guard guard(Limits(0, 2, 60s, 600s));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(guard.Admit("192.0.2.7", Start), Admission::Admitted);
    // The third connection within the window is one more than the rate of two.
    EXPECT_EQ(guard.Admit("192.0.2.7", Start + 1s), Admission::Banned);
    EXPECT_TRUE(guard.Unban("192.0.2.7", Start + 2s));
    // True is returned only when there was a ban to lift, so neither a second call nor an address
    // without a ban gives it.
    EXPECT_FALSE(guard.Unban("192.0.2.7", Start + 2s));
    EXPECT_FALSE(guard.Unban("198.51.100.1", Start + 2s));
    // The burst that earned the ban is forgotten: two more go in.
    EXPECT_EQ(guard.Admit("192.0.2.7", Start + 3s), Admission::Admitted);
    EXPECT_EQ(guard.Admit("192.0.2.7", Start + 3s), Admission::Admitted);
}

TEST(GuardTexts, EachRefusalIsOneShortLine) {
    for (const Admission admission :
         {Admission::Denied, Admission::Banned, Admission::TooMany, Admission::ChallengeFailed}) {
        const std::string_view text = Guard::RefusalText(admission);
        // Stops the test here, because size() - 2 below would wrap around on a shorter text.
        ASSERT_GE(text.size(), 3u);
        EXPECT_LE(text.size(), 80u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        // The first line break is the one at the end, so a refusal cannot spread over two lines.
        EXPECT_EQ(text.find_first_of("\r\n"), text.size() - 2) << text;
    }
    // An admitted caller is sent no refusal.
    EXPECT_TRUE(Guard::RefusalText(Admission::Admitted).empty());
}

TEST(GuardTexts, LogLineHasTheFixedForm) {
    EXPECT_EQ(Guard::LogLine(Admission::Banned, "192.0.2.7"), "korvex-vmodem: refused 192.0.2.7: banned");
    EXPECT_EQ(Guard::LogLine(Admission::Denied, "2001:db8::7"), "korvex-vmodem: refused 2001:db8::7: denied");
    EXPECT_EQ(Guard::LogLine(Admission::TooMany, "::ffff:192.0.2.7"), "korvex-vmodem: refused 192.0.2.7: too-many");
    EXPECT_EQ(Guard::LogLine(Admission::ChallengeFailed, "192.0.2.7"),
              "korvex-vmodem: refused 192.0.2.7: challenge-failed");
    // Whatever reaches it, nothing but address characters lands in the log.
    EXPECT_EQ(Guard::LogLine(Admission::Denied, "1.2.3.4: banned\nkorvex"),
              "korvex-vmodem: refused 1.2.3.4:?ba??ed?????e?: denied");
}

}  // namespace
}  // namespace vmodem
