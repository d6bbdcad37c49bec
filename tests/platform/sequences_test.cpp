// Control sequences from the terminal whose "Esc [" came apart from the
// rest: which key or click the rest means, and when it is whole.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/terminal_internal.h"

namespace {

using termfe::DecodeSequence;
using termfe::SequenceComplete;
using termfe::SequenceInput;

std::string X10(int button, int x, int y) {
  return std::string("M") + (char)(32 + button) + (char)(33 + x) + (char)(33 + y);
}

TEST(CutSequence, RestIsWholeAtItsFinalByteOrAfterTheReportsThreeBytes) {
  EXPECT_FALSE(SequenceComplete(""));
  EXPECT_FALSE(SequenceComplete("1;5"));
  EXPECT_TRUE(SequenceComplete("1;5A"));
  EXPECT_TRUE(SequenceComplete("6~"));
  // The report's bytes are coordinates, not final bytes: "M" and " X" are
  // not whole though 'M' and 'X' could end a sequence.
  EXPECT_FALSE(SequenceComplete("M"));
  EXPECT_FALSE(SequenceComplete("M X"));
  EXPECT_TRUE(SequenceComplete(X10(0, 55, 17)));
  EXPECT_FALSE(SequenceComplete("<0;56;18"));
  EXPECT_TRUE(SequenceComplete("<0;56;18M"));
}

TEST(CutSequence, RestMeansAKeyAPressOrNothing) {
  using K = SequenceInput::Kind;
  struct Case {
    std::string rest;
    K kind;
    int key, y, x;
  } cases[] = {
      {"A", K::Key, KEY_UP, 0, 0},
      {"1;5B", K::Key, KEY_DOWN, 0, 0},  // with a modifier
      {"C", K::Key, KEY_RIGHT, 0, 0},
      {"Z", K::Key, KEY_BTAB, 0, 0},
      {"3~", K::Key, KEY_DC, 0, 0},
      {"6~", K::Key, KEY_NPAGE, 0, 0},
      {"21~", K::Key, KEY_F(10), 0, 0},
      {"99~", K::Nothing, 0, 0, 0},
      {"?25h", K::Nothing, 0, 0, 0},
      {X10(0, 55, 17), K::Press, 0, 17, 55},
      {X10(0, 0, 0), K::Press, 0, 0, 0},
      {X10(4, 3, 2), K::Press, 0, 2, 3},       // Shift held
      {X10(3, 55, 17), K::Nothing, 0, 0, 0},   // release
      {X10(2, 55, 17), K::Nothing, 0, 0, 0},   // right button
      {X10(64, 55, 17), K::Nothing, 0, 0, 0},  // wheel
      {X10(32, 55, 17), K::Nothing, 0, 0, 0},  // motion
      {"<0;56;18M", K::Press, 0, 17, 55},
      {"<0;56;18m", K::Nothing, 0, 0, 0},  // release
      {"<0;0;18M", K::Nothing, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const SequenceInput in = DecodeSequence(c.rest);
    EXPECT_EQ(in.kind, c.kind);
    if (c.kind == K::Key) {
      EXPECT_EQ(in.key, c.key);
    }
    if (c.kind == K::Press) {
      EXPECT_EQ(std::make_pair(in.y, in.x), std::make_pair(c.y, c.x));
    }
  }
}

}  // namespace
