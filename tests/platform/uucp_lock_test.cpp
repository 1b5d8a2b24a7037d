// The UUCP lock met by a user who may not signal its owner: the owner is as
// alive as one we may signal, and the line stays theirs.

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/posix/uucp_lock.h"
#include "tests/support/file_test_kit.h"
#include "tests/support/line_test_kit.h"

namespace fs = std::filesystem;
using posix::UucpLock;

namespace {

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;
constexpr const char* Device = "/dev/ttyKORVEXTEST";

// What the child that met the lock saw, as its exit code.
enum Seen { Refused = 0, Taken = 1, Unavailable = 2, NotAnotherUsersProcess = 3, CannotDropRoot = 4, NoWayIn = 5 };

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class LockOfAnotherUser : public posix::ScratchDirectoryTest {
protected:
    LockOfAnotherUser() : ScratchDirectoryTest("korvex-lock-") {}
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        if (HasFatalFailure()) return;
        // Anyone may write here, as in /var/lock; no sticky bit, so that a
        // lock wrongly judged stale would be removed and taken, not kept by
        // the directory's rules.
        locks_ = dir_ / "locks";
        fs::create_directory(locks_);
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(locks_, fs::perms::all);
    }

    // Meets the lock in a child that runs as nobody (when we are root) and
    // so may not signal the owner: kill gives EPERM.
    Seen MeetTheLock(pid_t owner) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0)) {
                ::_exit(CannotDropRoot);
            }
            if (::kill(owner, 0) == 0 || errno != EPERM) ::_exit(NotAnotherUsersProcess);
            // A temporary directory under one nobody may not enter.
            if (::access(locks_.c_str(), W_OK | X_OK) != 0) ::_exit(NoWayIn);
            UucpLock lock(locks_);
            const UucpLock::Outcome outcome = lock.Acquire(Device);
            const bool named =
                lock.RefusalReason().find("locked by process " + std::to_string(owner)) != std::string::npos;
            ::_exit(outcome == UucpLock::Outcome::Taken         ? Taken
                    : outcome == UucpLock::Outcome::Unavailable ? Unavailable
                    : named                                     ? Refused
                                                                : Unavailable);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        return static_cast<Seen>(WEXITSTATUS(status));
    }

    fs::path locks_;
};

TEST_F(LockOfAnotherUser, LiveProcessWeMayNotSignalKeepsTheLine) {
    // Run as root, the owner is a child of ours, out of the user nobody's
    // reach; run as another user, init, which only root may signal.
    std::unique_ptr<posix::LiveChild> ours;
    pid_t owner = 1;
    if (posix::RunningAsRoot()) {
        ours = std::make_unique<posix::LiveChild>();
        owner = ours->Pid();
    }
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(owner));
    const fs::path lockFile = locks_ / UucpLock::LockName(Device);
    std::ofstream(lockFile) << text;

    const Seen seen = MeetTheLock(owner);
    if (seen == NotAnotherUsersProcess || seen == CannotDropRoot || seen == NoWayIn) {
        GTEST_SKIP() << "no process of another user to meet here, or no lock directory for nobody (" << seen << ")";
    }
    EXPECT_EQ(seen, Refused) << "0 refused with the owner named, 1 taken, 2 unavailable or refused unnamed";
    EXPECT_EQ(ReadAll(lockFile), text);
}

}  // namespace
