// The pick list's scrolling and paging, heap-held lines, and the file
// viewer: line cutting, the line limit, "[ more ]" and unreadable files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "winlib/files.h"
#include "winlib/picklist.h"
#include "winlib/screen.h"
#include "winlib/strings.h"
#include "winlib/windows.h"

namespace {

// Runs PickList and ViewFile on an emulated machine with scripted keys and compares the answer,
// the visible rows and the free heap with what is expected. The pick list tests build heap-held
// lines with AddLine, open a window and queue keys before calling PickList; the teardown frees the
// lines according to the shared count. The viewer tests write a real file and call ViewFile, which
// opens and closes its own window. Since that window is gone on return, a key poll callback copies
// the screen while the viewer waits and then queues the keys that end it.
constexpr uint8_t Up = 72, Down = 80, Home = 71, End = 79, PgUp = 73, PgDn = 81;
constexpr uint8_t Attr = 0x1E, FrameAttr = 0x1F, Bar = 0x70;

void PushExt(const std::vector<uint8_t>& scans) {
    for (const uint8_t scan : scans) test::PushExtended(scan);
}
void PushEnter() { test::PushKey(13, 0x1C); }
void PushEsc() { test::PushKey(27, 0x01); }

// Copies the whole adapter memory, so comparing two copies finds a change anywhere in it, not just
// in the visible part.
std::vector<uint8_t> AllVideo() {
    const uint8_t* video = VideoMemory(VideoSegment);
    return {video, video + VideoMemorySize};
}

std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

class PickListTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
    }
    // Frees as many lines as count says, so a test that frees lines itself or sets count by hand
    // must put it back to 0 before it ends.
    void TearDown() override { FreeLines(count, lines); }

    void MakeLines(int n) {
        // AddLine raises count itself; "Line k" therefore sits at index k, and index 0 is not
        // used.
        for (int k = 1; k <= n; ++k) AddLine(count, lines, "Line " + std::to_string(k));
    }

    // Interior rows 4 to 13 (ten rows), lines from column 7.
    void OpenListWindow(int16_t height = 12) { OpenWindow(3, 5, height, 40, Attr, FrameAttr, 1); }

    // Reads 20 columns from the text column and trims the padding, so a row without a line becomes
    // an empty string.
    std::vector<std::string> Page() const {
        std::vector<std::string> rows;
        for (int row = 4; row <= 13; ++row) rows.push_back(Trimmed(test::RowText(row, 7, 20)));
        return rows;
    }

    // The interior row the last line was written on in the bar's colour.
    int BarRow() const {
        // Works after PickList has returned, because Enter leaves the chosen line's text in the
        // bar's colour. Screen row 4 counts as row 1, and 0 means that no row carries the bar.
        for (int row = 4; row <= 13; ++row)
            if (test::CellAt(row, 7).attr == Bar) return row - 3;
        return 0;
    }

    // The answer is the number of the chosen line counted from 1, or 0 for Esc and for an empty
    // list.
    int16_t Pick(uint16_t start) { return PickList(lines, static_cast<uint16_t>(count), start, Bar); }

    int16_t count = 0;
    LineTable lines{};
};

// Pads with empty strings to the ten interior rows, so the result can be compared with Page():
// Lines(46, 50) is five lines and five blanks.
std::vector<std::string> Lines(int first, int last) {
    std::vector<std::string> rows;
    for (int k = first; k <= last; ++k) rows.push_back("Line " + std::to_string(k));
    while (rows.size() < 10) rows.push_back("");
    return rows;
}

struct PagingCase {
    const char* name;
    uint16_t start;
    std::vector<uint8_t> keys;
    int16_t chosen;
    int barRow;
    int firstShown, lastShown;
};

class PagingTest : public PickListTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(PagingTest, FiftyLinesInTenRows) {
    const PagingCase& c = GetParam();
    MakeLines(50);
    OpenListWindow();
    PushExt(c.keys);
    // Enter goes in last, so it picks the line that the case's keys have led to.
    PushEnter();
    EXPECT_EQ(Pick(c.start), c.chosen);
    EXPECT_EQ(BarRow(), c.barRow);
    EXPECT_EQ(Page(), Lines(c.firstShown, c.lastShown));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PagingTest,
    ::testing::Values(PagingCase{"StartOnePageOne", 1, {}, 1, 1, 1, 10},
                      PagingCase{"DownOnTheLastRowScrollsUp", 1, std::vector<uint8_t>(10, Down), 11, 10, 2, 11},
                      PagingCase{"UpOnTheFirstRowScrollsDown", 5, {Up}, 4, 1, 4, 13},
                      PagingCase{"UpOnLineOneDoesNothing", 1, {Up}, 1, 1, 1, 10},
                      PagingCase{"PgDnFromRowOneGoesToTheLastRow", 1, {PgDn}, 10, 10, 1, 10},
                      PagingCase{"SecondPgDnShowsTheNextPage", 1, {PgDn, PgDn}, 20, 10, 11, 20},
                      PagingCase{"PgDnOnTheLastPageGoesToLineFifty", 41, {PgDn}, 50, 10, 41, 50},
                      PagingCase{"PgDnOnLineFiftyDoesNothing", 41, {PgDn, PgDn}, 50, 10, 41, 50},
                      PagingCase{"PgDnNearTheEndShowsAPartPage", 36, {PgDn, PgDn}, 50, 5, 46, 50},
                      PagingCase{"PgDnFromTheMiddleOfAShortPage", 46, {Down, PgDn}, 50, 5, 46, 50},
                      PagingCase{"EndShowsTheLastPage", 1, {End}, 50, 10, 41, 50},
                      PagingCase{"HomeShowsTheFirstPage", 30, {Home}, 1, 1, 1, 10},
                      PagingCase{"PgUpOnRowOneShowsThePageBefore", 5, {PgUp}, 1, 1, 1, 10},
                      PagingCase{"PgUpOnRowOneGoesBackAPage", 21, {PgUp}, 11, 1, 11, 20},
                      PagingCase{"PgUpBelowRowOneGoesToTheFirstRow", 11, {Down, Down, Down, PgUp}, 11, 1, 11, 20},
                      PagingCase{"StartZeroIsStartOne", 0, {}, 1, 1, 1, 10},
                      PagingCase{"StartBeyondTheCountIsStartOne", 51, {}, 1, 1, 1, 10},
                      PagingCase{"OtherKeysDoNothing", 3, {59, 75, 77}, 3, 1, 3, 12}),
    [](const ::testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.name); });

TEST_F(PickListTest, ShortListShowsEverythingAndTheBarOnTheStartLine) {
    MakeLines(5);
    OpenListWindow();
    PushEnter();
    EXPECT_EQ(Pick(3), 3);
    EXPECT_EQ(BarRow(), 3);
    EXPECT_EQ(Page(), Lines(1, 5));
}

TEST_F(PickListTest, ShortListPagingKeysOnlyMoveTheBar) {
    MakeLines(5);
    OpenListWindow();
    struct Case {
        uint8_t key;
        uint16_t start;
        int16_t chosen;
    };
    const std::vector<Case> cases = {{End, 1, 5}, {Home, 4, 1}, {PgDn, 2, 5}, {PgUp, 4, 1}, {Down, 5, 5}};
    for (const Case& c : cases) {
        PushExt({c.key});
        PushEnter();
        EXPECT_EQ(Pick(c.start), c.chosen) << int(c.key);
        EXPECT_EQ(BarRow(), c.chosen);
        EXPECT_EQ(Page(), Lines(1, 5));
    }
}

TEST_F(PickListTest, EscGivesZeroWhereverTheBarIs) {
    MakeLines(50);
    OpenListWindow();
    PushExt({PgDn, PgDn, Down});
    PushEsc();
    EXPECT_EQ(Pick(1), 0);
}

TEST_F(PickListTest, BarCoversTheInteriorRowWhileWaiting) {
    MakeLines(50);
    OpenListWindow();
    std::vector<uint8_t> attrs;
    // The bar has to be looked at while PickList waits, since the row is repainted after the key.
    // The test on attrs limits the work to the first poll; otherwise later polls would add more
    // columns and more Esc keys.
    test::OnKeyPoll([&](uint64_t) {
        if (!attrs.empty()) return;
        for (int col = 5; col <= 44; ++col) attrs.push_back(test::CellAt(4, col).attr);
        PushEsc();
    });
    Pick(1);
    // Columns 5 to 44 include the frame at both ends, so 38 of the 40 cells belong to the bar.
    std::vector<uint8_t> expected(40, Bar);
    expected.front() = FrameAttr;
    expected.back() = FrameAttr;
    EXPECT_EQ(attrs, expected);
    // After the key the row is back in the window's colour, but for the
    // line text written in the bar colour unless the key was Esc.
    EXPECT_EQ(test::CellAt(4, 7).attr, Attr);
}

TEST_F(PickListTest, EmptyListAnswersZeroAtOnce) {
    OpenListWindow();
    EXPECT_EQ(Pick(1), 0);  // no key is read: none is scripted
}

TEST_F(PickListTest, AddLineTakesExactlyTheTextAndItsLengthByte) {
    const int32_t before = MaxAvail();
    AddLine(count, lines, std::string(15, 'x'));  // 16 bytes
    EXPECT_EQ(count, 1);
    // A line is stored with its length in the first byte and the text after it, so 15 characters
    // need 16 bytes.
    EXPECT_EQ(lines[1][0], 15);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lines[1] + 1), 15), std::string(15, 'x'));
    EXPECT_EQ(MaxAvail(), before - 16);
    FreeLines(count, lines);
    // The line has just been freed; with count still 1 the teardown would free it again.
    count = 0;
    EXPECT_EQ(MaxAvail(), before);
}

TEST_F(PickListTest, AddLineBeyondTheTableIsNotKept) {
    // Pretends that the table is full without allocating anything. The count must return to 0
    // before the teardown, which would otherwise walk over entries that were never filled.
    count = MaxLines;
    AddLine(count, lines, "one too many");
    EXPECT_EQ(count, MaxLines);
    count = 0;
}

TEST_F(PickListTest, AddLineWithoutHeapEndsWithCodeTwoAtLocationTwo) {
    // 640 KiB less MaxAvail() is what is already in use, so this budget leaves 10 bytes, while the
    // line needs 20 characters and a length byte, 21 in all.
    test::SetHeapBudget(640 * 1024 - MaxAvail() + 10);
    try {
        AddLine(count, lines, std::string(20, 'y'));
        // Reached only if AddLine returns. Under test the end of the program arrives as a
        // ProcessEnded exception, which lets the test go on and look at the screen.
        ADD_FAILURE() << "the program did not end";
    } catch (const test::ProcessEnded& ended) {
        // The error number 2 is shown on row 24 and is not the exit code, which is 0.
        EXPECT_EQ(ended.code, 0);
    }
    EXPECT_EQ(test::RowText(24, 1, 33), "VANTA Error = 2 Loc. = 2 IDX = 0 ");
    count = 0;
}

// --- the file viewer -----------------------------------------------------------

class ViewFileTest : public ::testing::Test {
public:
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
    }

    // The log viewer's window on 80 x 25: rows 5 to 21, columns 8 to 71;
    // the screen is captured the first time the viewer waits for a key.
    int16_t View(const std::string& name, std::vector<uint8_t> scans = {}, bool esc = false) {
        // The callback stays installed after View returns, so it holds its own copies of scans and
        // esc. It queues the keys after taking the picture, which therefore shows the viewer
        // before the first key has any effect.
        test::OnKeyPoll([this, scans, esc](uint64_t) {
            if (captured) return;
            captured = true;
            for (int row = 1; row <= 25; ++row) screen.push_back(test::RowText(row));
            for (int row = 1; row <= 25; ++row) attrs.push_back(test::CellAt(row, 10).attr);
            // Row 21 is the bottom frame line, and column 36 is where "[ more ]" begins when it is
            // shown.
            moreAttr = test::CellAt(21, 36).attr;
            PushExt(scans);
            if (esc)
                PushEsc();
            else
                PushEnter();
        });
        return ViewFile(name, "[ ACTIVITY LOG ]", 1, 5, 8, 17, 64, 0x1E, 0x1F, 2, Bar);
    }

    // The lines shown on the interior rows, from column 10.
    std::vector<std::string> Shown() const {
        // Text starts at column 10 and may be 60 wide, up to column 69. The 61 columns taken
        // include one more, so a line cut too late would show up. Blank rows at the end are
        // dropped, blank rows between lines are kept.
        std::vector<std::string> rows;
        for (int row = 6; row <= 20; ++row)
            rows.push_back(Trimmed(screen[static_cast<std::size_t>(row - 1)].substr(9, 61)));
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }

    // Guards the callback: once set, further polls neither copy the screen nor queue keys. A test
    // that calls View a second time must clear it, or no key will come to end the viewer.
    bool captured = false;
    std::vector<std::string> screen;
    std::vector<uint8_t> attrs;
    uint8_t moreAttr = 0;
};

TEST_F(ViewFileTest, MissingFileShowsNothingAndAnswersZero) {
    const std::vector<uint8_t> before = AllVideo();
    EXPECT_EQ(View("KORVEX.LOG"), 0);
    EXPECT_FALSE(captured);
    EXPECT_EQ(AllVideo(), before);
}

TEST_F(ViewFileTest, ShowsTheFileInAFramedWindowWithItsTitleAndClosesIt) {
    test::WriteFile("KORVEX.LOG", "first line\r\nsecond line\r\n");
    const std::vector<uint8_t> before = AllVideo();
    const int32_t free = MaxAvail();
    EXPECT_EQ(View("KORVEX.LOG", {Down}), 2);
    ASSERT_TRUE(captured);
    // The frame line is 64 wide: a corner, one line character, the title of 16, 45 line characters
    // and a corner.
    EXPECT_EQ(screen[4].substr(7, 64), "\xC9\xCD[ ACTIVITY LOG ]" + std::string(45, '\xCD') + "\xBB");
    EXPECT_EQ(Shown(), (std::vector<std::string>{"first line", "second line"}));
    EXPECT_EQ(attrs[4], 0x1F);  // the title in the frame's colour
    EXPECT_EQ(attrs[5], Bar);
    EXPECT_EQ(attrs[6], 0x1E);
    // No more lines than rows: no "[ more ]".
    EXPECT_EQ(screen[20].find("[ more ]"), std::string::npos);
    // The window is closed again and both its saved background and the lines are given back: video
    // memory, free heap and window depth are as before.
    EXPECT_EQ(AllVideo(), before);
    EXPECT_EQ(MaxAvail(), free);
    EXPECT_EQ(WindowDepth, 0);
}

TEST_F(ViewFileTest, EmptyFileShowsOneBlankLine) {
    test::WriteFile("KORVEX.LOG", "");
    // An empty file still gives a list of one line, so Enter answers 1 instead of the 0 that
    // stands for a missing file. Down and End have nowhere to go.
    EXPECT_EQ(View("KORVEX.LOG", {Down, End}), 1);
    ASSERT_TRUE(captured);
    EXPECT_EQ(Shown(), std::vector<std::string>{});
}

TEST_F(ViewFileTest, EmptyLinesBecomeOneBlank) {
    test::WriteFile("KORVEX.LOG", "a\r\n\r\nb\r\n");
    EXPECT_EQ(View("KORVEX.LOG", {End}), 3);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(ViewFileTest, LongLinesAreCutToTheWindowWidthLessFour) {
    const std::string sixty(60, 'a'), sixtyOne(61, 'b'), long255(255, 'c');
    test::WriteFile("KORVEX.LOG", sixty + "\r\n" + sixtyOne + "\r\n" + long255 + "\r\n");
    EXPECT_EQ(View("KORVEX.LOG", {End}), 8);
    const std::vector<std::string> expected = {sixty,
                                               std::string(60, 'b'),
                                               "b",
                                               std::string(60, 'c'),
                                               std::string(60, 'c'),
                                               std::string(60, 'c'),
                                               std::string(60, 'c'),
                                               std::string(15, 'c')};
    EXPECT_EQ(Shown(), expected);
}

TEST_F(ViewFileTest, LinesBeyond255CharactersLoseTheirRest) {
    test::WriteFile("KORVEX.LOG", std::string(300, 'd') + "\r\nnext\r\n");
    EXPECT_EQ(View("KORVEX.LOG", {End}), 6);
    EXPECT_EQ(Shown().back(), "next");
    EXPECT_EQ(Shown()[4], std::string(15, 'd'));
}

TEST_F(ViewFileTest, LoneLineFeedIsACharacterAndCtrlZEndsTheText) {
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, the "af" of "after" would become part of \x1A.
    test::WriteFile("KORVEX.LOG",
                    "a\nb\r\nc\tx\r\n\x1A"
                    "after\r\n");
    EXPECT_EQ(View("KORVEX.LOG", {End}), 2);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"a\nb", "c\tx"}));
}

TEST_F(ViewFileTest, ThreeThousandLinesShowTheFirst1998AndMore) {
    std::string text;
    for (int k = 1; k <= 3000; ++k) text += "line " + std::to_string(k) + "\r\n";
    test::WriteFile("KORVEX.LOG", text);
    const int32_t free = MaxAvail();
    EXPECT_EQ(View("KORVEX.LOG", {End}), 1998);
    ASSERT_TRUE(captured);
    // Centred on the bottom frame line: 8 + 32 - 4.
    EXPECT_EQ(screen[20].substr(35, 8), "[ more ]");
    EXPECT_EQ(screen[20][34], '\xCD');
    EXPECT_EQ(MaxAvail(), free);
}

// The window has 15 interior rows, so 15 lines fit and keep a whole bottom frame, while the 16th
// brings up "[ more ]".
TEST_F(ViewFileTest, MoreIsShownOnlyWithMoreLinesThanInteriorRows) {
    for (const int lines : {15, 16}) {
        std::string text;
        for (int k = 1; k <= lines; ++k) text += "line " + std::to_string(k) + "\r\n";
        test::WriteFile("KORVEX.LOG", text);
        captured = false;
        screen.clear();
        attrs.clear();
        EXPECT_EQ(View("KORVEX.LOG"), 1);
        ASSERT_TRUE(captured);
        if (lines == 15) {
            EXPECT_EQ(screen[20].substr(7, 64), "\xC8" + std::string(62, '\xCD') + "\xBC");
        } else {
            EXPECT_EQ(screen[20].substr(35, 8), "[ more ]");
            EXPECT_EQ(moreAttr, 0x1F);
        }
    }
}

TEST_F(ViewFileTest, PiecesOfTheLastLineStopAtTheTableSize) {
    std::string text;
    for (int k = 1; k <= 1997; ++k) text += "x\r\n";
    // After 1997 short lines one more line is still read. Its pieces go in one at a time, and
    // those past MaxLines are not kept.
    text += std::string(255, 'z') + "\r\nnever\r\n";  // five pieces: 2002 lines
    test::WriteFile("KORVEX.LOG", text);
    EXPECT_EQ(View("KORVEX.LOG", {End}), MaxLines);
}

TEST_F(ViewFileTest, EscLeavesWithZero) {
    test::WriteFile("KORVEX.LOG", "one\r\ntwo\r\n");
    EXPECT_EQ(View("KORVEX.LOG", {Down}, true), 0);
}

TEST_F(ViewFileTest, OnlyTheFirstSeventyNineCharactersOfTheNameCount) {
    const std::string name(79, 'N');
    // The file has the 79-character name, and it is found although the name asked for is longer,
    // because the rest is cut off.
    test::WriteFile(name, "inside\r\n");
    EXPECT_EQ(View(name + ".EXTRA"), 1);
    EXPECT_EQ(Shown(), std::vector<std::string>{"inside"});
}

// A file that exists but cannot be read is treated as missing: no window,
// every line taken is given back.
void ExpectUnreadable(ViewFileTest& fixture, const std::string& name) {
    // Both values are taken before the call, so a line that was read and not freed shows up as
    // missing heap.
    const std::vector<uint8_t> before = AllVideo();
    const int32_t free = MaxAvail();
    EXPECT_EQ(fixture.View(name), 0);
    // Still false means that the viewer never waited for a key, so the 0 was not the answer to
    // one.
    EXPECT_FALSE(fixture.captured);
    EXPECT_EQ(AllVideo(), before);
    EXPECT_EQ(MaxAvail(), free);
    EXPECT_EQ(WindowDepth, 0);
}

TEST_F(ViewFileTest, FileThatCannotBeOpenedShowsNothing) {
    test::WriteFile("KORVEX.LOG", "secret\r\n");
    std::filesystem::permissions("KORVEX.LOG", std::filesystem::perms::none);
    // Some users, such as root, can read a file whatever its permissions; the case cannot be set
    // up for them and is skipped.
    if (std::ifstream("KORVEX.LOG").is_open()) GTEST_SKIP() << "permissions do not stop this user reading";
    ExpectUnreadable(*this, "KORVEX.LOG");
}

TEST_F(ViewFileTest, FileWhoseReadsFailShowsNothing) {
    // Reading a process's memory at offset 0 fails with an I/O error,
    // though the file opens.
    if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc";
    std::filesystem::create_symlink("/proc/self/mem", "KORVEX.LOG");
    // Makes sure the link counts as an existing file, so the 0 that follows comes from the failed
    // read and not from a missing name.
    ASSERT_TRUE(FileExists("KORVEX.LOG"));
    ExpectUnreadable(*this, "KORVEX.LOG");
}

}  // namespace
