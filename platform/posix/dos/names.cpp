/*
 * Maps names written in DOS style, where case does not matter, onto a file system that tells case
 * apart, and turns errno values into DOS codes. Name resolution tries the exact spelling first and
 * lists a directory only for a component that is not there as written. Wildcard matching folds
 * case through the same letter conversion as that lookup. Path normalising works on the text alone
 * and never asks the file system. No state is kept between calls, so each answer reflects the disk
 * at that moment.
 */
#include "platform/posix/dos/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace dos {

// Bytes outside a to z pass unchanged, so accented letters match only in the same case.
char Upper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself, so a dangling link still counts as an existing name.
    return ::lstat(path.c_str(), &info) == 0;
}

// The entry of directory that equals component but for case; when several
// do, the first in byte order, so the choice does not depend on the order
// the file system lists them in.
std::optional<std::string> FindIgnoringCase(const std::string& directory, std::string_view component) {
    // An empty directory is the start of a relative name, and opendir needs "." for it.
    const DirectoryListing dir = OpenDirectory(directory.empty() ? "." : directory);
    if (!dir) return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view entryName(entry->d_name);
        if (!SameIgnoringCase(entryName, component)) continue;
        if (!best || entryName < *best) best = std::string(entryName);
    }
    return best;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
    // Iterative match with one back-tracking point: linear enough for
    // file names, and no recursion on hostile patterns.
    std::size_t p = 0, n = 0;
    // The latest '*' and the place in name where the text after it is being tried.
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || Upper(pattern[p]) == Upper(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // Mismatch: the last '*' takes one more character and the rest is retried. For "*ab"
            // on "aab", 'b' fails against the second 'a', so starN becomes 1 and "ab" then matches
            // from there.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Name is used up; the match holds only if nothing but stars was left in the pattern.
    return p == pattern.size();
}

}  // namespace

uint16_t ErrorFromErrno(int error, std::string_view path) {
    switch (error) {
        case ENOENT: {
            const std::size_t slash = path.rfind('/');
            // With no slash, or only the leading one, the parent is the current directory or the
            // root, so just the last name can be missing.
            if (slash == std::string_view::npos || slash == 0) return FileNotFound;
            return IsDirectory(std::string(path.substr(0, slash))) ? FileNotFound : PathNotFound;
        }
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return PathNotFound;
        case EMFILE:
        case ENFILE: return TooManyOpenFiles;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return DiskWriteError;
        case EIO: return DiskReadError;
        default: return AccessDenied;
    }
}

// With only "data/log.txt" on disk, "DATA/LOG.TXT" gives "data/log.txt" and "DATA/New.txt" gives
// "data/New.txt".
std::string ResolveName(std::string_view name) {
    std::string asWritten(name);
    if (asWritten.empty() || Exists(asWritten)) return asWritten;

    std::string resolved;
    std::size_t start = 0;
    if (name.front() == '/') {
        resolved = "/";
        start = 1;
    }
    bool lookingUp = true;  // once a component is missing, the rest cannot be found
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view component = name.substr(start, end - start);
        // Doubled slashes yield empty components, which drop out here.
        if (!component.empty()) {
            if (!resolved.empty() && resolved.back() != '/') resolved += '/';
            const std::string candidate = resolved + std::string(component);
            // "." and ".." are taken as they stand, without a lookup.
            if (!lookingUp || component == "." || component == ".." || Exists(candidate)) {
                resolved = candidate;
            } else if (auto found = FindIgnoringCase(resolved, component)) {
                resolved += *found;
            } else {
                resolved = candidate;
                lookingUp = false;
            }
        }
        if (end == name.size()) break;
        start = end + 1;
    }
    // The loop loses a trailing slash, so it is put back.
    if (name.back() == '/' && resolved.back() != '/') resolved += '/';
    return resolved;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    if (GlobMatch(pattern, name)) return true;
    // "*.*" on "README" fails above for want of a dot; cut to "*", it matches.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" && name.find('.') == std::string_view::npos)
        return GlobMatch(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

std::string NormalisePath(std::string_view name, std::string_view base) {
    std::string full;
    if (!name.empty() && name.front() == '/') {
        full = std::string(name);
    } else {
        full = std::string(base);
        full += '/';
        full += name;
    }
    // The parts are views into full, which must stay unchanged until result is built.
    std::vector<std::string_view> parts;
    std::string_view rest(full);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        // Base "/a/b" with "../x" gives a, b, then drops b and adds x: "/a/x". Links are not
        // followed, so the result can differ from where the kernel would go.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();  // ".." of the root is the root
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    for (const std::string_view part : parts) {
        result += '/';
        result += part;
    }
    return result.empty() ? "/" : result;
}

}  // namespace dos
