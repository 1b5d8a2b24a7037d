// The pick menu: start item, movement over disabled items, hot keys, side
// exits, the result of each way out, and how items and bars are drawn.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/console.h"
#include "tests/support/test_machine.h"
#include "winlib/menu.h"
#include "winlib/screen.h"
#include "winlib/windows.h"

namespace {

// Drives RunMenu with scripted input on an emulated text screen and checks both the answer and the
// colours left behind. A fixture boots the machine, opens a window and fills a MenuRecord; a test
// then alters the record, queues its keys and runs the menu. Results come back through the
// record's Choice and LastChoice and through the globals MenuActive and MenuExitDirection, while
// the drawing is read back cell by cell. Input has to be in place before RunMenu is called, or be
// supplied from a key poll callback, because the call waits for something that ends the menu. The
// record outlives a run, so a second run in the same test starts from what the first one left.
constexpr uint8_t Up = 72, Down = 80, Home = 71, End = 79, Left = 75, Right = 77, PgUp = 73, PgDn = 81;
constexpr uint8_t WindowAttr = 0x1E, BarAttr = 0x20, HotAttr = 0x14, OffAttr = 0x18;

// One scripted key: an extended scan code or a character.
struct Key {
    uint8_t ch, scan;
};
Key Ext(uint8_t scan) { return {0, scan}; }
Key Ch(char ch) { return {static_cast<uint8_t>(ch), 0}; }
const Key EnterKey{13, 0x1C};
const Key EscKey{27, 0x01};

void Push(const std::vector<Key>& keys) {
    for (const Key& key : keys) test::PushKey(key.ch, key.scan);
}

class MenuTest : public ::testing::Test {
protected:
    // The order matters: the library is set up on a booted machine, and the menu draws into the
    // window opened here. Item n lands on row 5 + n, so items 1 to 4 fill interior rows 6 to 9.
    void SetUp() override {
        test::Boot();
        InitWindowLibrary();
        // Interior rows 6 to 9, columns 21 to 40; the frame at column 20.
        OpenWindow(5, 20, 6, 22, WindowAttr, 0x1F, 1);
        // Items count from 1, and the character at position n of Enabled belongs to item n: with
        // "1011" it is Bravo that is disabled.
        menu.Items[1] = "Alpha";
        menu.Items[2] = "Bravo";
        menu.Items[3] = "Charlie";
        menu.Items[4] = "Delta";
        menu.Enabled = "1111";
        menu.ItemCount = 4;
        menu.BarAttr = BarAttr;
        menu.HotKeyAttr = HotAttr;
        menu.DisabledAttr = OffAttr;
        menu.BarStyle = 1;
        menu.HotKeys = true;
    }

    // The whole script is queued first, so it must hold a key that ends the menu unless the menu
    // has no item to start on. Choice and LastChoice are not reset between calls.
    void Run(const std::vector<Key>& keys) {
        Push(keys);
        RunMenu(menu);
    }

    MenuRecord menu;
};

struct RunCase {
    const char* name;
    const char* flags;
    int16_t choice, lastChoice;
    std::vector<Key> keys;
    int16_t expectedChoice, expectedLast;
    bool expectedActive;
};

class MenuRunTest : public MenuTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(MenuRunTest, EndsWithTheExpectedResult) {
    const RunCase& c = GetParam();
    // With hot keys off, Enter, Esc or a failed start search decides the result, and the 'q' in
    // one case stays a plain ignored key.
    menu.HotKeys = false;
    menu.Enabled = c.flags;
    menu.Choice = c.choice;
    menu.LastChoice = c.lastChoice;
    Run(c.keys);
    EXPECT_EQ(menu.Choice, c.expectedChoice);
    EXPECT_EQ(menu.LastChoice, c.expectedLast);
    EXPECT_EQ(MenuActive, c.expectedActive);
}

// With flags "1011" three Downs go from 1 to 3, 4 and back to 1. A nonzero Choice wins over
// LastChoice as the start, and 0 in both means item 1. The search for a start runs upwards in
// number and does not wrap: from 3 with "1100" it passes 3 and 4 and gives up, although item 1 is
// enabled, and then LastChoice is cleared from 1 to 0 as well. Enter and Esc both leave LastChoice
// as it was.
INSTANTIATE_TEST_SUITE_P(
    Movement, MenuRunTest,
    ::testing::Values(
        RunCase{"StartsOnItemOne", "1011", 0, 0, {EnterKey}, 1, 0, true},
        RunCase{"DownSkipsADisabledItem", "1011", 0, 0, {Ext(Down), EnterKey}, 3, 0, true},
        RunCase{"DownFromTheLastWraps", "1011", 0, 0, {Ext(Down), Ext(Down), Ext(Down), EnterKey}, 1, 0, true},
        RunCase{"UpFromTheFirstWraps", "1011", 0, 0, {Ext(Up), EnterKey}, 4, 0, true},
        RunCase{"UpSkipsADisabledItem", "1011", 3, 0, {Ext(Up), EnterKey}, 1, 0, true},
        RunCase{"StartSearchRunsUpwards", "0110", 0, 0, {EnterKey}, 2, 0, true},
        RunCase{"HomeStopsOnTheFirstEnabled", "0110", 0, 0, {Ext(Home), EnterKey}, 2, 0, true},
        RunCase{"EndStopsOnTheLastEnabled", "0110", 0, 0, {Ext(End), EnterKey}, 3, 0, true},
        RunCase{"StartsOnLastChoice", "1111", 0, 3, {EnterKey}, 3, 3, true},
        RunCase{"StartsOnChoice", "1111", 4, 2, {EnterKey}, 4, 2, true},
        RunCase{"EnterAfterDownKeepsLastChoice", "1111", 0, 0, {Ext(Down), EnterKey}, 2, 0, true},
        RunCase{"OtherKeysChangeNothing",
                "1111",
                0,
                0,
                {Ext(Left), Ext(Right), Ext(PgUp), Ext(PgDn), Ch('q'), EnterKey},
                1,
                0,
                true},
        RunCase{"EscGivesNothing", "1111", 0, 2, {Ext(Down), EscKey}, 0, 2, false},
        RunCase{"NoEnabledItemFromTheStartOn", "1100", 3, 1, {}, 0, 0, false},
        RunCase{"FlagOtherThanOneIsNoStart", "x111", 0, 0, {EnterKey}, 2, 0, true}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST_F(MenuTest, RunningTheRecordAgainStartsWhereEnterLeftIt) {
    Run({Ext(Down), EnterKey});
    EXPECT_EQ(menu.Choice, 2);
    // Choice is still 2 from the first run and is taken as the start, so Enter alone gives 2
    // again.
    Run({EnterKey});
    EXPECT_EQ(menu.Choice, 2);
}

// No Enter is queued: the letter itself ends the menu. Unlike Enter, a hot key stores the item in
// LastChoice as well as in Choice.
TEST_F(MenuTest, HotKeyInEitherCaseChoosesItsItemAtOnce) {
    for (const char key : {'d', 'D'}) {
        menu.Items[3] = "Drop to DOS";
        // "Delta" has to go, because it would also answer to D and the later match wins.
        menu.Items[4] = "Exit";
        // Without this reset the second pass would start on item 3, and its result would prove
        // nothing about the capital letter.
        menu.Choice = 0;
        menu.LastChoice = 0;
        Run({Ch(key)});
        EXPECT_EQ(menu.Choice, 3) << key;
        EXPECT_EQ(menu.LastChoice, 3) << key;
        EXPECT_TRUE(MenuActive);
    }
}

TEST_F(MenuTest, HotKeyOfADisabledItemIsIgnored) {
    // Position 3 is '0', so 'c' for Charlie is passed over and Enter takes item 1. LastChoice
    // staying 0 shows that no hot key was accepted.
    menu.Enabled = "1101";
    Run({Ch('c'), EnterKey});
    EXPECT_EQ(menu.Choice, 1);
    EXPECT_EQ(menu.LastChoice, 0);
}

TEST_F(MenuTest, LetterMatchingNoItemChangesNothing) {
    Run({Ch('q'), Ch('1'), Ext(Down), EnterKey});
    EXPECT_EQ(menu.Choice, 2);
    EXPECT_EQ(menu.LastChoice, 0);
}

// The attributes of the interior row of an item, columns 21 to 40.
std::vector<uint8_t> RowAttrs(int row) {
    // Element 0 is column 21, so a screen column is turned into an index by subtracting 21.
    std::vector<uint8_t> attrs;
    for (int col = 21; col <= 40; ++col) attrs.push_back(test::CellAt(row, col).attr);
    return attrs;
}

// An item's interior row in the window's colour with its hot-key letter at
// the given column.
std::vector<uint8_t> PlainRowWithHotKeyAt(int col) {
    std::vector<uint8_t> attrs(20, WindowAttr);
    attrs[static_cast<std::size_t>(col - 21)] = HotAttr;
    return attrs;
}

TEST_F(MenuTest, LaterOfTwoItemsWithTheSameLetterWins) {
    // Case is ignored, so 'A' matches both item 1 and item 4. The search goes on after the first
    // match, which is why 4 is the answer.
    menu.Items[4] = "alpha two";
    Run({Ch('A')});
    EXPECT_EQ(menu.Choice, 4);
    EXPECT_EQ(menu.LastChoice, 4);
    // Each match moved the bar: it ends on item 4 alone.
    EXPECT_EQ(RowAttrs(9), std::vector<uint8_t>(20, BarAttr));
    // Row 6 is item 1 with its bar removed. "Alpha" starts at column 29, so that is where the
    // hot-key colour must be back.
    EXPECT_EQ(RowAttrs(6), PlainRowWithHotKeyAt(29));
}

TEST_F(MenuTest, HotKeysOffIgnoresLetters) {
    menu.HotKeys = false;
    Run({Ch('c'), EnterKey});
    EXPECT_EQ(menu.Choice, 1);
}

// With MenuArrowExit set, Left and Right end the menu with Choice 0 but MenuActive still true,
// which tells a side exit from Esc. The item goes into LastChoice, and the direction is -1 for
// Left and 1 for Right.
TEST_F(MenuTest, SideExitsLeaveTheItemInLastChoice) {
    MenuArrowExit = true;
    Run({Ext(Down), Ext(Left)});
    EXPECT_EQ(menu.Choice, 0);
    EXPECT_EQ(menu.LastChoice, 2);
    EXPECT_TRUE(MenuActive);
    EXPECT_EQ(MenuExitDirection, -1);
    // The bar stays on the screen.
    EXPECT_EQ(test::CellAt(7, 21).attr, BarAttr);

    // Choice is 0 now, so this run starts from LastChoice 2; Down moves to 3 and Right leaves from
    // there.
    Run({Ext(Down), Ext(Right)});
    EXPECT_EQ(menu.Choice, 0);
    EXPECT_EQ(menu.LastChoice, 3);
    EXPECT_EQ(MenuExitDirection, 1);

    // An Esc afterwards leaves the direction of the last side exit.
    Run({EscKey});
    EXPECT_EQ(MenuExitDirection, 1);
    EXPECT_EQ(menu.LastChoice, 3);
}

TEST_F(MenuTest, ItemsAreCentredWithDisabledAndHotKeyColours) {
    menu.Enabled = "1011";
    // Esc takes the bar away, so row 6 shows the item's own colours instead of the bar's.
    Run({EscKey});
    // Column (22 div 2) + 20 - (length div 2).
    EXPECT_EQ(test::RowText(6, 29, 5), "Alpha");
    EXPECT_EQ(test::RowText(7, 29, 5), "Bravo");
    EXPECT_EQ(test::RowText(8, 28, 7), "Charlie");
    EXPECT_EQ(test::CellAt(6, 29).attr, HotAttr);
    EXPECT_EQ(test::CellAt(6, 30).attr, WindowAttr);
    // A disabled item is drawn in DisabledAttr throughout; its first letter gets no hot-key
    // colour.
    EXPECT_EQ(test::CellAt(7, 29).attr, OffAttr);
    EXPECT_EQ(test::CellAt(7, 30).attr, OffAttr);
    EXPECT_EQ(test::CellAt(8, 28).attr, HotAttr);
}

TEST_F(MenuTest, BarStyleOnePaintsTheWholeInteriorRow) {
    // Without a hot-key letter a row has one colour, so the whole row can be compared at once.
    // Enter leaves the bar on the screen for this check.
    menu.HotKeys = false;
    Run({Ext(Down), EnterKey});
    EXPECT_EQ(RowAttrs(7), std::vector<uint8_t>(20, BarAttr));
    EXPECT_EQ(RowAttrs(6), std::vector<uint8_t>(20, WindowAttr));
    EXPECT_EQ(test::CellAt(7, 20).attr, 0x1F);  // the frame stays
}

TEST_F(MenuTest, BarStyleTwoPaintsTheItemAndOneCellEachSide) {
    menu.BarStyle = 2;
    menu.HotKeys = false;
    Run({Ext(Down), Ext(Down), EnterKey});
    std::vector<uint8_t> expected(20, WindowAttr);
    // "Charlie" starts at 11 + 20 - 3 = 28 and ends at 34, so the bar with one extra cell on both
    // sides covers 27 to 35.
    for (int col = 27; col <= 35; ++col) expected[static_cast<std::size_t>(col - 21)] = BarAttr;
    EXPECT_EQ(RowAttrs(8), expected);
    EXPECT_EQ(RowAttrs(6), std::vector<uint8_t>(20, WindowAttr));
    EXPECT_EQ(RowAttrs(7), std::vector<uint8_t>(20, WindowAttr));
}

TEST_F(MenuTest, ErasingTheBarRestoresTheHotKeyLetter) {
    Run({Ext(Down), EnterKey});
    EXPECT_EQ(test::CellAt(6, 29).attr, HotAttr);
    EXPECT_EQ(test::CellAt(6, 30).attr, WindowAttr);
}

TEST_F(MenuTest, RemovingABarOfStyleOneOrTwoRepaintsTheWholeRowAndTheHotKey) {
    for (const int16_t style : {1, 2}) {
        menu.BarStyle = style;
        // Enter stored 2 in Choice during the first pass; the second must start on item 1 again,
        // or the bar would never leave row 6.
        menu.Choice = 0;
        // Colours left on the rows by someone else.
        PaintAttr(6, 21, 4, 20, 0x70);
        Run({Ext(Down), EnterKey});
        EXPECT_EQ(RowAttrs(6), PlainRowWithHotKeyAt(29)) << style;
    }
}

TEST_F(MenuTest, RemovingAPointerOnlyBlanksItsTwoCells) {
    menu.BarStyle = 3;
    PaintAttr(6, 21, 4, 20, 0x70);
    Run({Ext(Down), EnterKey});
    // The pointer takes the two cells left of the item, here 27 and 28 before "Alpha" at 29 to 33.
    // Those two are blanked in the window's colour and the item's own cells were coloured when it
    // was drawn, so 0x70 survives in the rest of the row.
    std::vector<uint8_t> expected(20, 0x70);
    for (int col = 27; col <= 33; ++col) expected[static_cast<std::size_t>(col - 21)] = WindowAttr;
    expected[29 - 21] = HotAttr;
    EXPECT_EQ(RowAttrs(6), expected);
    EXPECT_EQ(test::RowText(6, 27, 2), "  ");
}

// The column is 21 div 2 + 10 - 17 div 2 = 10 + 10 - 8 = 12, which puts the pointer on columns 10
// and 11. Column 10 is the window's left edge, so the pointer is written over the frame there.
TEST_F(MenuTest, BarStyleThreePointsAtTheItemFromTheLeft) {
    CloseWindow();
    // A 17-character item in a window 21 wide at column 10 starts at 12.
    OpenWindow(5, 10, 4, 21, WindowAttr, 0x1F, 1);
    menu.Items[1] = "View Activity Log";
    // The trailing blanks make this item 17 characters too, so both items start at column 12 and
    // both pointers at column 10.
    menu.Items[2] = "Local Logon      ";
    menu.ItemCount = 2;
    menu.Enabled = "11";
    menu.BarStyle = 3;
    Run({EnterKey});
    EXPECT_EQ(test::RowText(6, 12, 17), "View Activity Log");
    EXPECT_EQ(test::CellAt(6, 10).ch, 0xCD);
    EXPECT_EQ(test::CellAt(6, 11).ch, 0x10);
    EXPECT_EQ(test::CellAt(6, 10).attr, BarAttr);

    Run({Ext(Down), EnterKey});
    // Removing the pointer writes blanks to both cells; the frame character that stood in column
    // 10 is not put back.
    EXPECT_EQ(test::RowText(6, 10, 2), "  ");
    EXPECT_EQ(test::CellAt(6, 10).attr, WindowAttr);
    EXPECT_EQ(test::CellAt(7, 10).ch, 0xCD);
}

TEST_F(MenuTest, BarStyleZeroShowsNoBarButRepaintsRows) {
    menu.BarStyle = 0;
    menu.HotKeys = false;
    PaintAttr(6, 21, 4, 20, 0x70);
    Run({Ext(Down), EnterKey});
    // Style 0 draws nothing on arrival, yet leaving an item still repaints its row, so row 6 loses
    // the 0x70 set beforehand.
    EXPECT_EQ(RowAttrs(6), std::vector<uint8_t>(20, WindowAttr));
    // Row 7 was never repainted: only its item's own cells carry the
    // window's colour.
    EXPECT_EQ(test::CellAt(7, 21).attr, 0x70);
    EXPECT_EQ(test::CellAt(7, 28).attr, 0x70);
    EXPECT_EQ(test::CellAt(7, 29).attr, WindowAttr);
    EXPECT_EQ(test::CellAt(7, 34).attr, 0x70);
}

TEST_F(MenuTest, EscRemovesTheBar) {
    menu.HotKeys = false;
    Run({Ext(Down), EscKey});
    EXPECT_EQ(RowAttrs(7), std::vector<uint8_t>(20, WindowAttr));
}

TEST_F(MenuTest, MenuWithoutAnEnabledStartDrawsNothing) {
    menu.Enabled = "0000";
    // Taken after the window is open, so the comparison covers the menu's own output.
    const std::string row = test::RowText(6);
    // An empty script is enough, since a menu with no item to start on ends before it waits for a
    // key.
    Run({});
    EXPECT_EQ(test::RowText(6), row);
    EXPECT_EQ(menu.Choice, 0);
    EXPECT_FALSE(MenuActive);
}

// A menu in a window of its own, with a mouse.
class MenuMouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::BootOptions options;
        options.mouse = true;
        test::Boot(options);
        InitWindowLibrary();
        OpenWindow(5, 20, 6, 22, WindowAttr, 0x1F, 1);
        menu.Items[1] = "Alpha";
    }
    MenuRecord menu;
};

TEST_F(MenuMouseTest, ButtonWithMovementMovesTheBarThenChooses) {
    menu.Items[2] = "Bravo";
    menu.Enabled = "11";
    menu.ItemCount = 2;
    menu.BarAttr = BarAttr;
    menu.BarStyle = 1;
    int polls = 0;
    test::OnKeyPoll([&](uint64_t) {
        // The mouse changes on the first poll, when the menu is already waiting with its bar on
        // item 1. Later polls leave it alone, so the button stays down at the new place until the
        // menu ends.
        if (++polls == 1) test::SetMouse(40, 16, 1);
    });
    RunMenu(menu);
    EXPECT_EQ(menu.Choice, 2);
    EXPECT_TRUE(MenuActive);
    // The bar was taken off item 1 and not drawn on item 2.
    EXPECT_EQ(RowAttrs(6), std::vector<uint8_t>(20, WindowAttr));
    EXPECT_EQ(RowAttrs(7), std::vector<uint8_t>(20, WindowAttr));
}

TEST_F(MenuMouseTest, RightButtonIsEsc) {
    menu.Enabled = "1";
    menu.ItemCount = 1;
    // Button value 2 is already set when the menu starts and no key is queued, so the button alone
    // has to end it with Esc's result.
    test::SetMouse(40, 13, 2);
    RunMenu(menu);
    EXPECT_EQ(menu.Choice, 0);
    EXPECT_FALSE(MenuActive);
}

}  // namespace
