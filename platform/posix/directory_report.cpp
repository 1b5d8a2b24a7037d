#include "platform/posix/directory_report.h"

#include "common/fd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace posix {
namespace {

// The directory for the report: the one the environment names, unless its
// name would break out of the single quotes the report is written in.
std::string TemporaryDirectory() {
    const char* named = std::getenv("TMPDIR");
    if (named == nullptr || *named == '\0' || std::string_view(named).find('\'') != std::string_view::npos)
        return "/tmp";
    std::string directory(named);
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

}  // namespace

bool DirectoryReport::Wanted(std::string_view interpreter, const std::vector<std::string>& arguments) {
    static constexpr std::array<std::string_view, 7> Shells = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
    const std::size_t slash = interpreter.rfind('/');
    // Only the last path component counts: /bin/bash is matched as bash.
    const std::string_view name = slash == std::string_view::npos ? interpreter : interpreter.substr(slash + 1);
    return arguments.size() == 2 && arguments[0] == "-c" &&
           std::find(Shells.begin(), Shells.end(), name) != Shells.end();
}

DirectoryReport::DirectoryReport() {
    std::string pattern = TemporaryDirectory() + "/korvex-directory-XXXXXX";
    const common::Fd made(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!made) return;
    path_ = pattern;
}

DirectoryReport::~DirectoryReport() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

void DirectoryReport::AddTo(std::string& commandLine) const {
    if (path_.empty()) return;
    // If the line ends in a backslash, that swallows the first newline and the second still ends
    // the command. The status is saved first because pwd would overwrite $?.
    commandLine += "\n\nkorvex_status=$?; pwd -P > '" + path_ + "'; exit $korvex_status";
}

void DirectoryReport::MoveThere() const {
    if (path_.empty()) return;
    std::FILE* file = std::fopen(path_.c_str(), "rbe");
    if (file == nullptr) return;
    std::string directory;
    for (int ch = std::getc(file); ch != EOF && ch != '\n'; ch = std::getc(file)) directory += static_cast<char>(ch);
    std::fclose(file);
    // An empty report, as when the shell exited early, leaves the directory unchanged.
    if (!directory.empty()) (void)::chdir(directory.c_str());
}

}  // namespace posix
