/*
 * Reads a regular file into memory within a size limit and cuts its text into numbered lines.
 */
#include "tools/vmodem/files/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vmodem {

std::string ReadSettingsFile(const std::string& path, std::string_view what, std::size_t largest) {
    const auto fail = [&](std::string_view why) {
        return std::runtime_error(std::string(what) + " " + path + ": " + std::string(why));
    };
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal from becoming the controlling one before the type check rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw fail(std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw fail("not a regular file");
    if (static_cast<std::size_t>(info.st_size) > largest) throw fail("too large");
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw fail(std::strerror(errno));
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        // It may have grown since the look at its size.
        if (text.size() > largest) throw fail("too large");
    }
    return text;
}

std::vector<SettingsLine> SettingsLines(std::string_view text) {
    std::vector<SettingsLine> lines;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back({++number, line});
    }
    return lines;
}

}  // namespace vmodem
