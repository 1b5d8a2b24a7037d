#include "tools/vmodem/control/openers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/fd.h"

namespace vmodem::control {

namespace {

std::string ProcessName(int proc, const char* pid) {
    const common::Fd file = common::Fd::OpenAt(proc, (std::string(pid) + "/comm").c_str(), O_RDONLY | O_NOFOLLOW);
    if (!file) return {};
    char name[64];
    const ssize_t got = ::read(file.Get(), name, sizeof name - 1);
    if (got <= 0) return {};
    std::string text(name, static_cast<std::size_t>(got));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

std::vector<std::vector<Opener>> OpenersOf(const std::vector<std::string>& paths, int self) {
    std::vector<std::vector<Opener>> openers(paths.size());
    common::Fd proc = common::Fd::Open("/proc", O_RDONLY | O_DIRECTORY);
    if (!proc) return openers;
    std::unique_ptr<DIR, int (*)(DIR*)> processes(::fdopendir(proc.Get()), ::closedir);
    if (!processes) return openers;
    const int procFd = proc.Release();  // the DIR owns it now
    while (const dirent* entry = ::readdir(processes.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == self) continue;
        const std::string fdDir = std::string(entry->d_name) + "/fd";
        common::Fd fds = common::Fd::OpenAt(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY);
        if (!fds) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(fds.Get()), ::closedir);
        if (!list) continue;
        const int listFd = fds.Release();  // the DIR owns it now
        std::vector<bool> holds(paths.size(), false);
        while (const dirent* fd = ::readdir(list.get())) {
            if (fd->d_name[0] == '.') continue;
            char target[4096];
            const ssize_t length = ::readlinkat(listFd, fd->d_name, target, sizeof target - 1);
            if (length <= 0) continue;
            const std::string_view where(target, static_cast<std::size_t>(length));
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (where == paths[i]) holds[i] = true;
            }
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (holds[i]) openers[i].push_back({static_cast<int>(pid), ProcessName(procFd, entry->d_name)});
        }
    }
    return openers;
}

}  // namespace vmodem::control
