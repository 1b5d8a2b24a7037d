// DOS text files on POSIX files: CR LF line ends, Ctrl-Z as the end of the
// text, names looked up without regard to case, DOS error codes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include "platform/dos.h"
#include "platform/posix/dos/names.h"

namespace {

constexpr int CtrlZ = 0x1A;
constexpr int CR = '\r';
constexpr int LF = '\n';
// Append looks this far back for the Ctrl-Z that ends the old text.
constexpr long AppendScanBytes = 128;

uint16_t ioError = 0;

void Fail(uint16_t code) { ioError = code; }

void FailFromErrno(int error, const std::string& path) { Fail(dos::ErrorFromErrno(error, path)); }

// The stream of a file open for reading, else null with the error set.
std::FILE* ReadStream(TextFile& file) {
    if (!file.stream) {
        Fail(dos::FileNotOpen);
        return nullptr;
    }
    if (file.writing) {
        Fail(dos::FileNotOpenForInput);
        return nullptr;
    }
    return file.stream;
}

std::FILE* WriteStream(TextFile& file) {
    if (!file.stream) {
        Fail(dos::FileNotOpen);
        return nullptr;
    }
    if (!file.writing) {
        Fail(dos::FileNotOpenForOutput);
        return nullptr;
    }
    return file.stream;
}

// The next byte without taking it; EOF at the end of the data or of the text.
int PeekByte(std::FILE* stream) {
    const int ch = std::getc(stream);
    if (ch == EOF) {
        if (std::ferror(stream)) {
            Fail(dos::DiskReadError);
            std::clearerr(stream);
        }
        return EOF;
    }
    std::ungetc(ch, stream);
    return ch == CtrlZ ? EOF : ch;
}

// Takes the byte PeekByte has just shown.
void SkipByte(std::FILE* stream) { std::getc(stream); }

// A directory opens as a stream on Linux; DOS refuses it.
bool RefuseDirectory(std::FILE*& stream) {
    struct stat info {};
    if (::fstat(::fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(stream);
        stream = nullptr;
        Fail(dos::AccessDenied);
        return true;
    }
    return false;
}

void Open(TextFile& file, std::string_view name, const char* mode, bool writing) {
    CloseText(file);
    const std::string path = dos::ResolveName(name);
    std::FILE* stream = std::fopen(path.c_str(), mode);
    if (!stream) {
        FailFromErrno(errno, path);
        return;
    }
    if (RefuseDirectory(stream)) return;
    file.stream = stream;
    file.writing = writing;
}

// Cuts the old text at the first Ctrl-Z among its last bytes, so appended
// lines follow the text instead of hiding behind its end mark.
bool CutEndMark(std::FILE* stream) {
    if (std::fseek(stream, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(stream);
    if (size < 0) return false;
    const long from = size > AppendScanBytes ? size - AppendScanBytes : 0;
    if (std::fseek(stream, from, SEEK_SET) != 0) return false;
    std::array<unsigned char, AppendScanBytes> tail{};
    const std::size_t got = std::fread(tail.data(), 1, static_cast<std::size_t>(size - from), stream);
    for (std::size_t i = 0; i < got; ++i) {
        if (tail[i] != CtrlZ) continue;
        std::fflush(stream);
        if (::ftruncate(::fileno(stream), from + static_cast<long>(i)) != 0) return false;
        break;
    }
    return std::fseek(stream, 0, SEEK_END) == 0;
}

}  // namespace

uint16_t IoResult() {
    const uint16_t code = ioError;
    ioError = 0;
    return code;
}

void dos::SetIoError(uint16_t code) { ioError = code; }

void OpenTextRead(TextFile& file, std::string_view name) { Open(file, name, "rb", false); }

void OpenTextCreate(TextFile& file, std::string_view name) { Open(file, name, "wb", true); }

void OpenTextAppend(TextFile& file, std::string_view name) {
    Open(file, name, "r+b", true);
    if (!file.stream) return;
    if (!CutEndMark(file.stream)) {
        const int error = errno;
        std::fclose(file.stream);
        file.stream = nullptr;
        Fail(dos::ErrorFromErrno(error, std::string(name)));
        return;
    }
    // Each write lands at the end as it is then: a file that another program
    // cuts short meanwhile (a log rotated or cleared) goes on from its new
    // end instead of after a hole of zero bytes.
    const int fd = ::fileno(file.stream);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
}

void CloseText(TextFile& file) {
    if (!file.stream) return;
    const bool failed = std::fclose(file.stream) != 0;
    file.stream = nullptr;
    if (failed && file.writing) Fail(dos::DiskWriteError);
    file.writing = false;
}

void FlushText(TextFile& file) {
    std::FILE* stream = WriteStream(file);
    if (!stream) return;
    if (std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) Fail(dos::DiskWriteError);
}

bool TextIsOpen(const TextFile& file) { return file.stream != nullptr; }

void WriteText(TextFile& file, std::string_view text) {
    std::FILE* stream = WriteStream(file);
    if (!stream || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) Fail(dos::DiskWriteError);
}

void WriteTextChar(TextFile& file, char ch) { WriteText(file, std::string_view(&ch, 1)); }

void WriteTextLineEnd(TextFile& file) { WriteText(file, "\r\n"); }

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

    std::string token;
    while (ch != EOF && !separator(ch)) {
        SkipByte(stream);
        if (token.size() < 32) token += static_cast<char>(ch);  // longer is malformed anyway
        ch = PeekByte(stream);
    }
    std::string_view digits(token);
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    int32_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool malformed = digits.empty() || (plus && digits.front() == '-') || result.ec != std::errc() ||
                           result.ptr != digits.data() + digits.size();
    if (malformed) {
        Fail(dos::InvalidNumericFormat);
        return 0;
    }
    return value;
}

bool EndOfText(TextFile& file) {
    if (!file.stream) {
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
