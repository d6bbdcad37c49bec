// Composition and queueing: the header block, the envelope, the text with
// its line ends and escapes, a file as the text, and the address helpers.
#include "agent/compose.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "common/logon_dialog.h"
#include "platform/files.h"
#include "tests/agent/agent_env.h"

using namespace agent;

namespace {

// The environment is a member and so is complete before SetUp runs. That order matters: its
// constructor clears szFullName, which SetUp then fills. GoogleTest makes a new fixture, and so a
// new spool, for each test.
class ComposeTest : public ::testing::Test {
 protected:
  AgentEnv env;
  void SetUp() override {
    szFullName = "Joe User";
    szTZ = "CET";
  }
  // The one queued entry's header and body files.
  std::pair<std::string, std::string> Entry() const {
    // With several entries in the spool the last one listed would win, and the two names might not
    // belong together, so callers keep one entry there. A name that is not found stays empty.
    std::string hdr, bdy;
    for (const auto& n : ListDir(env.spool())) {
      if (n.rfind("QHDR", 0) == 0) hdr = n;
      if (n.rfind("DBDY", 0) == 0) bdy = n;
    }
    return {hdr, bdy};
  }
};

TEST_F(ComposeTest, HeaderBlockTextAndEnvelope) {
  ASSERT_EQ(SendMailMessage("joe@mailhost.test", "ann, <bob@far.test>", "carl", "Greetings", 1,
                            "first\r\nFrom here on\nlast"),
            1);
  const auto [hdr, bdy] = Entry();
  ASSERT_FALSE(hdr.empty());
  ASSERT_EQ(hdr.substr(4), bdy.substr(4));  // one number for both files
  EXPECT_EQ(hdr.substr(8), ".OXD");
  EXPECT_EQ(std::string(szHdrName), env.suiteSpool() + "\\" + hdr);

  const std::string body = ReadFile(env.spool() + "/" + bdy);
  // The date and the message id change from run to run, so they are matched by pattern; everything
  // after them is compared exactly through the suffix of the match.
  const std::regex head(
      R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-3]?\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 20\d\d \d\d:\d\d:\d\d [+-]\d{4}\r\n)"
      R"(Message-Id: <20\d{12}\.[0-9A-F]{4}\.\d+\.\d+@mailhost\.test>\r\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(body, m, head)) << body;
  ASSERT_EQ(m.position(0), 0);
  EXPECT_EQ(m.suffix().str(),
            "From: joe@mailhost.test (Joe User)\r\n"
            "Reply-To: joe@mailhost.test\r\n"
            "To: ann, <bob@far.test>\r\n"
            "CC: carl\r\n"
            "Subject: Greetings\r\n"
            "Mime-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "X-Mailer: <WS_ORVEX v1.0>\r\n"
            "Registered:         \r\n"
            "\r\n"
            "first\r\n"
            ">From here on\r\n"
            "last\r\n");
  // The envelope has one R line for each address, copies included, and the brackets typed around
  // bob's address are not doubled.
  EXPECT_EQ(ReadFile(env.spool() + "/" + hdr),
            "Q" + env.suiteSpool() + "\\" + bdy +
                "\r\nS<joe@mailhost.test>\r\nR<ann>\r\nR<bob@far.test>\r\nR<carl>\r\n");
  EXPECT_TRUE(env.LoggedPrefix("Queued AA"));
  // The command is posted, not sent, so it shows up in the recorded list only after the events
  // have been dispatched.
  env.Pump();
  ASSERT_EQ(AgentEnv::commands.size(), 1u);
  EXPECT_EQ(AgentEnv::commands[0].first, 8001u);
  EXPECT_EQ(AgentEnv::commands[0].second, env.suiteSpool() + "\\" + hdr);
}

TEST_F(ComposeTest, FieldsFromOutsideStayInTheirFields) {
  szFullName = "Joe (at home\\";
  ASSERT_EQ(SendMailMessage("joe", "ann\nBcc: eve@far.test", "", "hi\r\nBcc: eve@far.test", 0, "t"), 1);
  const std::string body = ReadFile(env.spool() + "/" + Entry().second);
  const std::string head = body.substr(0, body.find("\r\n\r\n"));
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nFrom: joe@mailhost.test (Joe \\(at home\\\\)\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTo: ann Bcc:, eve@far.test\r\n"), std::string::npos) << head;
}

TEST_F(ComposeTest, NoCcNoRegisteredNoFullName) {
  szFullName.clear();
  ASSERT_EQ(SendMailMessage("joe", "ann", "", "s", 0, "text"), 1);
  const std::string body = ReadFile(env.spool() + "/" + Entry().second);
  // A return address without a domain gets the host's name in the header.
  EXPECT_NE(
      body.find("\r\nFrom: joe@mailhost.test\r\nReply-To: joe@mailhost.test\r\nTo: ann\r\nSubject: s\r\n"),
      std::string::npos);
  EXPECT_EQ(body.find("CC:"), std::string::npos);
  EXPECT_NE(body.find("X-Mailer: <WS_ORVEX v1.0>\r\n\r\ntext\r\n"), std::string::npos);
  const std::string hdr = ReadFile(env.spool() + "/" + Entry().first);
  // Only the header gets the host's name added; the envelope keeps the sender as the bare "joe".
  EXPECT_EQ(hdr.substr(hdr.find("\r\nS")), "\r\nS<joe>\r\nR<ann>\r\n");
}

TEST(AddressListTest, HeaderShowsAddressesSeparatedByCommas) {
  const std::pair<const char*, const char*> cases[] = {
      {"a@x b@y", "a@x, b@y"},
      {"a@x,b@y", "a@x, b@y"},
      {" a@x ,, b@y, ", "a@x, b@y"},
      {"a@x  b@y\tc", "a@x, b@y, c"},
      {"Jane Doe <jane@far.test>, joe", "Jane Doe <jane@far.test>, joe"},
      {"jane@far.test (Jane Doe) ann", "jane@far.test (Jane Doe) ann"},
      {"", ""},
  };
  for (const auto& [typed, shown] : cases) EXPECT_EQ(FormatAddressList(typed), shown) << typed;
}

TEST(FoldHeaderTest, LongFieldsAreFoldedAtBlanks) {
  EXPECT_EQ(FoldHeaderField("To", "a@x, b@y"), "To: a@x, b@y");
  // A line end typed into a value cannot start a field of its own.
  EXPECT_EQ(FoldHeaderField("To", "a@x\r\nBcc: evil@y\nX: z"), "To: a@x Bcc: evil@y X: z");
  std::string list;
  for (int i = 0; i < 40; ++i) list += (i ? ", user" : "user") + std::to_string(i) + "@far.test";
  const std::string folded = FoldHeaderField("To", list.c_str());
  std::string unfolded;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = folded.find('\n', start);
    const std::string line = folded.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    EXPECT_LE(line.size(), 78u) << line;
    // A continuation line must start with a blank, or a reader would take it for a new field. The
    // first line starts with the field name and is exempt.
    if (start > 0) {
      EXPECT_EQ(line[0], ' ');
    }
    // The lines are joined with their leading blanks kept, because folding only puts a line feed
    // before a blank that was already there.
    unfolded += line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(unfolded, "To: " + list);  // unfolding gives the value back
  // A word longer than a line may be is cut at 998 characters.
  const std::string word(2500, 'w');
  const std::string cut = FoldHeaderField("Subject", word.c_str());
  // The last piece has no line feed, so its end is set to the end of the text; p then becomes size
  // + 1 and the loop stops.
  for (std::size_t p = 0, nl; p < cut.size(); p = nl + 1) {
    nl = cut.find('\n', p);
    if (nl == std::string::npos) nl = cut.size();
    EXPECT_LE(nl - p, 998u);
  }
}

TEST_F(ComposeTest, TwoMessagesInOneSecondGetTwoEntries) {
  ASSERT_EQ(SendMailMessage("joe", "ann", "", "one", 0, "1"), 1);
  // A copy is taken because the second message overwrites szHdrName.
  const std::string first = szHdrName.c_str();
  ASSERT_EQ(SendMailMessage("joe", "ann", "", "two", 0, "2"), 1);
  EXPECT_NE(first, std::string(szHdrName));
  int headers = 0;
  std::vector<std::string> ids;
  for (const auto& n : ListDir(env.spool())) {
    headers += n.rfind("QHDR", 0) == 0;
    if (n.rfind("DBDY", 0) != 0) continue;
    const std::string body = ReadFile(env.spool() + "/" + n);
    const std::size_t at = body.find("\r\nMessage-Id: ");
    ASSERT_NE(at, std::string::npos);
    // The match begins with a carriage return, so the search for the end of the line starts two
    // characters later; from the match itself it would find that one and give an empty id.
    ids.push_back(body.substr(at, body.find('\r', at + 2) - at));
  }
  EXPECT_EQ(headers, 2);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);  // the same second, the same process: still two ids
}

// Text that is not short-lined US-ASCII goes quoted-printable, with the
// charset its bytes have; a subject and a full name outside US-ASCII
// become encoded words.
TEST_F(ComposeTest, EightBitTextAndLongLinesAreEncoded) {
  struct Case {
    const char* what;
    std::string text;
    const char* charset;  // nullptr: the text stays as it is
  };
  const Case cases[] = {
      {"ascii", "plain\r\nFrom here", nullptr},
      {"utf-8", "Gr\xc3\xbc\xc3\x9f e\r\nFrom x", "utf-8"},
      {"latin-1", "caf\xe9", "unknown-8bit"},
      {"long ascii line", std::string(1200, 'a'), "us-ascii"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the previous entry is removed or Entry could return the old
    // files. SYSLOG is no queue entry and stays.
    for (const auto& n : ListDir(env.spool()))  // one entry at a time
      if (n.rfind("SYSLOG", 0) != 0) std::filesystem::remove(env.spool() + "/" + n);
    szFullName = "J\xc3\xb6rg";
    ASSERT_EQ(SendMailMessage("joe", "ann", "", "Gr\xc3\xbc\xc3\x9f", 0, c.text.c_str()), 1) << c.what;
    const std::string body = ReadFile(env.spool() + "/" + Entry().second);
    EXPECT_NE(body.find("\r\nFrom: joe@mailhost.test (=?utf-8?B?SsO2cmc=?=)\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\r\nSubject: =?utf-8?B?R3LDvMOf?=\r\n"), std::string::npos) << body;
    const std::string text = body.substr(body.find("\r\n\r\n") + 4);
    // In text that stays as it is, a line starting with "From " gets a ">" in front; in encoded
    // text the same line starts with "=46rom" instead.
    if (!c.charset) {
      EXPECT_NE(body.find("\r\nContent-Type: text/plain; charset=us-ascii\r\nX-Mailer"), std::string::npos);
      EXPECT_EQ(text, "plain\r\n>From here\r\n");
      continue;
    }
    EXPECT_NE(body.find(std::string("\r\nContent-Type: text/plain; charset=") + c.charset +
                        "\r\nContent-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos)
        << c.what;
    // The 76 characters are counted without the CR LF. Each line, the last included, must end in
    // CR LF, or the assertion stops the test before p could go wrong.
    for (std::size_t p = 0, nl; p < text.size(); p = nl + 2) {
      nl = text.find("\r\n", p);
      ASSERT_NE(nl, std::string::npos);
      EXPECT_LE(nl - p, 76u) << c.what;
      // Plain char may be signed, and a byte such as 0xE9 would then be negative and pass the
      // comparison; the cast prevents that.
      for (std::size_t i = p; i < nl; ++i) EXPECT_LT((unsigned char)text[i], 0x80) << c.what;
    }
  }
}

TEST_F(ComposeTest, FileBecomesTheTextAndATemporaryFileIsDeleted) {
  const std::string file = env.dir() + "/LETTER.TMP";
  // A line of 600 characters goes out whole, unlike the 1200 characters that are encoded in the
  // test above.
  WriteFile(file, "From me to you\r\n" + std::string(600, 'y') + "\r\nend\r\n");
  ASSERT_EQ(SendMailFile("joe", "ann", "", "file", 0, file.c_str()), 1);
  EXPECT_FALSE(Exists(file));
  const std::string body = ReadFile(env.spool() + "/" + Entry().second);
  EXPECT_NE(body.find("\r\n\r\n>From me to you\r\n" + std::string(600, 'y') + "\r\nend\r\n"),
            std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 5), "end\r\n");
  EXPECT_TRUE(env.LoggedPrefix("Queued AA"));
}

TEST_F(ComposeTest, EightBitFileEndingWithoutLineEnd) {
  const std::string file = env.dir() + "/letter.txt";
  WriteFile(file, "From \xc3\xa9t\xc3\xa9\r\nlast");
  ASSERT_EQ(SendMailFile("joe", "ann", "", "file", 0, file.c_str()), 1);
  const std::string body = ReadFile(env.spool() + "/" + Entry().second);
  // The leading "From " is encoded, not escaped; the last line ends in a
  // soft break, as the file ends without a line end.
  EXPECT_EQ(body.substr(body.find("\r\n\r\n")), "\r\n\r\n=46rom =C3=A9t=C3=A9\r\nlast=\r\n");
}

// A line holds at most 76 characters including the "=" of a soft break: 77 letters split into 75
// and "=", then 2. After 74 letters the three characters of "=E9" would reach 77, so the break
// comes before them. Breaks are a bare line feed here but CR LF in the spool file. A blank or tab
// is encoded only at the end of the line.
TEST(QuotedPrintableTest, Lines) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a=b", "a=3Db"},
      {"tab\tin, blank at end ", "tab\tin, blank at end=20"},
      {"end tab\t", "end tab=09"},
      {"From me", "=46rom me"},
      {"not From me", "not From me"},
      {"\x01\r\x7f\xff", "=01=0D=7F=FF"},
      {std::string(76, 'x'), std::string(76, 'x')},
      {std::string(77, 'x'), std::string(75, 'x') + "=\n" + "xx"},
      // an escape is never split by a soft break
      {std::string(74, 'x') + "\xe9y", std::string(74, 'x') + "=\n=E9y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QuotedPrintableLine(in), out) << in;
}

// A tab is encoded although it is ASCII. Bytes that form no valid UTF-8 are labelled unknown-8bit,
// so no wrong charset is claimed for them.
TEST(EncodeHeaderTextTest, Words) {
  const std::pair<std::string, std::string> cases[] = {
      {"Plain subject", "Plain subject"},        {"", ""},
      {"caf\xc3\xa9", "=?utf-8?B?Y2Fmw6k=?="},   {"caf\xe9", "=?unknown-8bit?B?Y2Fm6Q==?="},
      {"tab\there", "=?utf-8?B?dGFiCWhlcmU=?="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EncodeHeaderText(in), out) << in;
  // A long text: words of at most 75 characters, no character cut in two
  // (38 ASCII bytes then a two-byte character: the first word stops at 38).
  const std::string longText = std::string(38, 'a') + "\xc3\xa9" + std::string(60, 'b');
  const std::string enc = EncodeHeaderText(longText);
  std::size_t words = 0;
  // Each round takes one word up to the next blank, or to the end of the text, where p becomes
  // size + 1 and ends the loop.
  for (std::size_t p = 0; p <= enc.size(); ++words) {
    std::size_t sp = enc.find(' ', p);
    if (sp == std::string::npos) sp = enc.size();
    EXPECT_LE(sp - p, 75u);
    p = sp + 1;
  }
  // The text has 100 bytes. After the first 38 there are 62 left, whose base64 alone takes 84
  // characters; that is more than one word may have, so two more words follow.
  EXPECT_EQ(words, 3u);
  EXPECT_EQ(enc.substr(0, enc.find(' ')), "=?utf-8?B?YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=?=");
}

// The refused cases are a lone Latin-1 byte, a sequence cut short, an overlong form of "/", a
// surrogate (U+D800) and a value above U+10FFFF (U+110000). A check of lead and continuation bytes
// alone would let the last three pass.
TEST(IsUtf8Test, Sequences) {
  const std::pair<std::string, bool> cases[] = {
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xe9", false},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
  };
  for (const auto& [in, ok] : cases) EXPECT_EQ(IsUtf8(in), ok) << in;
}

// With bAutoStart set, a failed job must still ask the window to close, or an unattended run would
// stay open. No half-written entry may remain, so the spool holds just its log.
TEST_F(ComposeTest, UnreadableFileQueuesNothing) {
  bAutoStart = 1;
  const std::string file = env.dir() + "/missing.tmp";
  EXPECT_EQ(SendMailFile("joe", "ann", "", "file", 0, file.c_str()), 0);
  EXPECT_TRUE(env.LoggedPrefix("File send error of " + file + ", AA"));
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"SYSLOG"}));
  env.Pump();
  EXPECT_EQ(AgentEnv::closes, 1);
}

TEST_F(ComposeTest, SpoolThatCannotBeWrittenIsReported) {
  // The spool is removed after the fixture has set up the mail tree, so the failure comes from the
  // queueing itself.
  std::filesystem::remove_all(env.spool());
  EXPECT_EQ(SendMailMessage("joe", "ann", "", "s", 0, "t"), 0);
  EXPECT_TRUE(env.LoggedPrefix("Bdy queue error AA"));
}

// ---- address helpers ----------------------------------------------------------

std::string Envelope(const std::function<void(DFILE*)>& write) {
  // Every call makes its own environment, so cases cannot see each other's file. The file is
  // closed before it is read, so that buffered output has reached it.
  AgentEnv env;
  const std::string path = env.dir() + "/env.txt";
  DFILE* f = dfopen(path.c_str(), "w");
  write(f);
  dfclose(f);
  return ReadFile(path);
}

// Text after the closing bracket is kept, a missing closing bracket is added, and everything from
// a line end on is dropped, so an address cannot bring in a second R line. An empty address still
// writes "R<>".
TEST(SendMailAddressTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"joe@far.test", "R<joe@far.test>\r\n"},
      {"Joe <joe@far.test> (home)", "R<joe@far.test> (home)\r\n"},
      {"<joe@far.test", "R<joe@far.test>\r\n"},
      {"joe@far.test\r\nR<evil>", "R<joe@far.test>\r\n"},
      {"", "R<>\r\n"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(Envelope([&](DFILE* f) { SendMailAddress(f, 'R', in); }), out) << in;
}

// Blanks separate recipients just as commas do, so "Joe <joe@x>" gives two R lines; a name must be
// stripped with FixUpRecip before the list gets here. Empty pieces write nothing.
TEST(SplitRecipTest, ListsOfAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"a@x, b@y", "R<a@x>\r\nR<b@y>\r\n"},      {"a@x,,b@y", "R<a@x>\r\nR<b@y>\r\n"},
      {"a@x, b@y,", "R<a@x>\r\nR<b@y>\r\n"},     {"  ,a ", "R<a>\r\n"},
      {"Joe <joe@x>", "R<Joe>\r\nR<joe@x>\r\n"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Envelope([&](DFILE* f) { SplitRecip(f, in); }), out) << in;
}

TEST(FixUpRecipTest, ReducesToOneBareAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"Joe User <joe@far.test>", "joe@far.test"},
      {"joe@far.test (Joe User)", "joe@far.test "},
      {"<joe@far.test> (x)", "joe@far.test"},
      {"joe@far.test", "joe@far.test"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", in);
    EXPECT_EQ(FixUpRecip(buf), (int)std::strlen(out)) << in;
    EXPECT_STREQ(buf, out) << in;
  }
  // A null pointer counts as an empty address.
  EXPECT_EQ(FixUpRecip(nullptr), 0);
}

TEST(GoCreateMsgTest, WithoutComposeWindowAJobEnds) {
  // The environment has to exist before the globals are set, because its constructor clears
  // szMailAddress and bAutoStart.
  AgentEnv env;
  szMailAddress = "joe";
  bAutoStart = 1;
  // The call returns 1 even though no window can be opened; the failure shows in the log and in
  // the close request, which is counted once Pump has dispatched it.
  EXPECT_EQ(GoCreateMsg(), 1);
  EXPECT_TRUE(env.Logged("[E] no compose window available"));
  env.Pump();
  EXPECT_EQ(AgentEnv::closes, 1);
}

}  // namespace
