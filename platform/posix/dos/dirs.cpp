// File-name expansion, the current directory and changing it.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/dos.h"
#include "platform/posix/dos/names.h"

namespace {

std::string CurrentDirectory() {
    std::unique_ptr<char, decltype(&std::free)> path(::getcwd(nullptr, 0), &std::free);
    return path ? std::string(path.get()) : std::string();
}

}  // namespace

String255 FExpand(std::string_view name) {
    return String255(dos::ResolveName(dos::NormalisePath(name, CurrentDirectory())));
}

String255 GetDir(uint8_t /*drive: one file system, no drives*/) { return String255(CurrentDirectory()); }

void ChDir(std::string_view path) {
    if (path.empty()) {
        dos::SetIoError(dos::PathNotFound);
        return;
    }
    const std::string resolved = dos::ResolveName(path);
    if (::chdir(resolved.c_str()) != 0) {
        const uint16_t code = dos::ErrorFromErrno(errno, resolved);
        // DOS names a missing directory "path not found", whatever is missing.
        dos::SetIoError(code == dos::FileNotFound ? dos::PathNotFound : code);
    }
}
