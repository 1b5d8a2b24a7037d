// The DOS file, directory and environment services on real POSIX files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/posix/dos/names.h"
#include "tests/support/file_test_kit.h"
#include "tests/support/hostile_files_kit.h"

namespace fs = std::filesystem;

namespace {

// Checks the DOS-style file, directory and environment calls by running them on real files in a
// scratch directory. A test prepares files with Write or std::filesystem, makes the calls under
// test, then compares IoResult and the bytes that Read fetches without going through those calls.
// Write and Read take names relative to the current directory while Entries lists dir_, so both
// must be the same place. IoResult clears the code it returns, so the order of the checks matters.
// Expectations on letter case need a file system that tells "a" from "A".
class DosFiles : public posix::ScratchDirectoryTest {
protected:
    DosFiles() : ScratchDirectoryTest("korvex-dos-") {}

    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call opens it. Binary mode keeps CR, LF and Ctrl-Z as given, and an existing file
    // is emptied first.
    static void Write(const std::string& name, std::string_view bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    // A missing file also yields an empty string, so a comparison with "" does not show that the
    // file exists.
    static std::string Read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Directories are listed too, and the order is unspecified. The callers here expect one name
    // or none, so they need no sorting.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(DosFiles, WritesExactBytesWithCrLfLineEnds) {
    TextFile file;
    OpenTextCreate(file, "OUT.TXT");
    ASSERT_EQ(IoResult(), 0);
    WriteText(file, "Calls");
    WriteTextChar(file, ':');
    // The width pads on the left: 42 in a field of 5 becomes three blanks and two digits.
    WriteTextInt(file, 42, 5);
    WriteTextLineEnd(file);
    WriteTextInt(file, -7);
    WriteTextInt(file, 12345, 3);  // wider than asked: all digits
    // The explicit length 2 carries the zero byte along; a view built from the bare literal would
    // stop in front of it.
    WriteText(file, std::string_view("\xB3\x00", 2));
    CloseText(file);
    EXPECT_EQ(IoResult(), 0);
    // The array's own terminator stands for the zero byte written last, which is why the
    // comparison takes sizeof and not the string length.
    constexpr char expected[] = "Calls:   42\r\n-712345\xB3";
    EXPECT_EQ(Read("OUT.TXT"), std::string(expected, sizeof expected));  // the NUL too
}

TEST_F(DosFiles, ReadsLinesUpToCrAndSkipsOneLfAfterIt) {
    // Covers four endings in one file: a normal CR LF, a lone LF inside a line, an empty line, and
    // a last line with no line end at all.
    Write("IN.TXT", "first\r\nsec\nond\r\n\r\nlast");
    TextFile file;
    OpenTextRead(file, "IN.TXT");
    ASSERT_EQ(IoResult(), 0);
    BoundedString<80> line;
    ReadTextLine(file, line);
    EXPECT_EQ(line, "first");
    ReadTextLine(file, line);
    EXPECT_EQ(line, "sec\nond");  // a lone LF is an ordinary character
    ReadTextLine(file, line);
    EXPECT_EQ(line, "");
    // "last" is still unread here. The end is reported only once its final character has been
    // taken, although no CR LF follows it.
    EXPECT_FALSE(EndOfText(file));
    ReadTextLine(file, line);
    EXPECT_EQ(line, "last");
    EXPECT_TRUE(EndOfText(file));
    ReadTextLine(file, line);  // reading at the end gives nothing, and no error
    EXPECT_EQ(line, "");
    EXPECT_EQ(IoResult(), 0);
}

// ReadText stops when the string is full and keeps its place in the line: "abc", then "def".
// ReadTextLineEnd then drops the remaining "gh" with its CR LF, so the next read starts at "next".
TEST_F(DosFiles, OverlongLineKeepsItsFirstCharactersAndTheRestIsSkipped) {
    Write("IN.TXT", "abcdefgh\r\nnext\r\n");
    TextFile file;
    OpenTextRead(file, "IN.TXT");
    BoundedString<3> part;
    ReadText(file, part);
    EXPECT_EQ(part, "abc");
    ReadText(file, part);  // the rest stayed unread
    EXPECT_EQ(part, "def");
    ReadTextLineEnd(file);
    BoundedString<80> line;
    ReadTextLine(file, line);
    EXPECT_EQ(line, "next");
}

// The Ctrl-Z sits in the middle of the second line: "tw" is still delivered, but the "o" and the
// whole third line are out of reach. Reading on does not step over the mark, so the end is still
// reported afterwards.
TEST_F(DosFiles, CtrlZEndsTheText) {
    Write("IN.TXT", "one\r\ntw\x1Ao\r\nthree\r\n");
    TextFile file;
    OpenTextRead(file, "IN.TXT");
    BoundedString<80> line;
    ReadTextLine(file, line);
    EXPECT_EQ(line, "one");
    ReadTextLine(file, line);
    EXPECT_EQ(line, "tw");
    EXPECT_TRUE(EndOfText(file));
    ReadTextLine(file, line);
    EXPECT_EQ(line, "");
    EXPECT_TRUE(EndOfText(file));
}

// One number read from a file holding just these bytes. A failed conversion is expected to give
// value 0 together with error 106.
struct IntCase {
    const char* bytes;
    int32_t value;
    uint16_t error;
    const char* restOfLine;  // what a text read finds after the number
};

// DosFiles already derives from a test class, so the parameter comes in through WithParamInterface
// and not through TestWithParam, which would bring in a second test base.
class ReadInt : public DosFiles, public ::testing::WithParamInterface<IntCase> {};

// Blanks and line ends before the number are skipped, but the character that ends it stays unread:
// "17 rest" leaves " rest". A bad token is consumed whole, so "12a 3" gives error 106 and leaves "
// 3".
TEST_P(ReadInt, ReadsTokenAfterBlanksAndLineEnds) {
    const IntCase& c = GetParam();
    Write("N.TXT", c.bytes);
    TextFile file;
    OpenTextRead(file, "N.TXT");
    EXPECT_EQ(ReadTextInt(file), c.value);
    EXPECT_EQ(IoResult(), c.error);
    BoundedString<80> rest;
    ReadText(file, rest);
    EXPECT_EQ(rest, c.restOfLine);
}

// The upper limit is tested from both sides: 2147483647 is read, 2147483648 is error 106. A file
// with no token, empty or only blanks, gives 0 without an error. The literal with the 7 is split
// because an 8 directly after \x1A would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInt,
    ::testing::Values(IntCase{"42\r\n", 42, 0, ""}, IntCase{" \t\r\n\r\n  17 rest\r\n", 17, 0, " rest"},
                      IntCase{"-32768\r\n", -32768, 0, ""}, IntCase{"+5\r\n", 5, 0, ""},
                      IntCase{"2147483647 x", 2147483647, 0, " x"}, IntCase{"12a 3\r\n", 0, 106, " 3"},
                      IntCase{"x\r\n", 0, 106, ""}, IntCase{"-\r\n", 0, 106, ""}, IntCase{"+-5\r\n", 0, 106, ""},
                      IntCase{"2147483648\r\n", 0, 106, ""}, IntCase{"", 0, 0, ""}, IntCase{"  \r\n", 0, 0, ""},
                      IntCase{"7\x1A"
                              "8",
                              7, 0, ""},
                      // The whole token counts, however long: leading zeros are no harm,
                      // a bad character past the thirty-second is.
                      IntCase{"0000000000000000000000000000000000000005\r\n", 5, 0, ""},
                      IntCase{"00000000000000000000000000000012junk\r\n", 0, 106, ""}));

// The file is only 11 bytes long, so the mark at offset 6 lies in the last block. Opening cuts the
// file there, and the new text follows "line" directly; text added behind the mark would be
// invisible to a text read.
TEST_F(DosFiles, AppendCutsCtrlZInTheLastBlockAndEverythingAfterIt) {
    Write("LOG.TXT", std::string("line\r\n\x1A") + "junk");
    TextFile file;
    OpenTextAppend(file, "LOG.TXT");
    ASSERT_EQ(IoResult(), 0);
    WriteText(file, "more\r\n");
    CloseText(file);
    EXPECT_EQ(Read("LOG.TXT"), "line\r\nmore\r\n");
}

TEST_F(DosFiles, AppendKeepsCtrlZBeforeTheLastBlock) {
    // 201 bytes with the mark at offset 0, too far from the end to be in the block that is
    // searched. A search of the whole file would throw all the old text away.
    const std::string old = std::string("\x1A") + std::string(200, 'x');
    Write("LOG.TXT", old);
    TextFile file;
    OpenTextAppend(file, "LOG.TXT");
    WriteText(file, "y");
    CloseText(file);
    EXPECT_EQ(Read("LOG.TXT"), old + "y");
}

// The write position must follow the real end of the file, not a remembered offset. After the
// flush the file holds 20 + 8 = 28 bytes; once it is emptied, writing at offset 28 would leave a
// gap of zero bytes before "after".
TEST_F(DosFiles, AppendGoesOnAtTheEndOfAFileCutShortMeanwhile) {
    Write("LOG.TXT", "old line\r\nold line\r\n");
    TextFile file;
    OpenTextAppend(file, "LOG.TXT");
    WriteText(file, "before\r\n");
    // Without the flush, "before" might still be in the buffer when the file is emptied and would
    // then turn up in the result.
    FlushText(file);
    Write("LOG.TXT", "");  // rotated by another program
    WriteText(file, "after\r\n");
    CloseText(file);
    EXPECT_EQ(Read("LOG.TXT"), "after\r\n");
}

// Append does not create the file; a caller that wants one has to create it after seeing error 2.
TEST_F(DosFiles, AppendToMissingFileFailsWithFileNotFound) {
    TextFile file;
    OpenTextAppend(file, "NONE.LOG");
    EXPECT_EQ(IoResult(), 2);
    EXPECT_FALSE(TextIsOpen(file));
    EXPECT_FALSE(fs::exists("NONE.LOG"));
}

struct OpenErrorCase {
    const char* name;
    uint16_t error;
};

class OpenError : public DosFiles, public ::testing::WithParamInterface<OpenErrorCase> {};

// A missing file in an existing directory is 2, a missing directory on the way is 3, and a
// directory opened as a file is 5. The second IoResult shows that reading the code resets it.
TEST_P(OpenError, ReportsTheDosErrorAndIsClearedByReading) {
    fs::create_directory("SUB");
    TextFile file;
    OpenTextRead(file, GetParam().name);
    EXPECT_FALSE(TextIsOpen(file));
    EXPECT_EQ(IoResult(), GetParam().error);
    EXPECT_EQ(IoResult(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenError,
                         ::testing::Values(OpenErrorCase{"MISSING.CFG", 2}, OpenErrorCase{"SUB/MISSING.CFG", 2},
                                           OpenErrorCase{"NODIR/MISSING.CFG", 3}, OpenErrorCase{"SUB", 5}));

TEST_F(DosFiles, ClosedFileReportsFileNotOpen) {
    // A TextFile that has not been opened counts as closed; no other setup is needed to use it in
    // these calls.
    TextFile file;
    WriteText(file, "x");
    EXPECT_EQ(IoResult(), 103);
    BoundedString<10> text;
    ReadText(file, text);
    EXPECT_EQ(IoResult(), 103);
    CloseText(file);  // closing a closed file is no fault
    EXPECT_EQ(IoResult(), 0);
}

TEST_F(DosFiles, UnreadableFileIsAccessDenied) {
    // Permission bits do not stop root from reading, so under root the open would succeed and the
    // check would fail for no good reason.
    if (posix::RunningAsRoot()) GTEST_SKIP() << "root reads every file";
    Write("SECRET.TXT", "x");
    fs::permissions("SECRET.TXT", fs::perms::none);
    TextFile file;
    OpenTextRead(file, "SECRET.TXT");
    EXPECT_EQ(IoResult(), 5);
}

// The search without case applies to each part of the path: both the directory "Data" and the file
// in it are spelled differently on disk.
TEST_F(DosFiles, NameAbsentAsWrittenIsFoundInAnotherCase) {
    fs::create_directory("Data");
    Write("Data/Korvex.Cfg", "PORT 1\r\n");
    TextFile file;
    OpenTextRead(file, "DATA/KORVEX.CFG");
    ASSERT_EQ(IoResult(), 0);
    BoundedString<80> line;
    ReadTextLine(file, line);
    EXPECT_EQ(line, "PORT 1");
}

TEST_F(DosFiles, ExactNameWinsOverOneInAnotherCase) {
    Write("korvex.log", "lower");
    Write("KORVEX.LOG", "upper");
    TextFile file;
    OpenTextRead(file, "KORVEX.LOG");
    BoundedString<80> line;
    ReadText(file, line);
    EXPECT_EQ(line, "upper");
}

// The single entry proves that the name was looked up without case before creating; a plain create
// would leave two files here. The spelling on disk is kept.
TEST_F(DosFiles, CreateTruncatesTheFileOfAnotherCaseInsteadOfAddingOne) {
    Write("Korvex.Sts", "old contents");
    TextFile file;
    OpenTextCreate(file, "KORVEX.STS");
    WriteText(file, "new");
    CloseText(file);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Korvex.Sts"});
    EXPECT_EQ(Read("Korvex.Sts"), "new");
}

// The target is looked up without case too, so the replaced file's spelling "korvex.sts" survives
// and not the one passed in.
TEST_F(DosFiles, RenameReplacesTheTargetOfAnotherCase) {
    Write("KORVEX.$$$", "new");
    Write("korvex.sts", "old");
    RenameFile("KORVEX.$$$", "KORVEX.STS");
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(Entries(), std::vector<std::string>{"korvex.sts"});
    EXPECT_EQ(Read("korvex.sts"), "new");
}

// The exception to keeping the spelling on disk: here the match found for the target is the source
// itself. Using its old spelling would rename the file to its own name and change nothing.
TEST_F(DosFiles, RenameToAnotherCaseOfItselfChangesTheCase) {
    Write("bbsexe.bat", "x");
    RenameFile("bbsexe.bat", "BBSEXE.BAT");
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(Entries(), std::vector<std::string>{"BBSEXE.BAT"});
}

TEST_F(DosFiles, EraseRemovesTheFileOfAnotherCaseAndReportsAMissingOne) {
    Write("Bbsexe.Bat", "x");
    EraseFile("BBSEXE.BAT");
    EXPECT_EQ(IoResult(), 0);
    EXPECT_TRUE(Entries().empty());
    EraseFile("BBSEXE.BAT");
    EXPECT_EQ(IoResult(), 2);
}

// --- files that are not what they seem ------------------------------------

TEST_F(DosFiles, CreateReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    Write("target", "precious");
    // The link targets are absolute, so they point into the scratch directory whatever the current
    // directory is.
    fs::create_symlink(dir_ / "target", "KORVEX.$$$");
    // A dangling link needs its own case: an ordinary create follows it and makes the absent
    // target, which the check on "nowhere" at the end would reveal.
    fs::create_symlink(dir_ / "nowhere", "BBSEXE.$$$");
    for (const char* name : {"KORVEX.$$$", "BBSEXE.$$$"}) {
        TextFile file;
        OpenTextCreate(file, name);
        ASSERT_EQ(IoResult(), 0) << name;
        WriteText(file, "new");
        CloseText(file);
        EXPECT_EQ(IoResult(), 0);
        EXPECT_FALSE(fs::is_symlink(name)) << name;
        EXPECT_EQ(Read(name), "new");
    }
    EXPECT_EQ(Read("target"), "precious");
    EXPECT_FALSE(fs::exists("nowhere"));
}

// Two hard links share one file, so emptying it in place would also destroy "elsewhere". The name
// must get a new file instead.
TEST_F(DosFiles, CreateLeavesOtherNamesOfTheOldFileAsTheyWere) {
    Write("elsewhere", "precious");
    fs::create_hard_link("elsewhere", "KORVEX.$$$");
    TextFile file;
    OpenTextCreate(file, "KORVEX.$$$");
    WriteText(file, "new");
    CloseText(file);
    EXPECT_EQ(Read("KORVEX.$$$"), "new");
    EXPECT_EQ(Read("elsewhere"), "precious");
}

// The bits are tested through masks because the umask decides the exact mode. Whether group and
// others may read is left unchecked for the same reason.
TEST_F(DosFiles, CreatedFileIsReadableByAllAndWritableByItsOwnerOnly) {
    TextFile file;
    OpenTextCreate(file, "NEW.TXT");
    CloseText(file);
    const fs::perms perms = fs::status("NEW.TXT").permissions();
    EXPECT_EQ(perms & (fs::perms::owner_read | fs::perms::owner_write), fs::perms::owner_read | fs::perms::owner_write);
    // 0644 less the umask: never group or others writing, never executable.
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write | fs::perms::owner_exec |
                       fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
}

TEST_F(DosFiles, CreateOverADirectoryIsRefused) {
    fs::create_directory("KORVEX.$$$");
    TextFile file;
    OpenTextCreate(file, "KORVEX.$$$");
    EXPECT_EQ(IoResult(), 5);
    // The text is asked for after IoResult has cleared the code, so it must outlive that call.
    EXPECT_EQ(IoErrorText(), "Is a directory");
    EXPECT_FALSE(TextIsOpen(file));
    EXPECT_TRUE(fs::is_directory("KORVEX.$$$"));
}

// A regular file gives 80; links and the FIFO give 5 with a text that tells them apart. The
// dangling link is refused as well, although nothing exists behind it.
TEST_F(DosFiles, CreateNewRefusesAnythingThatHasTheName) {
    Write("target", "precious");
    Write("KORVEX.LOG", "old");
    fs::create_symlink(dir_ / "target", "LINKED.LOG");
    fs::create_symlink(dir_ / "nowhere", "DANGLING.LOG");
    ASSERT_TRUE(posix::MakeFifo("FIFO.LOG"));
    struct Case {
        const char* name;
        uint16_t error;
        const char* text;
    };
    for (const Case& c : {Case{"KORVEX.LOG", 80, "File exists"}, Case{"LINKED.LOG", 5, "Is a symbolic link"},
                          Case{"DANGLING.LOG", 5, "Is a symbolic link"}, Case{"FIFO.LOG", 5, "Not a regular file"}}) {
        TextFile file;
        OpenTextCreateNew(file, c.name);
        EXPECT_EQ(IoResult(), c.error) << c.name;
        EXPECT_EQ(IoErrorText(), c.text) << c.name;
        EXPECT_FALSE(TextIsOpen(file)) << c.name;
    }
    EXPECT_EQ(Read("target"), "precious");
    EXPECT_EQ(Read("KORVEX.LOG"), "old");
    EXPECT_FALSE(fs::exists("nowhere"));

    // The same call must still succeed on an unused name, so the refusals above are not simply a
    // call that always fails.
    TextFile file;
    OpenTextCreateNew(file, "FRESH.LOG");
    EXPECT_EQ(IoResult(), 0);
    WriteText(file, "x");
    CloseText(file);
    EXPECT_EQ(Read("FRESH.LOG"), "x");
}

// Appending changes a file in place, so a second hard link would see the new text under its other
// name. That is why a link count above one is refused here, whereas OpenTextCreate accepts such a
// name and replaces it.
TEST_F(DosFiles, AppendIsRefusedForALinkAHardLinkedFileAFifoAndADirectory) {
    Write("target", "precious\r\n");
    fs::create_symlink(dir_ / "target", "SYMLINK.LOG");
    fs::create_hard_link("target", "HARDLINK.LOG");
    ASSERT_TRUE(posix::MakeFifo("FIFO.LOG"));
    fs::create_directory("DIR.LOG");
    struct Case {
        const char* name;
        const char* text;
    };
    for (const Case& c : {Case{"SYMLINK.LOG", "Is a symbolic link"}, Case{"HARDLINK.LOG", "Has other hard links"},
                          Case{"FIFO.LOG", "Not a regular file"}, Case{"DIR.LOG", "Is a directory"}}) {
        TextFile file;
        OpenTextAppend(file, c.name);
        EXPECT_EQ(IoResult(), 5) << c.name;
        EXPECT_EQ(IoErrorText(), c.text) << c.name;
        EXPECT_FALSE(TextIsOpen(file)) << c.name;
        // Writing after a refused open must not reach the target. The error this leaves behind is
        // not read, yet the next pass expects 5, so each open has to report its own result.
        WriteText(file, "line\r\n");
        CloseText(file);
    }
    EXPECT_EQ(Read("target"), "precious\r\n");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// wrong open would hang the test instead of failing it.
TEST_F(DosFiles, ReadOfAFifoOrADeviceIsRefusedWithoutWaiting) {
    ASSERT_TRUE(posix::MakeFifo("KORVEX.STS"));
    for (const char* name : {"KORVEX.STS", "/dev/null"}) {
        TextFile file;
        OpenTextRead(file, name);
        EXPECT_EQ(IoResult(), 5) << name;
        EXPECT_EQ(IoErrorText(), "Not a regular file") << name;
        EXPECT_FALSE(TextIsOpen(file)) << name;
    }
}

// Covers the four ways of opening, since each could set the flag on its own. Without it a program
// started later would inherit the open files.
TEST_F(DosFiles, EveryDescriptorIsClosedOnExec) {
    Write("OLD.LOG", "x\r\n");
    TextFile read, created, createdNew, appended;
    OpenTextRead(read, "OLD.LOG");
    OpenTextCreate(created, "A.TXT");
    OpenTextCreateNew(createdNew, "B.TXT");
    OpenTextAppend(appended, "OLD.LOG");
    ASSERT_EQ(IoResult(), 0);
    for (TextFile* file : {&read, &created, &createdNew, &appended}) {
        // IoResult was read once for four opens, so each file is also checked by itself before its
        // handle is used.
        ASSERT_TRUE(TextIsOpen(*file));
        EXPECT_TRUE(posix::CloseOnExec(file->handle));
        CloseText(*file);
    }
}

TEST_F(DosFiles, LineFlushedFileHasEachLineInTheFileAsSoonAsItEnds) {
    Write("KORVEX.LOG", "old\r\n");
    TextFile file;
    // The flag is set before the open, as in the other tests that use it, so that opening can
    // already take it into account.
    file.flushEachLine = true;
    OpenTextAppend(file, "KORVEX.LOG");
    WriteText(file, "first ");
    WriteText(file, "line");
    // Read opens the file separately and sees only what has left the buffer, so the unfinished
    // line must still be waiting there.
    EXPECT_EQ(Read("KORVEX.LOG"), "old\r\n");  // no part of a line
    WriteTextLineEnd(file);
    EXPECT_EQ(Read("KORVEX.LOG"), "old\r\nfirst line\r\n");
    WriteText(file, "second");
    WriteTextLineEnd(file);
    EXPECT_EQ(Read("KORVEX.LOG"), "old\r\nfirst line\r\nsecond\r\n");
    CloseText(file);
    EXPECT_EQ(IoResult(), 0);
}

// A last line without an end gets CR LF before the new text, so the two do not run together. A
// bare LF counts as an end, an empty file gets no extra line, and "cut" first loses its Ctrl-Z and
// then counts as unfinished.
TEST_F(DosFiles, LineFlushedAppendStartsOnALineOfItsOwnAfterATornLastLine) {
    struct Case {
        std::string old;
        std::string after;
    };
    for (const Case& c : {Case{"12-22-26 0", "12-22-26 0\r\nnext\r\n"}, Case{"done\r\n", "done\r\nnext\r\n"},
                          Case{"unix\n", "unix\nnext\r\n"}, Case{"", "next\r\n"}, Case{"cut\x1A", "cut\r\nnext\r\n"}}) {
        Write("KORVEX.LOG", c.old);
        TextFile file;
        file.flushEachLine = true;
        OpenTextAppend(file, "KORVEX.LOG");
        ASSERT_EQ(IoResult(), 0);
        WriteText(file, "next");
        WriteTextLineEnd(file);
        CloseText(file);
        EXPECT_EQ(Read("KORVEX.LOG"), c.after) << c.old;
    }
    // Opened and closed without a line: the old text stays as it was.
    Write("KORVEX.LOG", "torn");
    TextFile file;
    file.flushEachLine = true;
    OpenTextAppend(file, "KORVEX.LOG");
    // The missing line end belongs to the first new line, not to the open, so closing without a
    // line adds nothing.
    CloseText(file);
    EXPECT_EQ(Read("KORVEX.LOG"), "torn");
}

// A line goes in whole or not at all. The limit is 10 + 10 = 20 bytes and the long line needs 51
// with its CR LF, so a plain write could leave a fragment of ten bytes behind.
TEST_F(DosFiles, LineThatDoesNotFitOnTheDiskLeavesTheFileAsItWas) {
    const std::string old = "old line\r\n";
    Write("KORVEX.LOG", old);
    TextFile file;
    file.flushEachLine = true;
    OpenTextAppend(file, "KORVEX.LOG");
    ASSERT_EQ(IoResult(), 0);
    // Room for part of the line only.
    ASSERT_TRUE(posix::LimitFileSize(static_cast<long>(old.size()) + 10));
    WriteText(file, "12-22-26 01:02:03 Incoming BBS Call! CONNECT 2400");
    WriteTextLineEnd(file);
    EXPECT_EQ(IoResult(), 101);
    EXPECT_EQ(IoErrorText(), "File too large");
    EXPECT_EQ(Read("KORVEX.LOG"), old);
    // The failed line must also be gone from the buffer, or it would come out before "short". The
    // new line takes 7 bytes and ends at 17, within the limit of 20.
    WriteText(file, "short");  // a later line that fits goes on as usual
    WriteTextLineEnd(file);
    EXPECT_EQ(IoResult(), 0);
    CloseText(file);
    EXPECT_EQ(Read("KORVEX.LOG"), old + "short\r\n");
}

TEST_F(DosFiles, BufferThatDoesNotFitFailsTheCloseAndLeavesNothingHalfWritten) {
    ASSERT_TRUE(posix::LimitFileSize(4));
    TextFile file;
    OpenTextCreate(file, "KORVEX.$$$");
    ASSERT_EQ(IoResult(), 0);
    // Ten bytes against a limit of four: the first four would fit, but "12" and its line end alone
    // would look like a complete, shorter file.
    WriteText(file, "12\r\n0\r\n0\r\n");
    FlushText(file);
    EXPECT_EQ(IoResult(), 101);
    // The close must not try the failed buffer again in part; the file is expected to be empty
    // afterwards.
    CloseText(file);
    EXPECT_EQ(Read("KORVEX.$$$"), "");
}

// The result is FindFirst's own return value, not IoResult: 0 for a match, 2 for a plain name not
// found, 18 for a pattern without a match, 3 for a missing directory.
struct FindCase {
    const char* name;
    uint16_t result;
};

class FindFirstCases : public DosFiles, public ::testing::WithParamInterface<FindCase> {
protected:
    void SetUp() override {
        // This override hides the inherited SetUp, so it has to be called by hand, and before the
        // first relative name is used.
        DosFiles::SetUp();
        Write("KORVEX.CFG", "x");
        Write("Readme", "x");
        Write("locked.txt", "x");
        // A file without write permission must still be found when only the archive attribute is
        // asked for.
        fs::permissions("locked.txt", fs::perms::owner_read | fs::perms::group_read);
        Write(".hidden", "x");
        fs::create_directory("Logs");
        fs::create_directory("Empty");
        Write("Logs/old.log", "x");
    }
};

TEST_P(FindFirstCases, FollowsTheArchiveAttributeRules) {
    EXPECT_EQ(FindFirst(GetParam().name, ArchiveAttribute), GetParam().result) << GetParam().name;
}

// Directories and dot files do not count as matches: "Logs" gives 2 and "LOG*" gives 18 although
// the directory exists. "README.*" finds "Readme", which has no extension, but "K?RVEX" does not
// find "KORVEX.CFG", because the extension is not covered by the pattern.
INSTANTIATE_TEST_SUITE_P(Cases, FindFirstCases,
                         ::testing::Values(FindCase{"KORVEX.CFG", 0}, FindCase{"korvex.cfg", 0},
                                           FindCase{"locked.txt", 0}, FindCase{"*.CFG", 0}, FindCase{"K?RVEX.*", 0},
                                           FindCase{"*.*", 0}, FindCase{"README.*", 0}, FindCase{"LOGS/*.LOG", 0},
                                           FindCase{"KORVEX.CF", 2}, FindCase{"K?RVEX", 18}, FindCase{"Logs", 2},
                                           FindCase{"LOG*", 18}, FindCase{".hidden", 2}, FindCase{"*hidden", 18},
                                           FindCase{"Empty/*.*", 18}, FindCase{"NODIR/*.*", 3}));

struct WildcardCase {
    const char* pattern;
    const char* name;
    bool matches;
};

// Matching works on two strings alone, so no scratch directory is needed.
class Wildcards : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(Wildcards, MatchLikeDosWithoutCase) {
    const WildcardCase& c = GetParam();
    EXPECT_EQ(dos::WildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

// A star must be able to give way: in "aXbYbZc" the pattern "a*b*c" fits with either b, while
// "aXcYb" fails because no c follows the b. A final ".*" also accepts a name without a dot, so
// "FOO.*" matches "foo", and a question mark takes exactly one character.
INSTANTIATE_TEST_SUITE_P(Cases, Wildcards,
                         ::testing::Values(WildcardCase{"*.*", "noext", true}, WildcardCase{"*.*", "a.b.c", true},
                                           WildcardCase{"*.log", "KORVEX.LOG", true},
                                           WildcardCase{"*.log", "KORVEX.LOGS", false},
                                           WildcardCase{"?.txt", "a.txt", true}, WildcardCase{"?.txt", "ab.txt", false},
                                           WildcardCase{"a*b*c", "aXbYbZc", true}, WildcardCase{"a*b*c", "aXbYc", true},
                                           WildcardCase{"a*b*c", "aXcYb", false}, WildcardCase{"FOO.*", "foo", true},
                                           WildcardCase{"FOO", "FOOD", false}, WildcardCase{"", "", true}));

// The second variable is set only after the first check, since from then on the exact name would
// hide the fallback. An absent name gives an empty string, the same as an empty value would.
TEST_F(DosFiles, GetEnvTriesTheExactNameFirstThenIgnoresCase) {
    posix::SetEnvironmentVariable("KorvexProbe", "mixed");
    EXPECT_EQ(GetEnv("KORVEXPROBE"), "mixed");
    posix::SetEnvironmentVariable("KORVEXPROBE", "upper");
    EXPECT_EQ(GetEnv("KORVEXPROBE"), "upper");
    EXPECT_EQ(GetEnv("KorvexProbe"), "mixed");
    EXPECT_EQ(GetEnv("KORVEX_ABSENT_NAME"), "");
}

TEST_F(DosFiles, FSearchTriesTheNameThenEachDirectoryForARegularFile) {
    fs::create_directories("a");
    fs::create_directories("b/TOOL");  // a directory of that name is passed over
    fs::create_directories("c");
    fs::create_directories("d");
    Write("c/TOOL", "x");
    Write("d/TOOL", "x");
    const std::string base = fs::current_path().string();
    // The list mixes both separators, ";" and ":", and one entry ends in a slash that must not be
    // doubled. "a" has no such name, "b" has only a directory, and "c" wins over "d" by coming
    // first.
    EXPECT_EQ(FSearch("TOOL", base + "/a;" + base + "/b:" + base + "/c/;" + base + "/d"), base + "/c/TOOL");
    EXPECT_EQ(FSearch("TOOL", ""), "");
    // Created this late because a file in the current directory wins over the whole list and would
    // have spoiled the checks above.
    Write("TOOL", "x");
    EXPECT_EQ(FSearch("tool", base + "/c"), "TOOL");  // the name itself first, as it is on disk
    EXPECT_EQ(FSearch("NOTHERE", base + "/c;" + base + "/d"), "");
}

// A dot is dropped, ".." takes back the part before it, double slashes become one, and ".." at the
// root stays at the root. The last part need not exist: "file.Txt" and "x" are kept as written,
// while "sub" takes the spelling of the directory on disk.
TEST_F(DosFiles, FExpandGivesTheFullPathWithDotsResolved) {
    const std::string base = fs::current_path().string();
    fs::create_directories("Sub/Deeper");
    EXPECT_EQ(FExpand("Sub/./Deeper/../file.Txt"), base + "/Sub/file.Txt");
    EXPECT_EQ(FExpand("sub/x"), base + "/Sub/x");  // an existing directory in its own case
    EXPECT_EQ(FExpand("/usr/../etc//hosts"), "/etc/hosts");
    EXPECT_EQ(FExpand("/../.."), "/");
    EXPECT_EQ(FExpand(""), base);
}

// GetDir reports the directory's spelling on disk, "Work", not the "WORK" passed in. A failed
// change gives 3 and leaves the current directory where it was.
TEST_F(DosFiles, ChDirChangesGetDirAndReportsAMissingDirectory) {
    const std::string base = fs::current_path().string();
    EXPECT_EQ(GetDir(0), base);
    fs::create_directory("Work");
    ChDir("WORK");
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(GetDir(0), base + "/Work");
    ChDir("NOWHERE");
    EXPECT_EQ(IoResult(), 3);
    EXPECT_EQ(GetDir(0), base + "/Work");
    ChDir(base);
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(GetDir(0), base);
}

}  // namespace
