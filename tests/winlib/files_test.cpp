// The file-existence test, as the directory search sees files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_machine.h"
#include "winlib/files.h"

namespace {

class FileExistsTest : public ::testing::Test {
protected:
    // A fresh boot for each test, before it writes its files.
    void SetUp() override { test::Boot(); }
};

TEST_F(FileExistsTest, OnlyOrdinaryFilesMatch) {
    test::WriteFile("KORVEX.LOG", "x\r\n");
    test::WriteFile(".hidden", "x");
    std::filesystem::create_directory("LOGS");
    struct Case {
        const char* name;
        bool exists;
    };
    // Case is ignored and wildcards work, as korvex.log and KORVEX.* show. The hidden file and the
    // directory are on the disk and still do not match.
    const std::vector<Case> cases = {
        {"KORVEX.LOG", true}, {"korvex.log", true}, {"KORVEX.*", true}, {"*.LOG", true}, {"MISSING.TXT", false},
        {"*.CFG", false},     {".hidden", false},   {"LOGS", false},    {"", false},     {"NODIR/KORVEX.LOG", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FileExists(c.name), c.exists) << c.name;
}

TEST_F(FileExistsTest, OnlyTheFirstSeventyNineCharactersAreSearched) {
    // With BEYOND added the name has 85 characters; cut to 79 it equals the file's name, so the
    // match proves the cut.
    const std::string name(79, 'A');
    test::WriteFile(name, "x");
    EXPECT_TRUE(FileExists(String255(name + "BEYOND")));
}

TEST_F(FileExistsTest, ReadOnlyFilesMatch) {
    test::WriteFile("RO.TXT", "x");
    // Replaces the whole mode and leaves only the owner's read bit, so no write permission
    // remains.
    std::filesystem::permissions("RO.TXT", std::filesystem::perms::owner_read);
    EXPECT_TRUE(FileExists("RO.TXT"));
}

}  // namespace
