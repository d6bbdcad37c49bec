// Text measured in terminal cells: widths, cuts that never split a
// character, padding and wrapping at blanks; and the fixed buffers' cut.
#include "platform/cells.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

#include "platform/terminal_internal.h"
#include "platform/text.h"

namespace {

TEST(Cells, WidthsAndCutsFollowTheCharacters) {
  struct Case {
    const char* text;
    int width;
    int cut;  // cells to cut to
    const char* kept;
  } cases[] = {
      {"plain", 5, 3, "pla"},
      {"Carla Díaz", 10, 8, "Carla Dí"},
      {"a — b", 5, 2, "a "},
      {"a — b", 5, 3, "a —"},
      {"日本語", 6, 3, "日"},  // a wide character does not fit in one cell
      {"日本語", 6, 1, ""},
      {"e\xcc\x81t\xc3\xa9", 3, 1, "e\xcc\x81"},  // a combining mark takes no cell
      {"bad\xff\xfe", 5, 4, "bad\xff"},           // bytes that are not UTF-8: one cell each
      {"cut\xe2\x80", 5, 4, "cut\xe2"},           // a broken sequence at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CellWidth(c.text), c.width) << c.text;
    EXPECT_EQ(std::string(c.text).substr(0, CellCut(c.text, c.cut)), c.kept) << c.text;
  }
}

TEST(Cells, PaddingFillsTheColumnExactly) {
  EXPECT_EQ(PadCells("Díaz", 6), "Díaz  ");
  EXPECT_EQ(PadCells("日本語", 5), "日本 ");  // the half cell left is a blank
  EXPECT_EQ(PadCells("toolong", 3), "too");
  EXPECT_EQ(PadCells("abc", 3), "abc");
  EXPECT_EQ(PadCells("ab\x01", 5), "ab\x01  ");  // a control byte is one cell, as drawn
  // A mark of no width after the last cell that fits stays with its letter.
  EXPECT_EQ(PadCells("abce\xcc\x81x", 4), "abce\xcc\x81");
  EXPECT_EQ(PadCells("ab", 0), "");
  EXPECT_EQ(PadCellsLeft("42", 5), "   42");
  for (const char* s : {"Díaz", "日本語", "a — b", ""}) EXPECT_EQ(CellWidth(PadCells(s, 7)), 7) << s;
}

TEST(Cells, WrappingBreaksAtBlanksAndCutsLongWords) {
  struct Case {
    const char* line;
    int width;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", 10, {""}},
      {"short", 10, {"short"}},
      {"the quick brown fox", 10, {"the quick", "brown fox"}},
      {"exactly ten", 11, {"exactly ten"}},
      {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
      {"Grüße aus Köln am Rhein", 10, {"Grüße aus", "Köln am", "Rhein"}},
      {"日本語のテキスト", 5, {"日本", "語の", "テキ", "スト"}},
      {"one  two", 4, {"one ", "two"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapCells(c.line, c.width), c.pieces) << c.line;
    for (const std::string& p : WrapCells(c.line, c.width)) EXPECT_LE(CellWidth(p), c.width) << c.line;
  }
}

TEST(FixedText, ACutNeverEndsInsideAUtf8Character) {
  Text<6> t = "abcdé";  // 6 bytes: the é does not fit whole
  EXPECT_STREQ(t.c_str(), "abcd");
  t = "ab€";  // fits exactly
  EXPECT_STREQ(t.c_str(), "ab€");
  t.printf("%s", "xyz€€");
  EXPECT_STREQ(t.c_str(), "xyz");
  t = "ab";
  t.append("cdé");
  EXPECT_STREQ(t.c_str(), "abcd");
  t = "ab€";
  t.truncate(3);
  EXPECT_STREQ(t.c_str(), "ab");
  // Other 8-bit text is cut where it stands.
  t = "caf\xe9s\xe9";
  EXPECT_STREQ(t.c_str(), "caf\xe9s");
}

// What the terminal draws of a text takes the cells the columns were
// measured in: a byte that cannot begin a UTF-8 character is one
// substitute, and does not swallow the bytes after it.
TEST(Cells, TheDrawnCellsAreTheMeasuredOnes) {
  using termfe::Cell;
  using termfe::utf8Terminal;
  const bool wasUtf8 = utf8Terminal;
  utf8Terminal = true;
  const std::string oldLocale = setlocale(LC_CTYPE, nullptr);
  if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no UTF-8 locale here";
  for (const char* s : {"a\xF8\x80\x80z", "\xFF\xBF\xBFz", "\xF5\x80\x80\x80", "caf\xC3\xA9 \xE6\x97\xA5",
                        "e\xCC\x81x", "\x1B[2J\xC2\x9B"}) {
    const std::vector<Cell> cells = termfe::Visible(s);
    EXPECT_EQ((int)cells.size(), CellWidth(s)) << s;
  }
  utf8Terminal = wasUtf8;
  setlocale(LC_CTYPE, oldLocale.c_str());
}

}  // namespace
