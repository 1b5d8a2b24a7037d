#include "tools/vmodem/callerfile/caller_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace vmodem {
namespace {

struct ValueCase {
    const char* name;
    std::string value;
    std::string safe;
};

void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

class CallerValue : public testing::TestWithParam<ValueCase> {};

TEST_P(CallerValue, IsCutToTheSafeSet) { EXPECT_EQ(SafeCallerValue(GetParam().value), GetParam().safe); }

INSTANTIATE_TEST_SUITE_P(
    Table, CallerValue,
    testing::Values(ValueCase{"PlainTerminalKept", "xterm-256color", "xterm-256color"},
                    ValueCase{"Ipv6AddressKept", "2001:db8::7", "2001:db8::7"},
                    ValueCase{"MailStyleUserKept", "al.ice+bbs@home", "al.ice+bbs@home"},
                    // A line end would add a KEY=value line of the caller's own.
                    ValueCase{"LineEndsReplaced", "ansi\nSPEED=115200\r", "ansi_SPEED_115200_"},
                    ValueCase{"ShellCharactersReplaced", "$(rm -rf ~);`x`'\"|&<>", "__rm_-rf_____x_______"},
                    ValueCase{"BlankAndNulReplaced", std::string("a b\0c", 5), "a_b_c"},
                    ValueCase{"HighBytesReplacedOneByOne", "\xc3\xa9t\xc3\xa9", "__t__"},
                    ValueCase{"CutAtItsLongest", std::string(100, 'v'), std::string(MaxCallerValue, 'v')},
                    ValueCase{"EmptyStaysEmpty", "", ""}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

struct WindowCase {
    const char* name;
    WindowSize caller;
    WindowSize line;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class LineWindowOf : public testing::TestWithParam<WindowCase> {};

TEST_P(LineWindowOf, IsTheCallersOrTheDefault) { EXPECT_EQ(LineWindow(GetParam().caller), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(Table, LineWindowOf,
                         testing::Values(WindowCase{"NothingSaidIs80x25", {0, 0}, {25, 80}},
                                         WindowCase{"TheCallersSizeKept", {50, 132}, {50, 132}},
                                         WindowCase{"OnlyColumnsSaid", {0, 100}, {25, 100}},
                                         WindowCase{"OnlyRowsSaid", {40, 0}, {40, 80}},
                                         WindowCase{"HugeSizesBounded", {65535, 65535}, {999, 999}},
                                         WindowCase{"NegativeIsNothingSaid", {-3, -1}, {25, 80}}),
                         [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

CallerFacts HostileFacts() {
    CallerFacts facts;
    facts.caller.protocol = "ssh";
    facts.caller.address = "192.0.2.7";
    facts.caller.port = 51234;
    facts.caller.calledPort = 22;
    facts.caller.user = "mallory\nADDRESS=10.0.0.1";
    facts.caller.terminal = "vt100";
    facts.caller.window = {0, 132};
    facts.caller.id = "20261224184618-3";
    facts.speed = 33600;
    facts.start = "2026-12-24T18:46:18+01:00";
    return facts;
}

TEST(CallerFile, HoldsOneLineAKeyAndNoneOfTheCallersOwn) {
    EXPECT_EQ(CallerFileText(HostileFacts()),
              "PROTOCOL=ssh\n"
              "ADDRESS=192.0.2.7\n"
              "PORT=51234\n"
              "CALLED_PORT=22\n"
              "USER=mallory_ADDRESS_10.0.0.1\n"
              "TERMINAL=vt100\n"
              "ROWS=25\n"
              "COLUMNS=132\n"
              "SPEED=33600\n"
              "START=2026-12-24T18:46:18+01:00\n"
              "ID=20261224184618-3\n");
}

class CallerFileOnDisk : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvex-caller-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const char* name : {"COM1.caller", "victim"}) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir_;
};

TEST_F(CallerFileOnDisk, IsWrittenWholeReplacedAndRemoved) {
    const std::string path = CallerFilePath(dir_ + "/COM1");
    EXPECT_EQ(path, dir_ + "/COM1.caller");
    ASSERT_TRUE(WriteCallerFile(path, "A=1\n"));
    EXPECT_EQ(Read(path), "A=1\n");
    ASSERT_TRUE(WriteCallerFile(path, "A=2\n"));
    EXPECT_EQ(Read(path), "A=2\n");
    RemoveCallerFile(path);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "no temporary file is left behind";
}

TEST_F(CallerFileOnDisk, ALinkPlantedInItsPlaceIsReplacedNotFollowed) {
    const std::string path = dir_ + "/COM1.caller";
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep\n"; }
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_TRUE(WriteCallerFile(path, "A=1\n"));
    EXPECT_EQ(Read(victim), "keep\n");
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(CallerFile, StartIsIso8601WithTheOffset) {
    const std::string stamp = LocalIsoTime();
    ASSERT_EQ(stamp.size(), 25u) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[22], ':');
}

}  // namespace
}  // namespace vmodem
