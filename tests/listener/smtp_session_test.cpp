// The SMTP session: command replies, the records of the spool entry, the
// data-phase transformations, RSET, several messages per connection and
// what is left behind when a connection ends early.
#include "tests/listener/smtp_session_test.h"

#include <sys/time.h>

#include <regex>

#include "platform/files.h"

using namespace listener;

namespace {

// Plays an SMTP client against the session code and checks the replies, the spool files, the log
// and the agent starts. A test opens a connection, which yields an index into CONNECTS, and sends
// text with Say, which hands back the replies to that text. The first entry is made on accept, and
// after a saved message the next MAIL or RCPT makes a new one. File names must therefore be read
// from CONNECTS before or after that point, depending on which message is meant.
struct CommandCase {
  std::vector<std::string> lines;  // sent after the greeting
  std::string lastReply;           // reply to the last line
};

class CommandTable : public SessionTest, public ::testing::WithParamInterface<CommandCase> {};

// Each line is sent on its own, so a missing or doubled reply is pinned to its command; of the
// reply texts only the last is compared.
TEST_P(CommandTable, OneReplyPerCommand) {
  const CommandCase& tc = GetParam();
  const int k = Open();
  std::vector<std::string> replies;
  for (const std::string& line : tc.lines) {
    const auto r = Say(k, line + "\r\n");
    ASSERT_EQ(r.size(), 1u) << "one reply to " << line;
    replies.push_back(r[0]);
  }
  EXPECT_EQ(replies.back(), tc.lastReply);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CommandTable,
    ::testing::Values(
        CommandCase{{"HELO client.test"}, "250 pleased to meet you"},
        CommandCase{{"HELP"}, "500 not implemented"}, CommandCase{{"TURN"}, "500 not implemented"},
        CommandCase{{"EXPN root"}, "500 not implemented"}, CommandCase{{"HEL"}, "500 UNKNOWN CMD"},
        CommandCase{{"STARTTLS"}, "500 UNKNOWN CMD"}, CommandCase{{""}, "500 UNKNOWN CMD"},
        CommandCase{{"NOOP"}, "200 OK"}, CommandCase{{"RSET"}, "250 ok its done"},
        CommandCase{{"VRFY root"}, "503 don't know him"},
        CommandCase{{"VRFY <root>"}, "250 ok, its for <root>"},
        // Text after the bracket stays, but for the parameters of the
        // extensions offered, which are answered here.
        CommandCase{{"MAIL FROM:<a@b.test> RET=HDRS"}, "250 great, its from <a@b.test> RET=HDRS"},
        CommandCase{{"MAIL FROM:<a@b.test> SIZE=10"}, "250 great, its from <a@b.test>"},
        CommandCase{{"MAIL FROM:<a@b.test> size=10 RET=HDRS  BODY=8BITMIME ENVID=x"},
                    "250 great, its from <a@b.test> RET=HDRS ENVID=x"},
        CommandCase{{"MAIL FROM:<a@b.test> SIZE=abc"}, "501 5.5.4 Syntax error in SIZE parameter"},
        CommandCase{{"MAIL FROM:<a@b.test> SIZE=-5"}, "501 5.5.4 Syntax error in SIZE parameter"},
        CommandCase{{"MAIL FROM:<a@b.test> SIZE="}, "501 5.5.4 Syntax error in SIZE parameter"},
        CommandCase{{"MAIL FROM:<a@b.test> SIZE=12x"}, "501 5.5.4 Syntax error in SIZE parameter"},
        // No extension with RCPT parameters is offered.
        CommandCase{{"MAIL FROM:<a>", "RCPT TO:<root> NOTIFY=NEVER"},
                    "555 5.5.4 RCPT TO parameters not recognized"},
        CommandCase{{"MAIL FROM:<a>", "RCPT TO:<root> NOTIFY=NEVER", "DATA"},
                    "503 Must have recipient and sender first!"},
        // HELO (or EHLO) in a transaction starts it over.
        CommandCase{{"MAIL FROM:<a>", "RCPT TO:<root>", "HELO client.test", "DATA"},
                    "503 Must have recipient and sender first!"},
        CommandCase{{"MAIL FROM:<a>", "RCPT TO:<root>", "HELO client.test", "RCPT TO:<root>", "DATA"},
                    "503 Must have recipient and sender first!"},
        CommandCase{{"MAILFROM:<a>"}, "250 great, its from <a>"},
        CommandCase{{"mail from:<>"}, "250 great, its from <>"},
        CommandCase{{"MAIL FROM:a@b.test"}, "500 invalid syntax for <me>"},
        // Header values are read back in pieces of 143 characters: a longer
        // one would let its tail be taken for a record of its own.
        CommandCase{{"MAIL FROM:<" + std::string(141, 'a') + ">"},
                    "250 great, its from <" + std::string(141, 'a') + ">"},
        CommandCase{{"MAIL FROM:<" + std::string(130, 'a') + ">" + std::string(12, ' ') + "R<x@other.test>"},
                    "501 path too long"},
        CommandCase{{"RCPT TO:<root>" + std::string(137, ' ')},
                    "250 ok, its for <root>" + std::string(137, ' ')},
        CommandCase{{"RCPT TO:<root>" + std::string(138, ' ') + "Q/etc/passwd"}, "501 path too long"},
        CommandCase{{"RCPT TO:root"}, "550 invalid syntax for <me>"},
        CommandCase{{"RCPT TO:<nobody>"}, "503 unknown user <nobody>"},
        CommandCase{{"DATA"}, "503 Must have recipient and sender first!"},
        CommandCase{{"MAIL FROM:<a>", "DATA"}, "503 Must have recipient and sender first!"},
        CommandCase{{"RCPT TO:<root>", "DATA"}, "503 Must have recipient and sender first!"},
        CommandCase{{"RCPT TO:<root>", "MAIL FROM:<a>", "DATA"}, "354 ok, send it"},
        CommandCase{{"MAIL FROM:<a>", "RCPT TO:<root>", "RSET", "DATA"},
                    "503 Must have recipient and sender first!"},
        CommandCase{{"MAIL FROM:<a>", "RCPT TO:<nobody>", "DATA"},
                    "503 Must have recipient and sender first!"},
        // A command longer than the input buffer is refused as a whole:
        // one reply, and no part of it is taken for a command.
        CommandCase{{"NOOP" + std::string(506, ' ')}, "500 line too long"},
        CommandCase{{"RCPT TO:<root>" + std::string(100000, ' ') + "QUIT"}, "500 line too long"},
        CommandCase{{"quit"}, "221 Goodbye"}));

TEST_F(SessionTest, AcceptCreatesEntryAndGreets) {
  // Connect is used here because the greeting itself is under test and must still be in the
  // output.
  const int k = Connect("127.0.0.1", 4321);
  const connect_info& c = CONNECTS[k];
  const auto greeting = Replies(c.s);
  ASSERT_EQ(greeting.size(), 1u);
  EXPECT_EQ(greeting[0], "220 mailhost.test WS_ORVEX (94.02.07) SMTP server ready for fun");
  EXPECT_EQ(nConnects, 1);
  // Being written: body and working header only, nothing the queue finds.
  const auto files = SpoolFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].substr(0, 4), "DBDY");
  EXPECT_EQ(files[1].substr(0, 4), "nHDR");
  EXPECT_TRUE(FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str()).empty());
  EXPECT_TRUE(LogHas("[" + std::to_string(c.s) + "] accept from 127.0.0.1 port 4321 \n H" +
                     std::string(c.spool.hdrname) + " B" + std::string(c.spool.bdyname)));
  EXPECT_TRUE(LogHas("connect from 127.0.0.1"));
}

TEST_F(SessionTest, SavedMessageRecordsAndAgentStart) {
  const int k = Open("127.0.0.1");
  const std::string hdr = std::string(CONNECTS[k].spool.hdrname);
  const std::string hdrNative = NativePath(hdr.c_str());
  const std::string bdy = std::string(CONNECTS[k].spool.bdyname);
  const std::string bdyNative = NativePath(bdy.c_str());
  EXPECT_EQ(
      Say(k,
          "HELO x\r\nMAIL FROM:<sender@else.test> RET=FULL\r\nRCPT TO:<root>\r\n"
          "RCPT TO:<postmaster>\r\nDATA\r\n"),
      (std::vector<std::string>{"250 pleased to meet you", "250 great, its from <sender@else.test> RET=FULL",
                                "250 ok, its for <root>", "250 ok, its for <root>", "354 ok, send it"}));
  EXPECT_TRUE(fakeNet.started.empty());
  EXPECT_EQ(Say(k, "Subject: hi\r\n\r\nline one\r\n.\r\n"),
            (std::vector<std::string>{"250 Ok, message saved"}));
  EXPECT_EQ(ReadFile(hdrNative), "Q" + bdy + "\r\nS<sender@else.test> RET=FULL\r\nR<root>\r\n");  // root once
  const std::string body = ReadFile(bdyNative);
  // From the greeting name and the address, by this host, with what and
  // which entry; no "for" with two recipients; the date with its zone.
  const std::regex received(
      "Received: from x \\(\\[127\\.0\\.0\\.1\\]\\) by mailhost\\.test \\(WS_ORVEX-94\\.02\\.07\\)\r\n"
      "  with SMTP id AA[0-9]{5}\\." +
      hdr.substr(hdr.size() - 8, 4) +
      "; (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n"
      "Subject: hi\r\n\r\nline one\r\n");
  EXPECT_TRUE(std::regex_match(body, received)) << body;
  ASSERT_EQ(fakeNet.started.size(), 1u);
  EXPECT_EQ(fakeNet.started[0], "ws_oxd " + hdr);
  EXPECT_EQ(CONNECTS[k].flags, SMTP_COMMAND);
  // The working header is gone; the entry sits under its queue name.
  for (const std::string& f : SpoolFiles()) EXPECT_NE(f[0], 'n') << f;
  EXPECT_EQ(FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str()).size(), 1u);
}

TEST_F(SessionTest, ReceivedRecordNamesTheGreetingAndTheOneRecipient) {
  const int k = Open();
  Say(k, "EHLO client.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<root>\r\nDATA\r\nhi\r\n.\r\n");
  std::string body = ReadFile(NativePath(CONNECTS[k].spool.bdyname));
  EXPECT_EQ(body.substr(0, body.find("\r\n")),
            "Received: from client.test ([127.0.0.1]) by mailhost.test (WS_ORVEX-94.02.07)");
  EXPECT_TRUE(std::regex_search(
      body, std::regex("^  with ESMTP id AA[0-9]{5}\\.[0-9A-F]{4} for <root>; ", std::regex::multiline)))
      << body;
  // A greeting name is shown with only the characters a host name has.
  Say(k,
      "HELO a\x01"
      "b(c)\"d\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<root>\r\nDATA\r\nhi\r\n.\r\n");
  body = ReadFile(NativePath(CONNECTS[k].spool.bdyname));
  EXPECT_EQ(
      body.rfind(
          "Received: from a?b?c??d ([127.0.0.1]) by mailhost.test (WS_ORVEX-94.02.07)\r\n  with SMTP id ", 0),
      0u)
      << body;
}

TEST_F(SessionTest, EhloListsTheExtensionsHeloStaysAsItWas) {
  const int k = Open();
  EXPECT_EQ(Say(k, "EHLO client.test\r\n"),
            (std::vector<std::string>{"250-mailhost.test pleased to meet you", "250-PIPELINING", "250-SIZE",
                                      "250 8BITMIME"}));
  // EHLO without a name is still answered in full, with four lines.
  EXPECT_EQ(Say(k, "ehlo\r\n").size(), 4u);
  EXPECT_EQ(Say(k, "HELO client.test\r\n"), (std::vector<std::string>{"250 pleased to meet you"}));
  lMaxMessageSize = 1000;
  EXPECT_EQ(Say(k, "EHLO client.test\r\n")[2], "250-SIZE 1000");
  // The limit is a global and zero means none; left at 1000 it would reach into later tests.
  lMaxMessageSize = 0;
}

TEST_F(SessionTest, SizeLimitRefusesWith552) {
  lMaxMessageSize = 200;
  const int k = Open();
  // Declared too big: refused at MAIL, nothing recorded.
  EXPECT_EQ(Say(k, "MAIL FROM:<a@b.test> SIZE=201\r\n"),
            (std::vector<std::string>{"552 message size exceeds fixed maximum message size"}));
  EXPECT_EQ(CONNECTS[k].flags, SMTP_COMMAND);
  EXPECT_EQ(Say(k, "MAIL FROM:<a@b.test> SIZE=99999999999999999999\r\n"),
            (std::vector<std::string>{"552 message size exceeds fixed maximum message size"}));
  // Declared small but longer: read to its end, refused, not queued; the
  // connection goes on, and a message within the limit is saved.
  EXPECT_EQ(Say(k, "MAIL FROM:<a@b.test> SIZE=200\r\nRCPT TO:<root>\r\nDATA\r\n").back(), "354 ok, send it");
  std::string big;
  for (int i = 0; i < 30; i++) big += "0123456789\r\n";
  EXPECT_EQ(Say(k, big + ".\r\n"),
            (std::vector<std::string>{"552 message size exceeds fixed maximum message size"}));
  EXPECT_TRUE(fakeNet.started.empty());
  EXPECT_TRUE(FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str()).empty());
  EXPECT_EQ(Say(k, "MAIL FROM:<a@b.test>\r\nRCPT TO:<root>\r\nDATA\r\nshort\r\n.\r\n").back(),
            "250 Ok, message saved");
  EXPECT_EQ(fakeNet.started.size(), 1u);
  lMaxMessageSize = 0;
}

struct DataCase {
  std::string sent;    // data-phase bytes before the final "."
  std::string stored;  // body after the Received record
};

class DataPhase : public SessionTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataPhase, StoredAsTheBodyFileHoldsIt) {
  const int k = Open();
  const std::string bdy = NativePath(CONNECTS[k].spool.bdyname);
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\n");
  // Lowered only after DATA is answered. Lines of 510 characters now span several receives and
  // must be put together again before the dot and From rules apply.
  fakeNet.maxRecv = 100;  // input arrives in pieces of 100 bytes
  EXPECT_EQ(Say(k, GetParam().sent + ".\r\n"), (std::vector<std::string>{"250 Ok, message saved"}));
  const std::string body = ReadFile(bdy);
  // The Received record takes two lines, the second starting with "  with "; the text after that
  // line's end is the client's own.
  const size_t afterReceived = body.find("\r\n", body.find("  with ")) + 2;
  EXPECT_EQ(body.substr(afterReceived), GetParam().stored);
}

// 510 characters fill one input piece, so this length marks the border between a whole line and a
// continued one.
const std::string x510(510, 'x');
const std::string y90(90, 'y');

INSTANTIATE_TEST_SUITE_P(
    Transformations, DataPhase,
    ::testing::Values(DataCase{"From me\r\n", ">From me\r\n"}, DataCase{"..\r\n", ".\r\n"},
                      DataCase{".From x\r\n", ">From x\r\n"}, DataCase{" .\r\n", " .\r\n"},
                      DataCase{"from me\r\n", "from me\r\n"}, DataCase{"From\r\n", "From\r\n"},
                      DataCase{"...\r\n", "..\r\n"},
                      // Every byte is kept: a bare CR, a NUL byte.
                      DataCase{"a\rb\r\n", "a\rb\r\n"},
                      DataCase{std::string("A\0B\r\n", 5), std::string("A\0B\r\n", 5)},
                      DataCase{"bare\nlf\r\n", "bare\r\nlf\r\n"}, DataCase{"\r\n\r\n", "\r\n\r\n"},
                      // Only CR LF "." CR LF ends the data: a dot line next to a
                      // bare LF is text, and what follows it is no command.
                      DataCase{"one\r\n.\nMAIL FROM:<x>\r\n", "one\r\n.\r\nMAIL FROM:<x>\r\n"},
                      DataCase{"one\n.\r\nQUIT\r\n", "one\r\n.\r\nQUIT\r\n"},
                      // A 600-character line is stored as one line.
                      DataCase{x510 + y90 + "\r\n", x510 + y90 + "\r\n"},
                      // A piece that continues a long line is text, not the end
                      // of the message, and keeps its dot and its "From ".
                      DataCase{x510 + ".\r\n", x510 + ".\r\n"}, DataCase{x510 + "..\r\n", x510 + "..\r\n"},
                      DataCase{x510 + "From x\r\n", x510 + "From x\r\n"},
                      // A line that fills the buffer exactly: its line end comes
                      // as a piece of its own and adds no empty line.
                      DataCase{x510 + "\r\nnext\r\n", x510 + "\r\nnext\r\n"},
                      DataCase{x510.substr(1) + "\r\nnext\r\n", x510.substr(1) + "\r\nnext\r\n"},
                      // The CR of a CR LF at the end of a piece, and a bare CR there.
                      DataCase{x510.substr(1) + "\r\n", x510.substr(1) + "\r\n"},
                      DataCase{x510.substr(1) + "\rz\r\n", x510.substr(1) + "\rz\r\n"}));

TEST_F(SessionTest, RecipientAndHopLimits) {
  nMaxRcpt = 2;
  const int k = Open();
  const std::string bdy = std::string(CONNECTS[k].spool.bdyname);
  EXPECT_EQ(
      Say(k,
          "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nRCPT TO:<ROOT>\r\nRCPT TO:<joe>\r\n"
          "RCPT TO:<x@mailhost.test>\r\nDATA\r\nx\r\n.\r\n"),
      (std::vector<std::string>{"250 great, its from <a>", "250 ok, its for <root>", "250 ok, its for <ROOT>",
                                "250 ok, its for <joe>", "452 too many recipients", "354 ok, send it",
                                "250 Ok, message saved"}));
  // The same recipient given twice, in any case, is recorded once; the
  // limit counts recorded recipients.
  const std::string hdr = NativePath(CONNECTS[k].spool.hdrname);
  EXPECT_EQ(ReadFile(hdr), "Q" + bdy + "\r\nS<a>\r\nR<root>\r\nR<joe>\r\n");
  nMaxRcpt = 1000;

  // More Received lines than MAXHOPS: read to the end, refused, not stored.
  nMaxHops = 2;
  fakeNet.started.clear();
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\n");
  EXPECT_EQ(Say(k, "Received: one\r\nreceived: two\r\nRECEIVED: three\r\n\r\nReceived: in the body\r\n.\r\n"),
            (std::vector<std::string>{"554 too many hops"}));
  EXPECT_TRUE(fakeNet.started.empty());
  // Two are fine, however many the body holds.
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\n");
  EXPECT_EQ(Say(k, "Received: one\r\nReceived: two\r\n\r\nReceived: x\r\nReceived: y\r\n.\r\n"),
            (std::vector<std::string>{"250 Ok, message saved"}));
  nMaxHops = 50;
  EXPECT_EQ(fakeNet.started.size(), 1u);
}

TEST_F(SessionTest, RsetHeloAndEhloKeepOnlyTheQRecord) {
  for (const char* reset : {"RSET", "HELO client.test", "EHLO client.test"}) {
    const int k = Open();
    const std::string hdr = NativePath(CONNECTS[k].spool.hdrname);
    const std::string bdy = std::string(CONNECTS[k].spool.bdyname);
    Say(k, std::string("MAIL FROM:<first>\r\nRCPT TO:<root>\r\n") + reset +
               "\r\nMAIL FROM:<second>\r\nRCPT TO:<joe>\r\nDATA\r\nx\r\n.\r\n");
    EXPECT_EQ(ReadFile(hdr), "Q" + bdy + "\r\nS<second>\r\nR<joe>\r\n") << reset;
    CloseConnection(k);
  }
}

TEST_F(SessionTest, EveryMessageOfAConnectionGetsItsOwnEntry) {
  const int k = Open();
  // Copied now because the slot's names are replaced when the second message gets its entry.
  const std::string hdr1 = std::string(CONNECTS[k].spool.hdrname);
  const std::string bdy1 = NativePath(CONNECTS[k].spool.bdyname);
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\none\r\n.\r\n");
  // Nothing may be written into the saved entry.
  EXPECT_EQ(Say(k, "RCPT TO:<joe>\r\n"), (std::vector<std::string>{"250 ok, its for <joe>"}));
  Say(k, "MAIL FROM:<b>\r\nDATA\r\ntwo\r\n.\r\n");
  // Read only after the RCPT above has made the second entry; earlier the slot would still name
  // the first.
  const std::string hdr2 = std::string(CONNECTS[k].spool.hdrname);
  ASSERT_NE(hdr1, hdr2);
  ASSERT_EQ(fakeNet.started, (std::vector<std::string>{"ws_oxd " + hdr1, "ws_oxd " + hdr2}));
  const std::string bdy2 = NativePath(CONNECTS[k].spool.bdyname);
  // The recipient came before the sender this time, so the R record stands before the S record.
  EXPECT_EQ(ReadFile(NativePath(hdr2.c_str())),
            "Q" + std::string(CONNECTS[k].spool.bdyname) + "\r\nR<joe>\r\nS<b>\r\n");
  EXPECT_NE(ReadFile(bdy1).find("one\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(bdy1).find("two"), std::string::npos);
  const std::string body2 = ReadFile(bdy2);
  // No greeting was sent on this connection, so the bracketed address takes the place of the name.
  EXPECT_EQ(body2.rfind("Received: from [127.0.0.1] ([127.0.0.1])", 0), 0u);
  EXPECT_NE(body2.find("two\r\n"), std::string::npos);
}

// The steps stop before any command, after the recipient, in mid-line, between lines and by QUIT.
// In each case both the body and the working header must be deleted and no agent started.
TEST_F(SessionTest, UnfinishedMessageLeavesNothingBehind) {
  struct Step {
    std::string before;  // sent before the client goes away
    bool quit;
  };
  for (const Step& step : {Step{"", false}, Step{"MAIL FROM:<a>\r\nRCPT TO:<root>\r\n", false},
                           Step{"MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nhalf a mess", false},
                           Step{"MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nline\r\n", false},
                           Step{"MAIL FROM:<a>\r\nQUIT\r\n", true}}) {
    // Cleared in each round, or the log lines of an earlier step could satisfy the checks below.
    ClearLog();
    const int k = Open();
    // Kept because the close sets the slot's socket to INVALID_SOCKET, while the log line names
    // the old number.
    const SOCKET s = CONNECTS[k].s;
    Say(k, step.before);
    // After QUIT the listener closes the connection itself, so the client side must not hang up a
    // second time.
    if (!step.quit) Hangup(k);
    EXPECT_EQ(CONNECTS[k].s, INVALID_SOCKET);
    EXPECT_TRUE(SpoolFiles().empty()) << step.before;
    EXPECT_TRUE(LogHas("[" + std::to_string(s) + "]-" + std::to_string(k) + " FD_CLOSE"));
    EXPECT_TRUE(LogHas("[x] forced close of bdyfp"));
    EXPECT_TRUE(LogHas("[x] forced close of hdrfp"));
    EXPECT_TRUE(fakeNet.started.empty());
  }
  EXPECT_EQ(nConnects, 0);
}

// A queue run removes an entry whose files have not changed for an hour as
// one whose writer ended part-way; a session still writing its entry sets
// the files' times as commands and data arrive, though what it wrote may
// still wait in the files' buffers.
TEST_F(SessionTest, AnEntryBeingWrittenStaysFreshForTheQueueRun) {
  nEntryFreshSeconds = 0;  // every record and data line sets the times
  const int k = Open();
  const std::string hdr = NativePath(CONNECTS[k].spool.newname);
  const std::string bdy = NativePath(CONNECTS[k].spool.bdyname);
  // The files look as if the session had begun two hours ago.
  const auto age = [&] {
    const long then = (long)std::time(nullptr) - 7200;
    const timeval t[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimes(hdr.c_str(), t), 0);
    ASSERT_EQ(::utimes(bdy.c_str(), t), 0);
  };
  for (const char* step : {"MAIL FROM:<a>\r\n", "RCPT TO:<root>\r\n", "DATA\r\nfirst\r\n", "second\r\n"}) {
    SCOPED_TRACE(step);
    age();
    Say(k, step);
    EXPECT_TRUE(RemoveUnfinishedEntries(nullptr, 3600, std::time(nullptr)).empty());
  }
  EXPECT_EQ(Say(k, ".\r\n").back(), "250 Ok, message saved");
  EXPECT_NE(ReadFile(bdy).find("first\r\nsecond\r\n"), std::string::npos);
  nEntryFreshSeconds = 60;
}

TEST_F(SessionTest, QuitAfterSavedMessageKeepsIt) {
  const int k = Open();
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n");
  // The save has already closed both files and no new entry is made until another MAIL or RCPT, so
  // there is nothing to force closed.
  EXPECT_FALSE(LogHas("[x] forced close of bdyfp"));
  EXPECT_EQ(FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str()).size(), 1u);
  // The two files are the queued header and its body.
  EXPECT_EQ(SpoolFiles().size(), 2u);
}

TEST_F(SessionTest, LinesSentBeforeTheCloseAreHandled) {
  const int k = Open();
  // The client sends the rest of the message and QUIT and closes at once.
  fakeNet.input[CONNECTS[k].s] = "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n";
  // The input was only queued, not handled, so the close has to read and process all of it before
  // the slot is given up.
  Hangup(k);
  EXPECT_EQ(FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str()).size(), 1u);
  EXPECT_EQ(fakeNet.started.size(), 1u);
}

TEST_F(SessionTest, QueueFilesThatCannotBeCreatedCloseWith421) {
  ASSERT_EQ(rename(spool.c_str(), (spool + ".gone").c_str()), 0);
  const int k = Connect();
  // The slot no longer holds its socket once Connect returns, so the number has to be written out
  // to find the reply.
  const SOCKET s = 100;
  EXPECT_EQ(Replies(s),
            (std::vector<std::string>{"421 mailhost.test can't create queue files, closing connection"}));
  EXPECT_EQ(CONNECTS[k].s, INVALID_SOCKET);
  EXPECT_EQ(nConnects, 0);
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(SessionTest, FailedSaveIsAnsweredWith451) {
  const int k = Open();
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nx\r\n");
  // The working header vanishes under the listener: the rename must fail.
  ASSERT_EQ(FileDelete(CONNECTS[k].spool.newname), 0);
  EXPECT_EQ(Say(k, ".\r\n"), (std::vector<std::string>{"451 message not saved, try again later"}));
  EXPECT_TRUE(fakeNet.started.empty());
  // A failed save also deletes the body, so no file stays without a header.
  EXPECT_TRUE(SpoolFiles().empty());
  // The connection goes on, and the next message is saved.
  EXPECT_EQ(Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\ny\r\n.\r\n").back(), "250 Ok, message saved");
}

// The first message uses up the entry made on accept, so the second needs new files. With the
// directory renamed away, MAIL and RCPT both fail and set no mark, which is why DATA then gets
// 503. Once the directory is back, the same connection works again.
TEST_F(SessionTest, NextMessageWithoutQueueFilesIsRefusedWith451) {
  const int k = Open();
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nx\r\n.\r\n");
  const std::string moved = spool + ".gone";
  ASSERT_EQ(rename(spool.c_str(), moved.c_str()), 0);
  EXPECT_EQ(Say(k, "MAIL FROM:<b>\r\n"),
            (std::vector<std::string>{"451 can't create queue files, try again later"}));
  EXPECT_EQ(Say(k, "RCPT TO:<root>\r\nDATA\r\n"),
            (std::vector<std::string>{"451 can't create queue files, try again later",
                                      "503 Must have recipient and sender first!"}));
  ASSERT_EQ(rename(moved.c_str(), spool.c_str()), 0);
  EXPECT_EQ(Say(k, "MAIL FROM:<c>\r\nRCPT TO:<root>\r\nDATA\r\ny\r\n.\r\n").back(), "250 Ok, message saved");
  // The first message and the third are queued; the refused one left nothing.
  EXPECT_EQ(FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str()).size(), 2u);
}

TEST_F(SessionTest, LongEchoesStayWithin255Characters) {
  const int k = Open();
  const std::string addr = "<" + std::string(480, 'a') + ">";
  const SOCKET s = CONNECTS[k].s;
  for (const std::string& line : {"MAIL FROM:" + addr, "RCPT TO:" + addr, "VRFY " + addr}) {
    ClearLog();
    const auto r = Say(k, line + "\r\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LE(r[0].size(), 255u);
    for (const std::string& l : Log()) {
      EXPECT_LE(l.size(), 255u);
      // Picks the lines that log a reply: even a shortened one must keep its closing quote.
      if (l.rfind("[", 0) == 0 && l.find("]>\"") != std::string::npos) {
        EXPECT_EQ(l.back(), '"');
      }
    }
    // A three-digit socket number makes the prefix [100]>" 7 characters long, and the closing
    // quote takes one more. That leaves 255 - 7 - 1 = 247 characters of the reply in the log.
    EXPECT_TRUE(LogHas("[" + std::to_string(s) + "]>\"" + r[0].substr(0, 255 - 7 - 1) + "\""));
  }
}

TEST_F(SessionTest, ReceivedLinesAreLogged) {
  const int k = Open();
  Say(k, "NOOP\r\nMAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nsecret body\r\n.\r\n");
  // Received lines are logged under the slot index k, sent ones under the socket number.
  EXPECT_TRUE(LogHas("[" + std::to_string(k) + "]<\"NOOP\""));
  EXPECT_TRUE(LogHas("[" + std::to_string(CONNECTS[k].s) + "]>\"200 OK\""));
  // Text of the data phase must not reach the log, under either form.
  for (const std::string& l : Log()) EXPECT_EQ(l.find("secret body"), std::string::npos) << l;
}

TEST_F(SessionTest, BinaryInputIsAnsweredAndTheSessionGoesOn) {
  const int k = Open();
  std::string junk;
  // 37 and 256 share no factor, so 256 steps produce every byte value once, among them zero,
  // carriage return and line feed.
  for (int i = 0; i < 2000; i++) junk += (char)(i * 37 % 256);
  Say(k, junk);
  // The length 9 is given because the string would otherwise end at its zero byte.
  Say(k, std::string("MA\0IL x\r\n", 9));
  // 100 KB without a line end: far more than one input piece, all of it a single command line.
  Say(k, std::string(100 * 1024, 'z'));
  ASSERT_NE(CONNECTS[k].s, INVALID_SOCKET);
  // The first line end closes the run of z characters, so that RSET is read as a command and
  // clears whatever the junk set.
  Say(k, "\r\nRSET\r\n");
  EXPECT_EQ(Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nok\r\n.\r\n").back(), "250 Ok, message saved");
}

TEST_F(SessionTest, StatusShowsConnectionsQueueAndCountdown) {
  nCntDown = 2;
  ListenerStatus(hWnd);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"0 connections", "0 msgs in queue", "next queue run in 2 minutes"}));
  const int k = Open();
  Say(k, "MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nx\r\n.\r\n");
  const std::string hdr = std::string(CONNECTS[k].spool.hdrname);
  const int k2 = Open("127.0.0.5");
  ClearLog();
  ListenerStatus(hWnd);
  const auto log = Log();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], "2 connections");
  EXPECT_EQ(log[2], std::to_string(CONNECTS[k2].s) + " 127.0.0.5 " + std::string(CONNECTS[k2].spool.hdrname) +
                        " " + std::string(CONNECTS[k2].spool.bdyname));
  // The queue as the agent's Show Queues lists it.
  EXPECT_EQ(log[3].substr(0, 14), hdr.substr(hdr.rfind('\\') + 1) + "  ");
  EXPECT_NE(log[3].find(" from <a>"), std::string::npos) << log[3];
  EXPECT_EQ(log[4], "  to <root>");
  EXPECT_EQ(log[6], "1 msgs in queue");
}

}  // namespace
