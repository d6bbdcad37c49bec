// Answer, forward and send: the texts written for the compose window and
// the command lines that start the delivery agent.
#include "reader/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "common/startup.h"
#include "reader/mailbox_index.h"
#include "reader/reader_state.h"
#include "tests/reader/reader_env.h"

using namespace reader;

namespace {

// Encloses each option value on the agent's command line, so a value may contain spaces and
// dashes.
constexpr char DEL = '\x7f';

class ReplyTest : public ::testing::Test {
 protected:
  ReaderEnv env;
  // Replaces the whole mailbox file and scans it, which has to happen before a message can be
  // selected. A test that loads several mailboxes resets the index and the view first.
  void Load(const std::string& mailbox) {
    WriteFile(env.mailbox(), mailbox);
    ScanMailbox(hWndMain);
  }
  // The values of "-x" options of the last started command line.
  std::string Started() { return env.started.empty() ? "" : env.started.back(); }
  static std::string Value(const std::string& cmd, const std::string& opt) {
    const std::size_t at = cmd.find(opt + " " + DEL);
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + opt.size() + 2;
    return cmd.substr(from, cmd.find(DEL, from) - from);
  }
};

// Reply-To takes precedence over From, and the dash inside the subject must not be taken for an
// option.
TEST_F(ReplyTest, AnswerQuotesTheBodyAndAddressesTheReplyTo) {
  Load(Message("<a@b>",
               {"From: Ann <ann@b.test>", "Reply-To: lists@b.test", "Subject: plans - the second part",
                "Date: Mon, 7 Feb 94"},
               {"first line", ">From the start", "", "last"}));
  EXPECT_EQ(AnswerMessage(), 0);  // nothing selected
  ASSERT_TRUE(Memory().Select(1));
  ASSERT_EQ(AnswerMessage(), 1);
  const std::string cmd = Started();
  ASSERT_EQ(cmd.rfind("WS_OXD.EXE -i ", 0), 0u) << cmd;
  EXPECT_EQ(Value(cmd, "-t"), "lists@b.test");
  EXPECT_EQ(Value(cmd, "-s"), "Re: plans - the second part");
  const std::string file = Value(cmd, "-i");
  EXPECT_EQ(file.rfind(env.dir() + "/MSG", 0), 0u);
  EXPECT_EQ(file.substr(file.size() - 4), ".tmp");
  // Every body line gains one ">", so the stored ">From" becomes ">>From" and the empty line a
  // lone ">".
  EXPECT_EQ(ReadFile(file), "In reply to:\r\n>\r\n>first line\r\n>>From the start\r\n>\r\n>last\r\n");
}

// An existing "Re:" counts in either case and without a following space, and is not doubled.
// Without a From field the recipient stays empty; the address on the separator line is not used
// instead.
TEST_F(ReplyTest, SubjectsAndRecipientsOfTheAnswer) {
  struct Case {
    std::vector<std::string> header;
    const char* to;
    const char* subject;
  } cases[] = {
      {{"From: x@y.test", "Subject: RE: already"}, "x@y.test", "RE: already"},
      {{"From: x@y.test", "Subject: re:low"}, "x@y.test", "re:low"},
      {{"From: x@y.test"}, "x@y.test", "Re: "},
      {{"Subject: none"}, "", "Re: none"},
      // Text from the message can never end a value or add an option.
      {{"From: x@y.test\x7f -f /etc/passwd -t evil@z.test", "Subject: a\x7f -qr -x"},
       "x@y.test -f /etc/passwd -t evil@z.test",
       "Re: a\u2421 -qr -x"},
  };
  for (const Case& c : cases) {
    // Each case loads a new mailbox whose only message is number 1, so the command, index and view
    // of the case before must go first.
    env.started.clear();
    ResetIndex();
    Memory() = MemoryView();
    Load(Message("<a@b>", c.header, {"text"}));
    ASSERT_TRUE(Memory().Select(1));
    AnswerMessage();
    const std::string cmd = Started();
    EXPECT_EQ(Value(cmd, "-t"), c.to);
    EXPECT_EQ(Value(cmd, "-s"), c.subject);
    // Three values, -i, -t and -s, with two delimiters each make six. A DEL let through from a
    // header would raise the count; the expected texts show it dropped from the address and
    // replaced by a visible symbol in the subject.
    std::size_t dels = 0;
    for (char ch : cmd) dels += ch == DEL;
    EXPECT_EQ(dels, 6u) << cmd;
  }
}

// No -t is passed, since the recipient is still to be chosen. The body goes through unquoted, the
// 300-letter line stays in one piece, and the missing Date leaves its label with an empty value.
TEST_F(ReplyTest, ForwardPassesTheBodyOnUnderTheOriginalSenderAndDate) {
  Load(Message("<a@b>", {"From: ann@b.test", "Subject: news"}, {"long " + std::string(300, 'l'), "end"}));
  ASSERT_TRUE(Memory().Select(1));
  ASSERT_EQ(ForwardMessage(), 1);
  const std::string cmd = Started();
  EXPECT_EQ(Value(cmd, "-t"), "<none>");
  EXPECT_EQ(Value(cmd, "-s"), "Fwd: news");
  EXPECT_EQ(ReadFile(Value(cmd, "-i")), "Original-From: ann@b.test\r\nOriginal-Date: \r\n\r\n\r\nlong " +
                                            std::string(300, 'l') + "\r\nend\r\n");
}

// An existing "Fwd:" is recognised in any case, while "Re:" is kept behind the new prefix.
TEST_F(ReplyTest, ForwardPutsFwdInFrontOfASubjectThatHasNone) {
  const struct {
    const char* subject;
    const char* forwarded;
  } cases[] = {
      {"Subject: FWD: once", "FWD: once"},
      {"Subject: fwd:x", "fwd:x"},
      {"Subject: Re: talk", "Fwd: Re: talk"},
      {"X-None: no subject", "Fwd: "},
  };
  for (const auto& c : cases) {
    env.started.clear();
    ResetIndex();
    Memory() = MemoryView();
    Load(Message("<a@b>", {"From: ann@b.test", c.subject}, {"text"}));
    ASSERT_TRUE(Memory().Select(1));
    ForwardMessage();
    EXPECT_EQ(Value(Started(), "-s"), c.forwarded);
  }
}

// Each é takes two bytes in UTF-8, so the subject has 60. The four bytes of "Re: " and 56 bytes of
// text, 28 whole characters, make 60; one byte more would split the next é.
TEST_F(ReplyTest, ALongSubjectIsCutAtAWholeCharacter) {
  std::string e30;
  for (int i = 0; i < 30; ++i) e30 += "é";
  Load(Message("<a@b>", {"From: ann@b.test", "Subject: " + e30}, {"text"}));
  ASSERT_TRUE(Memory().Select(1));
  AnswerMessage();
  EXPECT_EQ(Value(Started(), "-s"), "Re: " + e30.substr(0, 56));
}

// The plain text part is chosen over the HTML one and converted from ISO-8859-1 to UTF-8. The "="
// at the end of "wei=" is a soft line break, so the two source lines come out as the single word
// "weitergeht".
TEST_F(ReplyTest, AnswerAndForwardQuoteTheDecodedText) {
  Load(Message(
      "<a@b>",
      {"From: =?ISO-8859-1?Q?Fran=E7ois_P=E9rez?= <fp@b.test>", "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=",
       "Date: Mon, 7 Feb 94", "MIME-Version: 1.0", "Content-Type: multipart/alternative; boundary=zz"},
      {"--zz", "Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable",
       "", "Hallo, sch=F6ne Gr=FC=DFe,", "ein langer Satz, der wei=", "tergeht.", "--zz",
       "Content-Type: text/html", "", "<p>html</p>", "--zz--"}));
  ASSERT_TRUE(Memory().Select(1));
  ASSERT_EQ(AnswerMessage(), 1);
  std::string cmd = Started();
  EXPECT_EQ(Value(cmd, "-t"),
            "=?ISO-8859-1?Q?Fran=E7ois_P=E9rez?= <fp@b.test>");  // the composer sends it as given
  EXPECT_EQ(Value(cmd, "-s"), "Re: Grüße");
  EXPECT_EQ(ReadFile(Value(cmd, "-i")),
            "In reply to:\r\n>\r\n>Hallo, schöne Grüße,\r\n>ein langer Satz, der weitergeht.\r\n");
  ASSERT_EQ(ForwardMessage(), 1);
  cmd = Started();
  EXPECT_EQ(Value(cmd, "-s"), "Fwd: Grüße");
  EXPECT_EQ(ReadFile(Value(cmd, "-i")),
            "Original-From: François Pérez <fp@b.test>\r\nOriginal-Date: Mon, 7 Feb 94\r\n\r\n\r\n"
            "Hallo, schöne Grüße,\r\nein langer Satz, der weitergeht.\r\n");
}

// Compared whole: a new message has no file, recipient or subject to pass on.
TEST_F(ReplyTest, SendOpensTheComposeWindow) {
  SendNewMessage();
  EXPECT_EQ(Started(), "WS_OXD SEND");
}

}  // namespace
