/*
 * Builds the text file that tells the BBS who is calling, and puts it in place or removes it.
 * CallerFileText writes one KEY=value line per fact, passing each value through SafeCallerValue,
 * and WriteCallerFile swaps the finished text in under the final name. Failures to write are
 * logged and returned as false, leaving any earlier file as it was.
 */
#include "tools/vmodem/callerfile/caller_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "common/fd.h"
#include "tools/vmodem/log/call_log.h"

namespace vmodem {

namespace {

bool Safe(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
           ch == '-' || ch == '+' || ch == '@' || ch == ':';
}

int Within(int value, int fallback) {
    // Zero and negative sizes count as unknown. A caller with 0 rows and 1200 columns gets 25 by
    // 999.
    if (value <= 0) return fallback;
    return std::min(value, 999);
}

}  // namespace

std::string SafeCallerValue(std::string_view value) {
    std::string safe;
    // Each byte outside the set becomes one underscore, so "a b=c" turns into "a_b_c" and a
    // two-byte UTF-8 letter into two. No value can thus bring in a line end and forge a further
    // key.
    for (const char ch : value.substr(0, MaxCallerValue)) safe += Safe(ch) ? ch : '_';
    return safe;
}

WindowSize LineWindow(WindowSize caller) { return {Within(caller.rows, 25), Within(caller.columns, 80)}; }

std::string CallerFileText(const CallerFacts& facts) {
    const CallerInfo& caller = facts.caller;
    const WindowSize window = LineWindow(caller.window);
    std::string text;
    auto line = [&](std::string_view key, std::string_view value) {
        text.append(key);
        text += '=';
        text += SafeCallerValue(value);
        text += '\n';
    };
    line("PROTOCOL", caller.protocol);
    line("ADDRESS", caller.address);
    line("PORT", std::to_string(caller.port));
    line("CALLED_PORT", std::to_string(caller.calledPort));
    line("USER", caller.user);
    line("TERMINAL", caller.terminal);
    line("ROWS", std::to_string(window.rows));
    line("COLUMNS", std::to_string(window.columns));
    line("SPEED", std::to_string(facts.speed));
    line("START", facts.start);
    line("ID", caller.id);
    return text;
}

std::string CallerFilePath(const std::string& link) { return link + ".caller"; }

bool WriteCallerFile(const std::string& path, std::string_view text) {
    // A fresh temporary name beside it (never an existing file, never
    // through a link), then rename: the BBS reads the old file or the new
    // one, never half of one.
    std::random_device random;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string temporary = path + ".vmodem-" + std::to_string(random());
        common::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            // Only a name already taken is worth another try with a new number; other errors would
            // just repeat.
            if (errno == EEXIST) continue;
            Log("cannot write " + path + ": " + std::strerror(errno));
            return false;
        }
        std::string_view left = text;
        while (!left.empty()) {
            // A write may take only part of the text, so the loop goes on with what is left.
            const ssize_t written = ::write(fd.Get(), left.data(), left.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // unlink may change errno, so the cause is saved for the log first.
                const int failed = errno;
                ::unlink(temporary.c_str());
                Log("cannot write " + path + ": " + std::strerror(failed));
                return false;
            }
            left.remove_prefix(static_cast<std::size_t>(written));
        }
        // Closed before the rename. The temporary name shares the directory, and so normally the
        // file system, which rename needs.
        fd.Reset();
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int failed = errno;
            ::unlink(temporary.c_str());
            Log("cannot write " + path + ": " + std::strerror(failed));
            return false;
        }
        return true;
    }
    Log("cannot write " + path + ": no free temporary name");
    return false;
}

// The result is ignored, so a file that is already gone is no error.
void RemoveCallerFile(const std::string& path) { ::unlink(path.c_str()); }

std::string LocalIsoTime() {
    // strftime's %z has no colon; ISO 8601's extended form wants one.
    std::string stamp = LocalStamp("%Y-%m-%dT%H:%M:%S%z");
    // For "+0100" the sign stands fifth from the end and the colon goes in before the last two
    // digits, giving "+01:00". Without a zone that place holds a digit of the minutes, and the
    // stamp stays as it is.
    if (stamp.size() >= 5 && (stamp[stamp.size() - 5] == '+' || stamp[stamp.size() - 5] == '-')) {
        stamp.insert(stamp.size() - 2, ":");
    }
    return stamp;
}

}  // namespace vmodem
