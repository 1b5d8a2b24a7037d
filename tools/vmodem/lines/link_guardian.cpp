#include "tools/vmodem/lines/link_guardian.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

namespace vmodem {

namespace {

// A link as it was made: its target and the link's own identity, so that
// a link made since by another modem (which may well name the same pty
// number) is left alone.
struct Held {
    std::string target;
    ino_t inode = 0;
    long long changed = 0;  // ctime, nanoseconds
};

long long ChangedAt(const struct stat& info) {
    return static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
}

std::string ReadLinkText(const std::string& path) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Messages: "H" PATH NUL TARGET NUL INODE NUL CTIME NUL, or "R" PATH NUL.
[[noreturn]] void Guard(int input) {
    std::map<std::string, Held> links;
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(input, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (;;) {
            std::vector<std::string> fields;
            std::size_t at = 1;
            const std::size_t wanted = buffer.empty() ? 0 : (buffer[0] == 'H' ? 4 : 1);
            while (wanted > 0 && fields.size() < wanted) {
                const std::size_t end = buffer.find('\0', at);
                if (end == std::string::npos) break;
                fields.push_back(buffer.substr(at, end - at));
                at = end + 1;
            }
            if (wanted == 0 || fields.size() < wanted) break;
            if (buffer[0] == 'H') {
                links[fields[0]] = Held{fields[1], static_cast<ino_t>(std::stoull(fields[2])), std::stoll(fields[3])};
            } else {
                links.erase(fields[0]);
            }
            buffer.erase(0, at);
        }
    }
    for (const auto& [path, held] : links) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
        if (info.st_ino != held.inode || ChangedAt(info) != held.changed || ReadLinkText(path) != held.target) continue;
        if (::unlink(path.c_str()) == 0) {
            std::fprintf(stderr, "korvex-vmodem: the modem is gone; removed the link %s\n", path.c_str());
        }
    }
    ::_exit(0);
}

}  // namespace

LinkGuardian::LinkGuardian() {
    auto ends = common::Fd::Pipe();
    if (!ends) throw std::system_error(std::error_code(errno, std::generic_category()), "pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(std::error_code(errno, std::generic_category()), "fork");
    if (pid_ == 0) {
        // Nothing of the modem's but the message pipe and stderr: a pty kept
        // open here would outlive the modem.
        const int input = ::dup2((*ends)[0].Get(), 3);
        if (input >= 0) ::close_range(4, ~0U, 0);
        ::setsid();  // out of the terminal's signals
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(number, SIG_IGN);
        Guard(3);
    }
    pipe_ = std::move((*ends)[1]);
}

LinkGuardian::~LinkGuardian() {
    pipe_.Reset();
    if (pid_ > 0) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void LinkGuardian::Hold(const std::string& path, const std::string& target) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    std::string message =
        "H" + path + '\0' + target + '\0' + std::to_string(info.st_ino) + '\0' + std::to_string(ChangedAt(info)) + '\0';
    Send(message);
}

void LinkGuardian::Release(const std::string& path) { Send("R" + path + '\0'); }

void LinkGuardian::Send(const std::string& message) {
    std::string_view left = message;
    while (!left.empty() && pipe_) {
        const ssize_t written = ::write(pipe_.Get(), left.data(), left.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // the guardian is gone: nothing to tell
        left.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace vmodem
