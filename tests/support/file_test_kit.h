#pragma once
// For the platform tests: scratch directories, the process environment and
// the user we run as, so that the tests themselves need no POSIX header.
// Header only, so nothing of it is linked into KORVEX; the product does not
// use it.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace posix {

// A new, empty directory in the system's temporary directory, its name the
// prefix and a unique ending; none when it cannot be made. The caller
// removes it.
inline std::optional<std::filesystem::path> MakeScratchDirectory(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(pattern);
}

// Sets (or replaces) a variable in this process's environment.
inline void SetEnvironmentVariable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

// Root reads and writes every file whatever its permissions say.
inline bool RunningAsRoot() { return ::geteuid() == 0; }

// A test run in a scratch directory of its own, current while it runs and
// removed after it.
class ScratchDirectoryTest : public ::testing::Test {
protected:
    explicit ScratchDirectoryTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        const std::optional<std::filesystem::path> made = MakeScratchDirectory(prefix_);
        ASSERT_TRUE(made);
        dir_ = *made;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_, previous_;

private:
    std::string prefix_;
};

}  // namespace posix
