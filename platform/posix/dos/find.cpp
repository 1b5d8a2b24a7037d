// Find first and path search over POSIX directories.

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/dos.h"
#include "platform/posix/dos/names.h"

namespace {

constexpr uint8_t HiddenAttribute = 0x02;
constexpr uint8_t DirectoryAttribute = 0x10;

// stat follows links, so a link to an ordinary file counts, while a dangling link, a directory, a
// device or a pipe does not.
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool HasWildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// An entry of directory the attribute admits: ordinary files always (read-only
// ones too), hidden ones (a leading dot) and directories only when asked for.
bool Admitted(const std::string& directory, std::string_view entry, uint8_t attribute) {
    if (entry == "." || entry == "..") return false;
    if (entry.front() == '.' && !(attribute & HiddenAttribute)) return false;
    std::string path = directory;
    // The root already ends in a slash and gets no second one.
    if (path.back() != '/') path += '/';
    path += entry;
    if (IsRegularFile(path)) return true;
    return (attribute & DirectoryAttribute) && dos::IsDirectory(path);
}

}  // namespace

uint16_t FindFirst(std::string_view name, uint8_t attribute) {
    const std::size_t slash = name.rfind('/');
    const std::string_view pattern = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string directory = ".";
    // For "/X" the text before the slash is empty, so the root has to be set by hand.
    if (slash == 0)
        directory = "/";
    else if (slash != std::string_view::npos)
        directory = dos::ResolveName(name.substr(0, slash));
    const uint16_t notFound = HasWildcard(pattern) ? dos::NoMoreFiles : dos::FileNotFound;
    if (pattern.empty()) return dos::FileNotFound;

    const dos::DirectoryListing dir = dos::OpenDirectory(directory);
    if (!dir) return dos::PathNotFound;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view entryName(entry->d_name);
        if (dos::WildcardMatch(pattern, entryName) && Admitted(directory, entryName, attribute)) return 0;
    }
    return notFound;
}

// The name as given comes first, then the listed directories in order; an absolute name is not
// tried under them. An empty result means not found.
String255 FSearch(std::string_view name, std::string_view directories) {
    if (name.empty()) return {};
    const std::string itself = dos::ResolveName(name);
    if (IsRegularFile(itself)) return String255(itself);
    if (name.front() == '/') return {};

    std::size_t start = 0;
    // With "a;b" start goes 0, 2, 4, and 4 is past the size of 3, which ends the loop.
    while (start <= directories.size()) {
        std::size_t end = directories.find_first_of(";:", start);
        if (end == std::string_view::npos) end = directories.size();
        std::string directory(directories.substr(start, end - start));
        // An empty part, as between doubled separators, is skipped and does not stand for the
        // current directory.
        if (!directory.empty()) {
            if (directory.back() != '/') directory += '/';
            const std::string candidate = dos::ResolveName(directory + std::string(name));
            if (IsRegularFile(candidate)) return String255(candidate);
        }
        start = end + 1;
    }
    return {};
}
