// What goes on the wire for a stored message: exactly the stored lines, the
// separator line left out, long lines whole, every line that begins with a
// dot stuffed, and the header part with a count of body lines for TOP.
#include <cstdio>
#include <string>

#include "popserver/pop3_mailbox.h"
#include "tests/popserver/pop_fixture.h"

using namespace pop3;

namespace poptest {
namespace {

using SendMsgTest = PopTest;

const std::string kSep = "From <s@x.org> Tue Mar 01 10:00:00 1994\r\n";
const std::string kNext = "From <n@x.org> Tue Mar 01 10:00:01 1994\r\nSubject: next\r\n\r\nnext body\r\n";

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

TEST_F(SendMsgTest, WireFormOfMessages) {
  const std::string x127(127, 'x');
  const std::string y300 = std::string(127, 'a') + std::string(127, 'b') + std::string(46, 'c');
  const std::string longSep = "From <" + std::string(200, 's') + "@x.org> Tue Mar 01 10:00:00 1994\r\n";
  struct Case {
    const char* what;
    std::string stored;  // the message as stored, separator line included
    int nLines;
    std::string sent;  // the message's lines on the wire, without the final "."
  };
  const Case cases[] = {
      {"plain", kSep + Lines({"Subject: x", "", "body"}), ALL_LINES, Lines({"Subject: x", "", "body"})},
      {"trailing spaces stay; a line of spaces is no empty line",
       kSep + Lines({"Subject: x   ", "    ", "", "body  ", "-- "}), 1,
       Lines({"Subject: x   ", "    ", "", "body  "})},
      {"a lone dot is stuffed", kSep + Lines({"", ".", "after"}), ALL_LINES, Lines({"", "..", "after"})},
      {"leading dots are doubled", kSep + Lines({"", ".hidden", "..two", ". "}), ALL_LINES,
       Lines({"", "..hidden", "...two", ".. "})},
      {"escaped From lines stay", kSep + Lines({"", ">From me", "from you"}), ALL_LINES,
       Lines({"", ">From me", "from you"})},
      {"300 characters stay one line", kSep + Lines({"", y300}), ALL_LINES, Lines({"", y300})},
      {"a long header line stays one line",
       kSep + Lines({"Subject: " + x127 + x127, "To: u", "", x127, x127 + x127, "z"}), ALL_LINES,
       Lines({"Subject: " + x127 + x127, "To: u", "", x127, x127 + x127, "z"})},
      {"From inside a long line is no boundary", kSep + Lines({"", x127 + "From here", "end"}), ALL_LINES,
       Lines({"", x127 + "From here", "end"})},
      {"a dot inside a long line is not stuffed", kSep + Lines({"", x127 + ".dot"}), ALL_LINES,
       Lines({"", x127 + ".dot"})},
      {"a long separator line is left out whole", longSep + Lines({"Subject: s", "", "b"}), ALL_LINES,
       Lines({"Subject: s", "", "b"})},
      {"bare LF line ends", "From <s@x.org> x\nSubject: lf\n\nbody\n", ALL_LINES,
       Lines({"Subject: lf", "", "body"})},
      {"a NUL byte is kept", kSep + Lines({"", std::string("a\0b", 3)}), ALL_LINES,
       Lines({"", std::string("a\0b", 3)})},
      {"a CR inside a line is kept", kSep + Lines({"", "a\rb"}), ALL_LINES, Lines({"", "a\rb"})},
      {"TOP 0", kSep + Lines({"Subject: t", "To: u", "", "one", "two", "three"}), 0,
       Lines({"Subject: t", "To: u", ""})},
      {"TOP 2", kSep + Lines({"Subject: t", "", "one", "two", "three"}), 2,
       Lines({"Subject: t", "", "one", "two"})},
      {"TOP past the end", kSep + Lines({"Subject: t", "", "one"}), 5, Lines({"Subject: t", "", "one"})},
      {"TOP 1 counts a long line once", kSep + Lines({"S: t", "", y300, "second"}), 1,
       Lines({"S: t", "", y300})},
      {"only a separator line", kSep, ALL_LINES, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(MailboxFile(), c.stored + kNext);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    ASSERT_EQ(rec.nMsgs, 2);
    EXPECT_EQ(GetMsgSize(&rec, 0), c.stored.size());
    TakeWire();
    EXPECT_EQ(SendMsg(hWnd_, &rec, 0, c.nLines, "+OK first\r\n"), 1);
    EXPECT_EQ(TakeWire(), "+OK first\r\n" + c.sent + ".\r\n");
    EXPECT_EQ(rec.nLastMsg, 1);
    // The message after it is sent on its own.
    EXPECT_EQ(SendMsg(hWnd_, &rec, 1, ALL_LINES, ""), 1);
    EXPECT_EQ(TakeWire(), Lines({"Subject: next", "", "next body", "."}));
    EXPECT_EQ(rec.nLastMsg, 2);
    rec.msgflags[0] = 1;  // leave the mailbox as it was
    rec.msgflags[1] = 1;
    ASSERT_EQ(CloseMailbox(hWnd_, &rec), 1);
  }
}

TEST_F(SendMsgTest, LargeMessageArrivesWhole) {
  // Far more than the sending buffer and than 32000 lines: RETR must not
  // cut a message, or the client would delete what it never received.
  std::string stored = kSep + "Subject: big\r\n\r\n";
  std::string sent = "Subject: big\r\n\r\n";
  for (int i = 0; i < 40000; i++) {
    const std::string line = "line " + std::to_string(i);
    stored += line + "\r\n";
    sent += line + "\r\n";
  }
  WriteFile(MailboxFile(), stored);
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  TakeWire();
  EXPECT_EQ(SendMsg(hWnd_, &rec, 0, ALL_LINES, "+OK\r\n"), 1);
  EXPECT_EQ(TakeWire(), "+OK\r\n" + sent + ".\r\n");
}

TEST_F(SendMsgTest, ClientGoneOrCopyUnreadable) {
  WriteFile(MailboxFile(), kSep + Lines({"Subject: x", "", std::string(100000, 'q')}));
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);

  // A client that went away: sending stops, the session goes on.
  FailSends(true);
  EXPECT_EQ(SendMsg(hWnd_, &rec, 0, ALL_LINES, "+OK\r\n"), 1);
  FailSends(false);
  EXPECT_EQ(TakeWire(), "");

  // An unreadable copy: nothing at all is sent, not even the reply line.
  WriteFile(dir_ + "/keep", ReadFile(CopyFile()));
  std::remove(CopyFile().c_str());
  EXPECT_EQ(SendMsg(hWnd_, &rec, 0, ALL_LINES, "+OK\r\n"), 0);
  EXPECT_EQ(TakeWire(), "");
  EXPECT_TRUE(Logged("[E] failed to open " + std::string(rec.szPopBox) + " for read"));
  WriteFile(CopyFile(), ReadFile(dir_ + "/keep"));
}

}  // namespace
}  // namespace poptest
