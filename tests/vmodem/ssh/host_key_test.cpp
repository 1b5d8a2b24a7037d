/*
 * Checks that the SSH host key file is created when missing, loaded again unchanged, and refused
 * when its mode, owner, contents or place are wrong. Each test works on a path in a fresh
 * temporary directory, and most first let LoadOrCreate make a good key and then spoil one thing
 * about it. A refusal is a std::runtime_error, and where the message matters the test looks for
 * the path or the remedy in it. The created key is also shown to ssh-keygen, so the format is
 * checked by more than the code that wrote it.
 */
#include "tools/vmodem/ssh/host_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vmodem {
namespace {

class HostKeyTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vmodem-hostkey-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "host_key").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns what the command wrote to its standard output. A command that can't run gives an
    // empty string, which then fails the caller's search.
    static std::string Run(const std::string& command) {
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
            ::pclose(pipe);
        }
        return output;
    }
    // Counts names without following links, so a leftover temporary file or a link's new target
    // raises the number.
    int EntriesInDir() const {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++count;
        return count;
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(HostKeyTest, AMissingKeyIsCreatedForTheOwnerOnlyAndKept) {
    ::umask(0);  // the mode must not depend on the umask
    const HostKey created = HostKey::LoadOrCreate(path_);
    ::umask(022);
    EXPECT_TRUE(created.Created());
    EXPECT_EQ(created.TypeName(), "ssh-ed25519");
    struct stat info {};
    // lstat doesn't follow links, so the next check would fail if the key were a link to a regular
    // file.
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits, so these must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(EntriesInDir(), 1) << "a temporary file was left behind";

    // OpenSSH reads the same key and shows the same fingerprint.
    ASSERT_EQ(created.Fingerprint().rfind("SHA256:", 0), 0u) << created.Fingerprint();
    EXPECT_NE(Run("ssh-keygen -l -f " + path_).find(created.Fingerprint()), std::string::npos);

    // The second call finds the file and must load it; an equal fingerprint shows that the key was
    // not replaced.
    const HostKey loaded = HostKey::LoadOrCreate(path_);
    EXPECT_FALSE(loaded.Created());
    EXPECT_EQ(loaded.Fingerprint(), created.Fingerprint());
}

TEST_F(HostKeyTest, AKeyOthersMayReadIsRefused) {
    HostKey::LoadOrCreate(path_);
    // Each mode gives the group or others at least one bit. 0620 lets the group write without
    // reading, and that is refused too.
    for (const mode_t mode : {0644, 0640, 0604, 0620}) {
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
        try {
            HostKey::LoadOrCreate(path_);
            // ADD_FAILURE does not leave the test, so the remaining modes are still tried.
            ADD_FAILURE() << "mode " << std::oct << mode << " accepted";
        } catch (const std::runtime_error& failed) {
            const std::string message = failed.what();
            EXPECT_NE(message.find(path_), std::string::npos) << message;
            EXPECT_NE(message.find("chmod 600"), std::string::npos) << message;
        }
    }
    // The owner's own bits are free to differ from 0600: a read-only key is accepted, since no one
    // else has a right to it.
    ASSERT_EQ(::chmod(path_.c_str(), 0400), 0);
    EXPECT_NO_THROW(HostKey::LoadOrCreate(path_));
}

TEST_F(HostKeyTest, AKeyOwnedByAnotherUserIsRefused) {
    HostKey::LoadOrCreate(path_);
    // Only root can give a file away, and only root could read another
    // user's 0600 key in the first place.
    if (::chown(path_.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "cannot give the key to another user here";
    }
    try {
        HostKey::LoadOrCreate(path_);
        ADD_FAILURE() << "a key owned by another user was accepted";
    } catch (const std::runtime_error& failed) {
        const std::string message = failed.what();
        EXPECT_NE(message.find(path_), std::string::npos) << message;
        EXPECT_NE(message.find("owned by user " + std::to_string(::geteuid() + 1)), std::string::npos) << message;
    }
    // With the owner restored the same file loads, which shows that ownership alone was the reason
    // for the refusal.
    ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    EXPECT_NO_THROW(HostKey::LoadOrCreate(path_));
}

TEST_F(HostKeyTest, AFileThatIsNoKeyIsRefusedAndLeftAlone) {
    {
        // The inner scope ends with the file closed, so its text is on disk before the key is
        // loaded. The mode is then set to 0600, so that the contents and not the permissions cause
        // the refusal.
        FILE* file = std::fopen(path_.c_str(), "w");
        std::fputs("not a key\n", file);
        std::fclose(file);
    }
    ::chmod(path_.c_str(), 0600);
    EXPECT_THROW(HostKey::LoadOrCreate(path_), std::runtime_error);
    // "not a key" and its newline are 10 bytes; a new key written over the file would have changed
    // the size.
    EXPECT_EQ(std::filesystem::file_size(path_), 10u);
}

TEST_F(HostKeyTest, ALinkInThePlaceOfTheKeyIsNotFollowed) {
    // The target does not exist, so opening the path for creation through the link would make this
    // file.
    const std::string target = (dir_ / "elsewhere").string();
    std::filesystem::create_symlink(target, path_);
    EXPECT_THROW(HostKey::LoadOrCreate(path_), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
    // The link itself is the one entry, so neither a target nor a temporary file was made.
    EXPECT_EQ(EntriesInDir(), 1);
}

TEST_F(HostKeyTest, AKeyInAMissingDirectoryIsAClearError) {
    try {
        HostKey::LoadOrCreate((dir_ / "no-such-dir" / "key").string());
        FAIL();
    } catch (const std::runtime_error& failed) {
        // The message must contain the path, so that the user can see which directory is missing.
        EXPECT_NE(std::string(failed.what()).find("no-such-dir"), std::string::npos) << failed.what();
    }
}

}  // namespace
}  // namespace vmodem
