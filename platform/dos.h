#pragma once
// DOS services of the emulated PC: text files, directory search, date and
// time, program execution, environment, directories, vectors swap.
// Files live in the current directory; a name that is absent as written is
// looked up without regard to case.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/bounded_string.h"

// A text file as DOS programs see one: CR LF line ends, Ctrl-Z ends the text.
// Every file is opened so that it cannot hold the program up (a FIFO or a
// device in its place is refused, not waited on) and so that programs run
// later do not inherit it; only regular files are read or written.
struct TextFile {
    int handle = -1;              // -1 when closed
    std::FILE* stream = nullptr;  // the reader over handle, when open for reading
    bool writing = false;
    // For a file of the program's own that a Linux tool may have rewritten:
    // a lone LF ends a line too.
    bool lineFeedEndsLines = false;
    // For a file others watch as it grows (a log): each line end writes the
    // line at once, as one piece that reaches the file whole or not at all.
    // Set before OpenTextAppend, it also starts the first line on a line of
    // its own when the old text ends inside one.
    bool flushEachLine = false;
    // Written, not yet in the file. A failed write drops it whole.
    std::string pending;
    // The old text of an appended file ends inside a line, so the next text
    // starts on a line of its own.
    bool startOnNewLine = false;
};

// Each sets the I/O error code on failure (0 = none).
void OpenTextRead(TextFile& file, std::string_view name);  // 3D00h
// 3Ch: a new file in place of whatever has the name: a link there is
// replaced, never followed, and other names of an old file keep its text.
void OpenTextCreate(TextFile& file, std::string_view name);
// 5Bh: a new file, refused (80) when anything has the name already.
void OpenTextCreateNew(TextFile& file, std::string_view name);
// 3D02h; a Ctrl-Z in the last 128 bytes is cut off. Refused for a link and
// for a file with other names, so that nothing is appended elsewhere.
void OpenTextAppend(TextFile& file, std::string_view name);
void CloseText(TextFile& file);  // no-op when closed
void FlushText(TextFile& file);  // what was written is on the disk
bool TextIsOpen(const TextFile& file);

void WriteText(TextFile& file, std::string_view text);
void WriteTextChar(TextFile& file, char ch);
void WriteTextLineEnd(TextFile& file);  // CR LF
// Decimal, right-aligned to width (0: no padding).
void WriteTextInt(TextFile& file, int32_t value, uint8_t width = 0);

// Characters up to capacity, stopping before CR; the rest stays unread.
String255 ReadTextUpTo(TextFile& file, std::size_t capacity);
template <std::size_t N>
void ReadText(TextFile& file, BoundedString<N>& into) {
    into = ReadTextUpTo(file, N);
}
// Skips past the next CR and one LF directly after it.
void ReadTextLineEnd(TextFile& file);
// Read then ReadTextLineEnd: a line, its first N characters kept.
template <std::size_t N>
void ReadTextLine(TextFile& file, BoundedString<N>& into) {
    ReadText(file, into);
    ReadTextLineEnd(file);
}
// An integer after blanks and line ends; a malformed number gives 0 and I/O
// error 106.
int32_t ReadTextInt(TextFile& file);
// At the end of the data or at a Ctrl-Z.
bool EndOfText(TextFile& file);

// The I/O error code of the last file operation; reading it clears it.
uint16_t IoResult();
// The system's words for the last failed file operation ("No space left on
// device"), for a message to the operator; kept until the next failure.
String255 IoErrorText();

// Rename (56h) replaces an existing target atomically; erase (41h).
// Both set the I/O error code on failure.
void RenameFile(std::string_view from, std::string_view to);
void EraseFile(std::string_view name);

// Find first (4Eh): 0 when an entry matching name (wildcards * and ?) and
// the attribute rules exists, else a DOS error code (2, 3 or 18).
constexpr uint8_t ArchiveAttribute = 0x20;
uint16_t FindFirst(std::string_view name, uint8_t attribute);

void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& weekday);
void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths);

// Program run (4B00h): path and command tail. DosError is the DOS error code
// of the run (0 = it ran); DosExitCode (4Dh) the child's code in the low byte.
extern uint16_t DosError;
void Exec(std::string_view path, std::string_view tail);
uint16_t DosExitCode();

// Exchanges the handlers saved at start-up with the present ones (not the
// clock tick), around programs run from the shell.
void SwapVectors();

String255 GetEnv(std::string_view name);
// The name itself, then prefixed by each directory of a ';' (or ':')
// separated list; the first that exists as a file; else empty.
String255 FSearch(std::string_view name, std::string_view directories);
// Full path, dot and dot-dot parts resolved.
String255 FExpand(std::string_view name);
String255 GetDir(uint8_t drive);    // drive 0 = current
void ChDir(std::string_view path);  // failure sets the I/O error code
