// DOS text files on POSIX files: CR LF line ends, Ctrl-Z as the end of the

#include "common/fd.h"
// text, names looked up without regard to case, DOS error codes.
//
// Every descriptor is close-on-exec and opened without waiting (a FIFO at a
// name must not hold the program up); only regular files are used. Files
// written are created new, never through a link. Writing goes through a
// buffer of our own, so that each piece handed to the system lands whole or
// is cut back: a full disk never leaves half a line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/posix/dos/names.h"

namespace {

constexpr int CtrlZ = 0x1A;
constexpr int CR = '\r';
constexpr int LF = '\n';
// Append looks this far back for the Ctrl-Z that ends the old text.
constexpr off_t AppendScanBytes = 128;
// Less the umask, as every program's new files.
constexpr mode_t NewFileMode = 0644;
// A buffer that is not flushed at each line goes out when it holds this much.
constexpr std::size_t WriteBufferBytes = 4096;

constexpr const char* NotRegularText = "Not a regular file";
constexpr const char* SymbolicLinkText = "Is a symbolic link";
constexpr const char* HardLinkedText = "Has other hard links";

uint16_t ioError = 0;
std::string ioErrorText;
// The system's words for the error, when it is one of the system's: looked
// up only when the text is asked for, since the lookup goes through the C
// library's message catalogue and most failures (a file not there yet) are
// never shown. -1: the text is ours.
int ioErrorNumber = -1;

void Fail(uint16_t code, std::string_view text) {
    ioError = code;
    ioErrorText = text;
    ioErrorNumber = -1;
}

void FailWithErrno(uint16_t code, int error) {
    ioError = code;
    ioErrorText.clear();
    ioErrorNumber = error;
}

void Fail(uint16_t code) {
    switch (code) {
        case dos::FileNotFound:
        case dos::PathNotFound: FailWithErrno(code, ENOENT); break;
        case dos::FileNotOpen: Fail(code, "File not open"); break;
        case dos::FileNotOpenForInput: Fail(code, "File not open for input"); break;
        case dos::FileNotOpenForOutput: Fail(code, "File not open for output"); break;
        case dos::InvalidNumericFormat: Fail(code, "Invalid numeric format"); break;
        case dos::DiskReadError:
        case dos::DiskWriteError: FailWithErrno(code, EIO); break;
        default: FailWithErrno(code, EACCES); break;
    }
}

void FailFromErrno(int error, const std::string& path) { FailWithErrno(dos::ErrorFromErrno(error, path), error); }

// Why an open refused what has the name: in words the operator can act on.
void FailForWhatIsThere(const std::string& path, int error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) return Fail(dos::AccessDenied, SymbolicLinkText);
        if (S_ISDIR(info.st_mode)) return FailFromErrno(EISDIR, path);
        if (!S_ISREG(info.st_mode)) return Fail(dos::AccessDenied, NotRegularText);
        if (error == EEXIST) return FailWithErrno(dos::FileAlreadyExists, EEXIST);
    }
    FailFromErrno(error, path);
}

// Opens path for what flags say without waiting on it, keeps it only when it
// is a regular file (and, with alone, has no other name), and gives back a
// blocking descriptor; -1 with the error set otherwise.
int OpenRegular(const std::string& path, int flags, bool alone) {
    common::Fd fd = common::Fd::Open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK, NewFileMode);
    if (fd.Get() < 0) {
        const int error = errno;
        if (error == ELOOP || error == EEXIST) {
            FailForWhatIsThere(path, error);
        } else {
            FailFromErrno(error, path);
        }
        return -1;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        FailFromErrno(errno, path);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        FailWithErrno(dos::AccessDenied, EISDIR);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        Fail(dos::AccessDenied, NotRegularText);
        return -1;
    }
    if (alone && info.st_nlink > 1) {
        Fail(dos::AccessDenied, HardLinkedText);
        return -1;
    }
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        FailFromErrno(errno, path);
        return -1;
    }
    return fd.Release();
}

// The stream of a file open for reading, else null with the error set.
std::FILE* ReadStream(TextFile& file) {
    if (file.handle < 0) {
        Fail(dos::FileNotOpen);
        return nullptr;
    }
    if (file.writing) {
        Fail(dos::FileNotOpenForInput);
        return nullptr;
    }
    return file.stream;
}

bool CheckWritable(TextFile& file) {
    if (file.handle < 0) {
        Fail(dos::FileNotOpen);
        return false;
    }
    if (!file.writing) {
        Fail(dos::FileNotOpenForOutput);
        return false;
    }
    return true;
}

// The next byte without taking it; EOF at the end of the data or of the text.
int PeekByte(std::FILE* stream) {
    const int ch = std::getc(stream);
    if (ch == EOF) {
        if (std::ferror(stream)) {
            FailWithErrno(dos::DiskReadError, errno);
            std::clearerr(stream);
        }
        return EOF;
    }
    std::ungetc(ch, stream);
    return ch == CtrlZ ? EOF : ch;
}

// Takes the byte PeekByte has just shown.
void SkipByte(std::FILE* stream) { std::getc(stream); }

void StartWriting(TextFile& file, int fd) {
    file.handle = fd;
    file.writing = true;
    file.pending.clear();
    file.startOnNewLine = false;
}

// Hands what is pending to the system as one piece. When only part of it
// fits (a full disk), the part is cut off again, so the file ends as before.
bool WritePending(TextFile& file) {
    if (file.pending.empty()) return true;
    std::string data = file.startOnNewLine ? "\r\n" + file.pending : file.pending;
    file.pending.clear();
    struct stat info {};
    if (::fstat(file.handle, &info) != 0) {
        FailWithErrno(dos::DiskWriteError, errno);
        return false;
    }
    const off_t sizeBefore = info.st_size;
    std::size_t done = 0;
    int error = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(file.handle, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    if (error == 0) {
        file.startOnNewLine = false;
        return true;
    }
    if (done > 0) {
        if (::ftruncate(file.handle, sizeBefore) == 0 && !(::fcntl(file.handle, F_GETFL) & O_APPEND)) {
            ::lseek(file.handle, sizeBefore, SEEK_SET);
        }
    }
    FailWithErrno(dos::DiskWriteError, error);
    return false;
}

// Cuts the old text at the first Ctrl-Z among its last bytes, so appended
// lines follow the text instead of hiding behind its end mark. For a file
// written line by line, notes whether the old text ends inside a line.
bool PrepareAppend(TextFile& file) {
    struct stat info {};
    if (::fstat(file.handle, &info) != 0) return false;
    off_t size = info.st_size;
    const off_t from = size > AppendScanBytes ? size - AppendScanBytes : 0;
    std::array<unsigned char, AppendScanBytes> tail{};
    const ssize_t got = ::pread(file.handle, tail.data(), static_cast<std::size_t>(size - from), from);
    if (got < 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
        if (tail[static_cast<std::size_t>(i)] != CtrlZ) continue;
        size = from + i;
        if (::ftruncate(file.handle, size) != 0) return false;
        break;
    }
    if (file.flushEachLine && size > 0) {
        unsigned char last = 0;
        if (::pread(file.handle, &last, 1, size - 1) != 1) return false;
        file.startOnNewLine = last != LF && last != CR;
    }
    return true;
}

}  // namespace

uint16_t IoResult() {
    const uint16_t code = ioError;
    ioError = 0;
    return code;
}

String255 IoErrorText() {
    return ioErrorNumber >= 0 ? String255(std::strerror(ioErrorNumber)) : String255(ioErrorText);
}

void dos::SetIoError(uint16_t code) { Fail(code); }

void OpenTextRead(TextFile& file, std::string_view name) {
    CloseText(file);
    const std::string path = dos::ResolveName(name);
    const int fd = OpenRegular(path, O_RDONLY, false);
    if (fd < 0) return;
    std::FILE* stream = ::fdopen(fd, "rb");
    if (!stream) {
        FailFromErrno(errno, path);
        ::close(fd);
        return;
    }
    file.handle = fd;
    file.stream = stream;
    file.writing = false;
}

void OpenTextCreate(TextFile& file, std::string_view name) {
    CloseText(file);
    const std::string path = dos::ResolveName(name);
    // Whatever has the name goes, so the file made is new: a planted link
    // cannot point the text elsewhere. What cannot go (a directory) makes
    // the create below fail.
    ::unlink(path.c_str());
    const int fd = OpenRegular(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, false);
    if (fd >= 0) StartWriting(file, fd);
}

void OpenTextCreateNew(TextFile& file, std::string_view name) {
    CloseText(file);
    const int fd = OpenRegular(dos::ResolveName(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, false);
    if (fd >= 0) StartWriting(file, fd);
}

void OpenTextAppend(TextFile& file, std::string_view name) {
    CloseText(file);
    const std::string path = dos::ResolveName(name);
    // Each write lands at the end as it is then: a file that another program
    // cuts short meanwhile (a log rotated or cleared) goes on from its new
    // end instead of after a hole of zero bytes.
    const int fd = OpenRegular(path, O_RDWR | O_APPEND | O_NOFOLLOW, true);
    if (fd < 0) return;
    StartWriting(file, fd);
    if (!PrepareAppend(file)) {
        const int error = errno;
        CloseText(file);
        FailFromErrno(error, path);
    }
}

void CloseText(TextFile& file) {
    if (file.handle < 0) return;
    if (file.writing) {
        const bool written = WritePending(file);
        if (::close(file.handle) != 0 && written) FailWithErrno(dos::DiskWriteError, errno);
    } else if (file.stream) {
        std::fclose(file.stream);
    } else {
        ::close(file.handle);
    }
    file.handle = -1;
    file.stream = nullptr;
    file.writing = false;
    file.pending.clear();
    file.startOnNewLine = false;
}

void FlushText(TextFile& file) {
    if (!CheckWritable(file)) return;
    if (!WritePending(file)) return;
    if (::fsync(file.handle) != 0) FailWithErrno(dos::DiskWriteError, errno);
}

bool TextIsOpen(const TextFile& file) { return file.handle >= 0; }

void WriteText(TextFile& file, std::string_view text) {
    if (!CheckWritable(file) || text.empty()) return;
    file.pending.append(text);
    if (!file.flushEachLine && file.pending.size() >= WriteBufferBytes) WritePending(file);
}

void WriteTextChar(TextFile& file, char ch) { WriteText(file, std::string_view(&ch, 1)); }

void WriteTextLineEnd(TextFile& file) {
    WriteText(file, "\r\n");
    if (file.flushEachLine && file.handle >= 0 && file.writing) WritePending(file);
}

void WriteTextInt(TextFile& file, int32_t value, uint8_t width) {
    std::array<char, 16> digits{};
    const auto result = std::to_chars(digits.begin(), digits.end(), value);
    const std::size_t length = static_cast<std::size_t>(result.ptr - digits.begin());
    std::string text;
    if (width > length) text.assign(width - length, ' ');
    text.append(digits.data(), length);
    WriteText(file, text);
}

String255 ReadTextUpTo(TextFile& file, std::size_t capacity) {
    String255 text;
    std::FILE* stream = ReadStream(file);
    if (!stream) return text;
    if (capacity > String255::Capacity) capacity = String255::Capacity;
    while (text.Length() < capacity) {
        const int ch = PeekByte(stream);
        if (ch == EOF || ch == CR || (ch == LF && file.lineFeedEndsLines)) break;
        SkipByte(stream);
        text.Append(static_cast<char>(ch));
    }
    return text;
}

void ReadTextLineEnd(TextFile& file) {
    std::FILE* stream = ReadStream(file);
    if (!stream) return;
    for (;;) {
        const int ch = PeekByte(stream);
        if (ch == EOF) return;
        SkipByte(stream);
        if (ch == LF && file.lineFeedEndsLines) return;
        if (ch == CR) break;
    }
    if (PeekByte(stream) == LF) SkipByte(stream);
}

int32_t ReadTextInt(TextFile& file) {
    std::FILE* stream = ReadStream(file);
    if (!stream) return 0;
    const auto separator = [](int ch) { return ch == ' ' || ch == '\t' || ch == CR || ch == LF; };
    int ch = PeekByte(stream);
    while (ch != EOF && separator(ch)) {
        SkipByte(stream);
        ch = PeekByte(stream);
    }
    // At the end of the text there is no number, and no error either.
    if (ch == EOF) return 0;

    // The whole token is judged (leading zeros are allowed, so its length
    // alone says nothing); one too long for any line is malformed.
    constexpr std::size_t LongestToken = 4096;
    std::string token;
    bool overlong = false;
    while (ch != EOF && !separator(ch)) {
        SkipByte(stream);
        if (token.size() < LongestToken)
            token += static_cast<char>(ch);
        else
            overlong = true;
        ch = PeekByte(stream);
    }
    std::string_view digits(token);
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    int32_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool malformed = overlong || digits.empty() || (plus && digits.front() == '-') || result.ec != std::errc() ||
                           result.ptr != digits.data() + digits.size();
    if (malformed) {
        Fail(dos::InvalidNumericFormat);
        return 0;
    }
    return value;
}

bool EndOfText(TextFile& file) {
    if (file.handle < 0) {
        Fail(dos::FileNotOpen);
        return true;
    }
    if (file.writing) return true;
    return PeekByte(file.stream) == EOF;
}

void RenameFile(std::string_view from, std::string_view to) {
    const std::string source = dos::ResolveName(from);
    std::string target = dos::ResolveName(to);
    // A change of case only: the target "found" is the source itself.
    if (target == source) target = std::string(to);
    if (std::rename(source.c_str(), target.c_str()) != 0) FailFromErrno(errno, source);
}

void EraseFile(std::string_view name) {
    const std::string path = dos::ResolveName(name);
    if (::unlink(path.c_str()) != 0) FailFromErrno(errno, path);
}
