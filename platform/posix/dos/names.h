#pragma once
// What the DOS file, directory and environment services share: names looked
// up without regard to case, DOS wildcards, and the I/O error code. Used by
// the files of this folder only, which both machines link, so nothing here
// reaches the rest of the Linux machine.

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dos {

// DOS error codes the services report.
inline constexpr uint16_t FileNotFound = 2;
inline constexpr uint16_t PathNotFound = 3;
inline constexpr uint16_t TooManyOpenFiles = 4;
inline constexpr uint16_t AccessDenied = 5;
inline constexpr uint16_t NoMoreFiles = 18;
inline constexpr uint16_t FileAlreadyExists = 80;
inline constexpr uint16_t DiskReadError = 100;
inline constexpr uint16_t DiskWriteError = 101;
inline constexpr uint16_t FileNotOpen = 103;
inline constexpr uint16_t FileNotOpenForInput = 104;
inline constexpr uint16_t FileNotOpenForOutput = 105;
inline constexpr uint16_t InvalidNumericFormat = 106;

// The I/O error code that IoResult reports (and clears).
void SetIoError(uint16_t code);

// The DOS code for an errno of a failed call on path. ENOENT is "path not
// found" when a directory on the way is missing, else "file not found".
uint16_t ErrorFromErrno(int error, std::string_view path);

// The name as the file system holds it: the name as written when it exists,
// else, component by component, an entry of the directory that differs only
// in case. Components that match nothing stay as written, so the result is
// where a new file of that name goes.
std::string ResolveName(std::string_view name);

// Whether path names a directory (a link to one counts).
bool IsDirectory(const std::string& path);

// A directory open for listing, closed when it goes; null when it cannot be
// opened.
struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryListing = std::unique_ptr<DIR, DirectoryCloser>;
inline DirectoryListing OpenDirectory(const std::string& path) { return DirectoryListing(::opendir(path.c_str())); }

// Names compare as DOS compares them: letters a to z as A to Z.
char Upper(char ch);
bool SameIgnoringCase(std::string_view a, std::string_view b);

// DOS wildcard match without regard to case: '?' one character, '*' any run.
// A pattern ending in ".*" also matches the name without an extension, so
// "*.*" matches every name as it does on DOS.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Lexical: an absolute path with "." and ".." parts and doubled slashes
// removed; a relative name is taken from base.
std::string NormalisePath(std::string_view name, std::string_view base);

}  // namespace dos
