/*
 * Tests the Users table, which holds names with crypt hashes and decides who gets in. One test
 * parses a file text whose hashes are made on the spot and tries right, near and wrong passwords;
 * a table of malformed lines requires parsing to throw and name the line; the last loads a path
 * that does not exist.
 */
#include "tools/vmodem/ssh/users.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vmodem {
namespace {

std::string Hash(const char* password, const char* setting) {
    // crypt_r leaves its result inside data, so it is copied into the returned string before data
    // goes. The struct must start zeroed.
    crypt_data data{};
    return ::crypt_r(password, setting, &data);
}

TEST(Users, OnlyAListedUserWithTheRightPasswordGetsIn) {
    const std::string text =
        "# sysop and guest\n"
        "sysop:" +
        Hash("s3cret", "$6$abcdefgh$") +
        "\n"
        "\n"
        "guest:" +
        Hash("guest pass", ::crypt_gensalt("$y$", 0, nullptr, 0)) +
        "\r\n"
        "locked:!\n";
    // libxcrypt marks a failed hash with a leading *, so a system without that method stops here
    // instead of failing later as a wrong password.
    ASSERT_EQ(text.find("guest:*"), std::string::npos) << "no yescrypt here";
    const Users users = Users::Parse(text, "users");
    EXPECT_EQ(users.Size(), 3u);
    EXPECT_TRUE(users.Check("sysop", "s3cret"));
    // The guest line ends in CR LF, so this passes only if the CR is kept out of the stored hash.
    EXPECT_TRUE(users.Check("guest", "guest pass"));
    EXPECT_FALSE(users.Check("sysop", "s3cre"));
    EXPECT_FALSE(users.Check("sysop", "s3cret "));
    EXPECT_FALSE(users.Check("sysop", ""));
    EXPECT_FALSE(users.Check("Sysop", "s3cret"));
    EXPECT_FALSE(users.Check("guest", "s3cret"));
    EXPECT_FALSE(users.Check("nobody", "s3cret"));
    // No password hashes to "!", and typing the stored text itself must not work either.
    EXPECT_FALSE(users.Check("locked", "!"));
    EXPECT_FALSE(users.Check("locked", ""));
    // The view is 8 bytes: s3cret, a NUL and x. Cut at the NUL, as a C string would be, it would
    // match.
    EXPECT_FALSE(users.Check("sysop", std::string_view("s3cret\0x", 8)));
}

class UsersBadLine : public testing::TestWithParam<const char*> {};

TEST_P(UsersBadLine, IsRefusedNamingTheLine) {
    try {
        Users::Parse(std::string("# users\nsysop:$6$x$y\n") + GetParam() + "\n", "SSH users file F");
        FAIL() << GetParam();
    } catch (const std::runtime_error& failed) {
        EXPECT_NE(std::string(failed.what()).find("SSH users file F line 3"), std::string::npos) << failed.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UsersBadLine, testing::Values("sysop", ":$6$x$y", "sysop:"));

TEST(Users, AMissingFileIsAnError) { EXPECT_THROW(Users::Load("/nonexistent/users"), std::runtime_error); }

}  // namespace
}  // namespace vmodem
