// Local mailbox browsing: the header picker, the list line, the incremental
// scan, Read, Hold, Delete and the purge at exit, on fixture mailboxes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "platform/cells.h"
#include "reader/headers.h"
#include "reader/list_flags.h"
#include "reader/mailbox_index.h"
#include "reader/message_view.h"
#include "reader/reader_state.h"
#include "tests/reader/reader_env.h"

using namespace reader;

namespace {

// Each test writes a fixture mailbox, scans it into the index and the in-memory list, then selects
// a line and acts on it, so Read, Hold, Delete and the purge work on offsets taken by the last
// scan. MsgIndex, nMsgs, the szHdr fields and the view are globals shared by these steps. Deleting
// marks a message and drops its list line; the mailbox file changes later, when PurgeMailbox runs.
// The first tests call the header parser and line formatter directly, without a mailbox.
constexpr int kInputEdit = 5620;  // the Input dialog's edit field

class BrowseTest : public ::testing::Test {
 protected:
  ReaderEnv env;
  MemoryView& view = Memory();

  // Messages numbered 1 to 9 with default subjects have the same length, because the number is the
  // sole difference. The offset checks rely on this: message 3 starts at 2 * Msg(1).size().
  std::string Msg(int i, const std::string& subject = "") {
    return Message("<u" + std::to_string(i) + "@x.test>",
                   {"From: user" + std::to_string(i) + "@x.test",
                    "Subject: " + (subject.empty() ? "message " + std::to_string(i) : subject),
                    "Date: Sat, 05 Feb 1994 10:00:00 -0500"},
                   {"body of " + std::to_string(i)});
  }
  std::string Five() {
    std::string all;
    for (int i = 1; i <= 5; ++i) all += Msg(i);
    return all;
  }
  // ASSERT_TRUE leaves this helper but not the calling test, so a test goes on after a failed
  // selection. The number is the message's own, not its place in the list.
  void Select(unsigned n) { ASSERT_TRUE(view.Select(n)) << "no list line " << n; }
};

TEST(HeaderPicker, ValueSkipsTheNameAndTheColonsAndBlanksAfterIt) {
  EXPECT_STREQ(HeaderValue("Subject: hello"), "hello");
  // The name ends at the first colon or blank, and the whole run of both after it is skipped; a
  // line with neither has an empty value.
  EXPECT_STREQ(HeaderValue("Subject:::  : x"), "x");
  EXPECT_STREQ(HeaderValue("From joe"), "joe");
  EXPECT_STREQ(HeaderValue("nothing"), "");
}

TEST(HeaderPicker, LinesFillTheirFieldsAndTheEmptyLineEndsTheHeader) {
  struct Case {
    const char* line;
    int flag;
    int result;
    const char* subject;
  } cases[] = {
      {"Subject: Hi there  \r\n", 1, 1, "Hi there"},
      {"   Subject: indented\n", 1, 1, "indented"},  // spaces are skipped
      {"subject: small\n", 1, 1, ""},                // case-sensitive
      {"X-Other: x\n", 1, 1, ""},
      {"\tSubject: tabbed\n", 1, 1, ""},  // a tab is not: it goes on with X-Other
      {"\r\n", 1, 0, ""},
      {"    \n", 1, 0, ""},
      {"Subject: after the header\n", 0, 0, ""},
  };
  for (const Case& c : cases) {
    szHdrSubject.clear();
    std::string line = c.line;
    EXPECT_EQ(ParseHeaderLine(line.data(), c.flag), c.result) << c.line;
    EXPECT_STREQ(szHdrSubject, c.subject) << c.line;
  }
  std::string cut = "Date: Tue, 1 Mar 1994 10:00:00 -0500 (a long comment about the zone that goes on)\n";
  ParseHeaderLine(cut.data(), 1);
  EXPECT_EQ(szHdrDate.size(), 50u);
  std::string twice = "Subject: second\n";
  ParseHeaderLine(twice.data(), 1);
  EXPECT_STREQ(szHdrSubject, "second");
  // A folded value goes on in the lines that begin with a blank, and is
  // decoded whole; the next field ends it.
  for (std::string line :
       {"Subject: =?utf-8?q?Gr=C3=BC?=\r\n", "\t=?utf-8?q?=C3=9Fe?= from\r\n", "  K\xC3\xB6ln\r\n"})
    ParseHeaderLine(line.data(), 1);
  EXPECT_STREQ(szHdrSubject, "Grüße from  Köln");
  for (std::string line :
       {"From: =?ISO-8859-1?Q?Fran=E7ois?= <f@x.test>\r\n", " (work)\r\n", "X-Next: y\r\n", " more\r\n"})
    ParseHeaderLine(line.data(), 1);
  EXPECT_STREQ(szHdrFrom, "François <f@x.test> (work)");
  EXPECT_EQ(szRawFrom, "=?ISO-8859-1?Q?Fran=E7ois?= <f@x.test> (work)");
}

TEST(ListLine, DatesShowDayMonthAndTwoDigitsOfTheYear) {
  struct Case {
    const char* date;
    const char* shown;
  } cases[] = {
      {"Sat, 05 Feb 1994 10:00:00", " 5 Feb 94"},
      {"Thu, 31 Dec 2026 23:59:59 +0000", "31 Dec 26"},
      {"1 Jan 2000 00:00:00 GMT", " 1 Jan 00"},
      {"5 Feb 94", " 5 Feb 94"},
      {"Mon, 7 Feb 94", " 7 Feb 94"},
      {"", "         "},
      {"yesterday at noon", "yesterday"},  // another form: cut to the column
      // Near the usual form: read as the general rule reads them.
      {"05  Feb  1994", " 5 Feb 94"},
      {"Sat,  5 Feb 1994", " 5 Feb 94"},
      {"5 Sept 1994", " 5 Sept 1"},
      {"123 Feb 1994", "123 Feb 1"},
      {"5 Feb 1994x", " 5 Feb 19"},
      {"0 Feb 1994", " 0 Feb 19"},
      {"32 Feb 1994", "32 Feb 19"},
      {"5 Fe1 1994", " 5 Fe1 19"},
      {"5 Feb 123456789", " 5 Feb 89"},
  };
  for (const Case& c : cases) EXPECT_EQ(ListDate(c.date), c.shown) << c.date;
}

TEST(ListLine, ColumnsAreMeasuredInCellsAndKeepTheirPlaces) {
  // The cells where the date and the subject begin are the same whatever
  // the sender, subject and number hold; the line keeps its width, so the
  // count and the offset stay in place.
  static const std::string longSubject(80, 's');
  struct Case {
    unsigned number;
    const char* from;
    const char* subject;
    unsigned long offset;
    char flag;
  } cases[] = {
      {3, "someone.with.a.long.name@x.test", "plain ASCII subject", 1234, ' '},
      {3, "Carla Díaz", "Café — an em dash", 1234, 'N'},
      {3, "日本語 <jp@x.test>", "日本語", 1234, 'D'},
      {1005, "Renée", "a four-digit number", 1234, ' '},
      {7, "x", longSubject.c_str(), 12345678, ' '},
  };
  int lineCells = -1;
  for (const Case& c : cases) {
    szHdrFrom = c.from;
    szHdrSubject = c.subject;
    szHdrDate = "Thu, 31 Dec 2026 10:00:00";
    const std::string line = FormatListLine(c.number, 4, c.offset, c.flag);
    const std::size_t date = CellCut(line, 22), subject = CellCut(line, 32);
    EXPECT_EQ(line.substr(date, 10), "31 Dec 26 ") << line;
    EXPECT_EQ(ListFlag(line), c.flag) << line;
    EXPECT_NE(line[subject], ' ') << line;
    EXPECT_EQ(CellWidth(line.substr(0, date)), 22) << line;
    // The line ends in the count and the offset, and keeps its width.
    char tail[32];
    std::snprintf(tail, sizeof tail, "  %3u %5lu", 4u, c.offset);
    EXPECT_EQ(line.substr(line.size() - std::strlen(tail)), tail) << line;
    if (lineCells < 0) lineCells = CellWidth(line);
    EXPECT_EQ(CellWidth(line), lineCells) << line;
  }
  EXPECT_EQ(lineCells, 96);
  // The fields cut a UTF-8 value at a whole character.
  szHdrSubject = (std::string(59, 's') + "é").c_str();
  EXPECT_EQ(szHdrSubject.size(), 59u);
}

TEST(ListLine, FlagsAreSetInPlace) {
  szHdrFrom = "joe";
  szHdrSubject = "hi";
  szHdrDate = "";
  std::string line = FormatListLine(1234, 3, 0);
  EXPECT_EQ(ListFlag(line), ' ');
  EXPECT_TRUE(SetListFlag(&line, kDeletedFlag));
  EXPECT_FALSE(SetListFlag(&line, kDeletedFlag));
  EXPECT_EQ(line.substr(0, 7), "1234 D ");
}

TEST_F(BrowseTest, NoMailboxAndAnEmptyOneGiveAnEmptyList) {
  ScanMailbox(hWndMain);
  EXPECT_TRUE(view.lines.empty());
  WriteFile(env.mailbox(), "");
  ScanMailbox(hWndMain);
  EXPECT_TRUE(view.lines.empty());
  EXPECT_EQ(nMsgs, 0u);
}

TEST_F(BrowseTest, TheScanIndexesOnlyWhatWasAppended) {
  WriteFile(env.mailbox(), Msg(1));
  ScanMailbox(hWndMain);
  ASSERT_EQ(view.lines.size(), 1u);
  const std::string first = view.lines[0];
  EXPECT_TRUE(env.Logged("Read 1 messages from " + std::string(szMailboxPath.c_str()) +
                         ".  LastSize=" + std::to_string(Msg(1).size())));
  AppendFile(env.mailbox(), Msg(2) + Msg(3));
  ScanMailbox(hWndMain);
  ASSERT_EQ(view.lines.size(), 3u);
  EXPECT_EQ(view.lines[0], first);
  EXPECT_EQ(view.lines[1].substr(0, 4), "002 ");
  EXPECT_EQ(view.lines[2].substr(0, 4), "003 ");
  EXPECT_EQ(MsgIndex[1].lStart, (long)Msg(1).size());
  // The entry after the last message holds the end of the mailbox, so a message's length is the
  // difference between two neighbouring entries.
  EXPECT_EQ(MsgIndex[3].lStart, (long)(Msg(1).size() * 3));
  // The separator and three header lines; the offset is the separator's.
  char tail[16];
  std::snprintf(tail, sizeof tail, "%3u %5zu", 4u, 2 * Msg(1).size());
  EXPECT_EQ(view.lines[2].substr(view.lines[2].size() - 9), tail);
  env.ClearLog();
  ScanMailbox(hWndMain);  // nothing new: not even read
  EXPECT_TRUE(env.log.empty());
}

TEST_F(BrowseTest, FieldsAreClearedAtEachSeparator) {
  WriteFile(env.mailbox(), Msg(1, "the first") + Message("<x@y>", {"X-Nothing: here"}, {"no fields"}));
  ScanMailbox(hWndMain);
  ASSERT_EQ(view.lines.size(), 2u);
  EXPECT_EQ(view.lines[1].substr(6, 81), std::string(81, ' '));
}

TEST_F(BrowseTest, TextBeforeTheFirstSeparatorAndLongLinesDoNotMakeMessages) {
  const std::string longLine(300, 'x');
  // A long line whose later part reads "From " starts no message.
  WriteFile(env.mailbox(),
            "stray text\r\n" + Msg(1) +
                Message("<a@b>", {"Subject: long"}, {std::string(127, 'y') + "From inside", longLine}));
  ScanMailbox(hWndMain);
  ASSERT_EQ(nMsgs, 2u);
  // "stray text" and its CR LF are 12 bytes, so the first message starts at offset 12.
  EXPECT_EQ(MsgIndex[0].lStart, 12);
}

TEST_F(BrowseTest, MoreThanTwoHundredMessagesAreAllIndexedInNumberOrder) {
  std::string all;
  for (int i = 1; i <= 1005; ++i) all += Msg(i);
  WriteFile(env.mailbox(), all);
  ScanMailbox(hWndMain);
  ASSERT_EQ(nMsgs, 1005u);
  ASSERT_EQ(view.lines.size(), 1005u);
  // Numbers are padded to three digits and grow to four at 1000, where ordering the lines as text
  // would put "1000" before "999".
  EXPECT_EQ(view.lines[998].substr(0, 4), "999 ");
  EXPECT_EQ(view.lines[999].substr(0, 5), "1000 ");
  EXPECT_EQ(view.lines[1004].substr(0, 5), "1005 ");
  Select(1005);
  ASSERT_EQ(ReadMessage(hWndMain), 1);
  EXPECT_EQ(view.viewText, Msg(1005));
}

TEST_F(BrowseTest, AMailboxThatShrankIsIndexedAfresh) {
  WriteFile(env.mailbox(), Five());
  ScanMailbox(hWndMain);
  Select(2);
  DeleteMessage(hWndMain);
  // Two messages are shorter than the five already scanned, and this drop in size is what makes
  // the scan start over.
  WriteFile(env.mailbox(), Msg(4) + Msg(5));  // another program rewrote it
  ScanMailbox(hWndMain);
  ASSERT_EQ(nMsgs, 2u);
  ASSERT_EQ(view.lines.size(), 2u);
  EXPECT_EQ(MsgIndex[1].lStart, (long)Msg(4).size());
  Select(1);
  ASSERT_EQ(ReadMessage(hWndMain), 1);
  EXPECT_EQ(view.viewText, Msg(4));
  // The mark belonged to the old file: nothing is deleted.
  EXPECT_EQ(PurgeMailbox(hWndMain), 1);
  EXPECT_EQ(ReadFile(env.mailbox()), Msg(4) + Msg(5));
}

TEST_F(BrowseTest, ReadShowsTheMessageOpenedAtTheEndOfItsHeader) {
  WriteFile(env.mailbox(), Msg(1) + Msg(2));
  ScanMailbox(hWndMain);
  EXPECT_EQ(ReadMessage(hWndMain), 0);  // nothing selected
  Select(2);
  ASSERT_EQ(ReadMessage(hWndMain), 1);
  EXPECT_EQ(view.viewText, Msg(2));  // up to the mailbox size of the last scan
  EXPECT_EQ(view.viewScroll, 4);
  EXPECT_EQ(view.status, "Number: 2 Filename: " + std::string(szMailboxPath.c_str()) + " Start: " +
                             std::to_string(Msg(1).size()) + " Bytes: " + std::to_string(Msg(2).size()));
  EXPECT_EQ(ReadFile(env.mailbox()), Msg(1) + Msg(2));
}

TEST_F(BrowseTest, AMessageTooLongForTheViewGoesToTheViewer) {
  WriteFile(env.mailbox(), Message("<a@b>", {"Subject: big"}, {std::string(70000, 'z')}));
  ScanMailbox(hWndMain);
  Select(1);
  EXPECT_EQ(ReadMessage(hWndMain), 0);
  EXPECT_EQ(view.status.rfind("attempt to get ", 0), 0u);
  ASSERT_EQ(env.started.size(), 1u);
  EXPECT_EQ(env.started[0], "viewer " + std::string(szMailboxPath.c_str()));
}

TEST_F(BrowseTest, HoldAppendsTheMessageToTheNamedFileEachTime) {
  WriteFile(env.mailbox(),
            Msg(1) + Message("<b@c>", {"From: b@c.test", "Reply-To: r@c.test", "Date: 5 Feb 94"},
                             {"line with blanks   ", "", "last"}));
  ScanMailbox(hWndMain);
  Select(2);
  SetDialogDriver([](HWND dlg, const char*) {
    TypeDlgItemText(dlg, kInputEdit, "saved.txt");
    ClickDlgButton(dlg, IDOK);
  });
  SaveMessage();
  SaveMessage();  // the prompt offers the name typed last
  // The separator is the agent's: the sender's address and the time.
  const std::string held = ReadFile(env.dir() + "/saved.txt");
  const std::regex once(
      "From b@c\\.test [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\r\n"
      "From: b@c\\.test\r\nReply-To: r@c\\.test\r\nDate: 5 Feb 94\r\n\r\nline with blanks\r\n\r\nlast\r\n");
  EXPECT_TRUE(std::regex_match(held.substr(0, held.size() / 2), once)) << held;
  EXPECT_EQ(held.substr(0, held.size() / 2), held.substr(held.size() / 2));
  EXPECT_TRUE(env.Logged("Message saved in saved.txt, ok"));
}

// What mbox readers make of the held file: Python's mailbox module, one
// line "<subject>|<first body line>" per message.
std::string MboxMessages(const std::string& path) {
  const std::string cmd =
      "python3 -c 'import mailbox,sys\n"
      "for m in mailbox.mbox(sys.argv[1]): print(\"%s|%s\" % (m[\"Subject\"], "
      "m.get_payload().splitlines()[:1]))' " +
      path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST_F(BrowseTest, HeldFilesAreMailboxesThatMboxReadersRead) {
  if (std::system("python3 -c 'import mailbox' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 here";
  // No From header (MAILER-DAEMON stands in), an encoded name, a body line
  // that reads like a separator (escaped in the mailbox already, and again
  // where the stored text holds it unescaped).
  WriteFile(env.mailbox(),
            Message("<>", {"Subject: no sender"}, {"only text"}) +
                Message("<a@b>", {"From: =?utf-8?q?J=C3=BCrgen?= <j@b.test>", "Subject: named"},
                        {">From the start", "end"}));
  ScanMailbox(hWndMain);
  SetDialogDriver([](HWND dlg, const char*) {
    TypeDlgItemText(dlg, kInputEdit, "held.mbox");
    ClickDlgButton(dlg, IDOK);
  });
  Select(1);
  SaveMessage();
  Select(2);
  SaveMessage();
  const std::string held = ReadFile(env.dir() + "/held.mbox");
  EXPECT_EQ(held.rfind("From MAILER-DAEMON ", 0), 0u) << held;
  EXPECT_NE(held.find("\r\nFrom j@b.test "), std::string::npos) << held;
  EXPECT_EQ(MboxMessages(env.dir() + "/held.mbox"), "no sender|['only text']\nnamed|['>From the start']\n");
}

// Another program took the first message out and new mail of the same
// size came in: the file is as long as before and a message still begins
// where the last one did, but every message moved. Deleting by the old
// offsets would take out a message that was never marked.
TEST_F(BrowseTest, AMailboxRewrittenToTheSameSizeIsNotPurgedByOldOffsets) {
  WriteFile(env.mailbox(), Five());
  ScanMailbox(hWndMain);
  Select(2);
  DeleteMessage(hWndMain);
  const std::string rewritten = Msg(2) + Msg(3) + Msg(4) + Msg(5) + Msg(6);
  ASSERT_EQ(rewritten.size(), Five().size());
  WriteFile(env.mailbox(), rewritten);
  EXPECT_EQ(PurgeMailbox(hWndMain), 0);
  EXPECT_EQ(ReadFile(env.mailbox()), rewritten);
}

TEST_F(BrowseTest, DeletingTwoAndFourOfFiveKeepsTheRestAndLaterMail) {
  WriteFile(env.mailbox(), Five());
  ScanMailbox(hWndMain);
  for (unsigned n : {2u, 4u}) {
    Select(n);
    DeleteMessage(hWndMain);
  }
  // The lines stay, marked; the one after a deleted line is selected.
  ASSERT_EQ(view.lines.size(), 5u);
  EXPECT_EQ(ListFlag(view.lines[1]), kDeletedFlag);
  EXPECT_EQ(ListFlag(view.lines[3]), kDeletedFlag);
  EXPECT_EQ(view.selected, 4);
  AppendFile(env.mailbox(), Msg(6));  // arrived after the last scan
  ASSERT_EQ(PurgeMailbox(hWndMain), 1);
  EXPECT_EQ(ReadFile(env.mailbox()), Msg(1) + Msg(3) + Msg(5) + Msg(6));
  EXPECT_EQ(ReadFile(env.mail() + "/joe.bak"), Five() + Msg(6));
}

TEST_F(BrowseTest, APurgeThatCannotWriteRestoresTheMailbox) {
  std::string big;
  for (int i = 1; i <= 40; ++i) big += Msg(i);
  WriteFile(env.mailbox(), big);
  ScanMailbox(hWndMain);
  Select(1);
  DeleteMessage(hWndMain);
  // The size limit would hold for the rest of the process, so the purge runs in a child, which
  // inherits the index and the mark.
  const pid_t child = fork();
  if (child == 0) {
    // Writes past 1000 bytes fail (as on a full disk).
    std::signal(SIGXFSZ, SIG_IGN);
    // The 39 messages to keep hold over 1400 bytes in their Date lines alone, so the rewrite must
    // hit the limit. The old mailbox is just as large and has to come back without being written
    // out again.
    rlimit lim{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    // _exit ends the child at once, so it neither runs the fixture's cleanup nor goes on with the
    // remaining tests.
    _exit(PurgeMailbox(hWndMain) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Without the ignored SIGXFSZ the child would be killed by that signal and fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(env.mailbox()), big);
}

TEST_F(BrowseTest, NothingMarkedMeansNothingRewritten) {
  WriteFile(env.mailbox(), Five());
  ScanMailbox(hWndMain);
  EXPECT_EQ(PurgeMailbox(hWndMain), 1);
  EXPECT_FALSE(Exists(env.mail() + "/joe.bak"));
}

}  // namespace

namespace {

class MarksTest : public BrowseTest {};

TEST(ReadMarks, MessageHashKeepsTheValuesStoredFilesHold) {
  // The read marks of earlier runs are these hashes: a changed function
  // would show every message as new again.
  const std::string head = "From a@b.test Sat Feb  5 10:00:00 1994\r\nSubject: \xc3\xa9t\xc3\xa9\r\n";
  EXPECT_EQ(MessageHash(head.data(), head.size(), 4242), 0x624089ea84fa29beULL);
  EXPECT_EQ(MessageHash(head.data(), 8, 8), 0xfb22250c89ba8989ULL);
}

TEST_F(MarksTest, NewMarksGoWhenReadAndStayGoneInTheNextRunAndAfterThePurge) {
  WriteFile(env.mailbox(), Five());
  ScanMailbox(hWndMain);
  for (const std::string& line : view.lines) EXPECT_EQ(ListFlag(line), kNewFlag) << line;
  Select(2);
  ASSERT_EQ(ReadMessage(hWndMain), 1);
  EXPECT_EQ(ListFlag(view.lines[1]), ' ');
  Select(4);
  DeleteMessage(hWndMain);
  // The next run: what was read is remembered beside the mailbox.
  EXPECT_TRUE(Exists(env.mailbox() + ".seen"));
  ForgetReadState();
  ResetIndex();
  view.ClearList();
  ScanMailbox(hWndMain);
  EXPECT_EQ(ListFlag(view.lines[0]), kNewFlag);
  EXPECT_EQ(ListFlag(view.lines[1]), ' ');
  // The purge moves message 2 nowhere, but 5 to 4's place: the marks
  // follow the messages, not the offsets.
  Select(1);
  DeleteMessage(hWndMain);
  Select(5);
  ASSERT_EQ(ReadMessage(hWndMain), 1);
  ASSERT_EQ(PurgeMailbox(hWndMain), 1);
  ForgetReadState();
  view.ClearList();
  ScanMailbox(hWndMain);
  ASSERT_EQ(view.lines.size(), 4u);
  std::string flags;
  for (const std::string& line : view.lines) flags += ListFlag(line);
  EXPECT_EQ(flags, " NN ");  // messages 2, 3, 4, 5
  EXPECT_EQ(ReadFile(env.mailbox()), Msg(2) + Msg(3) + Msg(4) + Msg(5));
}

TEST_F(MarksTest, DeleteTogglesAndUndeleteTakesTheMarkBack) {
  WriteFile(env.mailbox(), Five());
  ScanMailbox(hWndMain);
  Select(3);
  DeleteMessage(hWndMain);
  EXPECT_EQ(ListFlag(view.lines[2]), kDeletedFlag);
  EXPECT_EQ(MarkedForPurge(), 1u);
  EXPECT_EQ(view.selected, 3);  // the next line
  Select(3);
  DeleteMessage(hWndMain);  // the same key again
  EXPECT_EQ(ListFlag(view.lines[2]), kNewFlag);
  EXPECT_EQ(MarkedForPurge(), 0u);
  Select(3);
  DeleteMessage(hWndMain);
  UndeleteMessage(hWndMain);  // works on the line selected after the Delete
  EXPECT_EQ(MarkedForPurge(), 1u);
  Select(3);
  UndeleteMessage(hWndMain);
  EXPECT_EQ(MarkedForPurge(), 0u);
  EXPECT_EQ(PurgeMailbox(hWndMain), 1);
  EXPECT_EQ(ReadFile(env.mailbox()), Five());
}

TEST_F(MarksTest, TheListSearchLooksAtSenderAndSubjectFromTheNextLine) {
  WriteFile(env.mailbox(), Msg(1, "Lunch on Friday") + Msg(2, "the report") + Msg(3, "FRIDAY again") +
                               Msg(4, "dated 5 Feb"));
  ScanMailbox(hWndMain);
  Select(1);
  EXPECT_TRUE(FindInList("friday"));
  EXPECT_EQ(view.selected, 2);
  EXPECT_TRUE(FindInList("friday"));  // past the end: from the top again
  EXPECT_EQ(view.selected, 0);
  EXPECT_TRUE(FindInList("user2@"));  // the sender
  EXPECT_EQ(view.selected, 1);
  EXPECT_FALSE(FindInList("Feb 94"));  // the date column is not searched
  EXPECT_EQ(view.selected, 1);
  EXPECT_EQ(view.status, "Not found in the list: Feb 94");
}

TEST(MessageView, LongLinesWrapAtBlanksAndKeepTheirLineEnds) {
  const std::string text =
      "From x\r\nSubject: a subject that is long\r\n\r\nshort\r\n" + std::string(25, 'w') + "\n";
  int rows = 0;
  EXPECT_EQ(WrapForView(text, 12, 3, &rows),
            "From x\r\nSubject: a\r\nsubject that\r\nis long\r\n\r\nshort\r\n" + std::string(12, 'w') + "\n" +
                std::string(12, 'w') + "\nw\n");
  EXPECT_EQ(rows, 5);  // the header's three lines take five rows
  EXPECT_EQ(WrapForView(text, 0, 3, &rows), text);
  EXPECT_EQ(rows, 3);
}

TEST_F(MarksTest, TheViewWrapsToItsWidthAndSearchesItsText) {
  WriteFile(env.mailbox(), Message("<a@b>", {"Subject: s"}, {"one two three four five six", "and the end"}));
  ScanMailbox(hWndMain);
  view.columns = 10;
  Select(1);
  ASSERT_EQ(ReadMessage(hWndMain), 1);
  EXPECT_NE(view.viewText.find("\r\none two\r\nthree four\r\nfive six\r\n"), std::string::npos)
      << view.viewText;
  // Opened at the end of the header, whose long separator line wrapped too.
  const std::string head = view.viewText.substr(0, view.viewText.find("\r\n\r\n") + 2);
  EXPECT_EQ(view.viewScroll, (int)std::count(head.begin(), head.end(), '\n'));
  EXPECT_GT(view.viewScroll, 2);
  ToggleWrap();
  EXPECT_NE(view.viewText.find("one two three four five six"), std::string::npos);
  EXPECT_TRUE(FindInView("THE"));
  const std::size_t first = view.selFrom;
  EXPECT_EQ(view.viewText.substr(first, 3), "the");
  EXPECT_TRUE(FindInView("the"));  // the next one, then round to the first
  EXPECT_TRUE(FindInView("the"));
  EXPECT_EQ(view.selFrom, first);
  EXPECT_FALSE(FindInView("absent"));
}

}  // namespace
