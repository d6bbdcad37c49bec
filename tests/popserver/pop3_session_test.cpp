// The POP3 command interpreter: dialogues of command lines and the exact
// replies, the states they lead through, and hostile input.
#include "popserver/pop3_session.h"

#include <arpa/inet.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/popserver/pop_fixture.h"

using namespace pop3;

namespace poptest {
namespace {

// The three mailbox messages differ in ways the replies can show. m2 ends in a line with a lone
// dot, which has to go out as two dots, and m3 has two header lines and two body lines, so that
// TOP can be seen to stop between them.
const std::string m1 = Msg("<a@x.org>", {"Subject: one", "", "first"});
const std::string m2 = Msg("<b@x.org>", {"Subject: two", "", "second", "."});
const std::string m3 = Msg("<c@x.org>", {"Subject: three", "To: joe", "", "third", "more"});

// Plays the client's side without a socket: each command line goes straight to PopCommand together
// with rec_, which carries the session's state from one line to the next, and the bytes sent back
// are collected by TakeWire. A test therefore checks replies, rec_ and the files on disk after any
// single command.
class SessionTest : public PopTest {
 protected:
  void SetUp() override {
    PopTest::SetUp();
    szLocalHost = "mailhost.test";
    Fresh();
  }
  // Only overwrites the record and releases nothing. A session that has opened a maildrop must be
  // ended by QUIT or PopEnd before this is called.
  void Fresh() {
    rec_ = connect_info{};
    rec_.s = 9;
  }
  // Several tests have already ended the session by QUIT or PopEnd when this runs, so PopEnd has
  // to accept a record that is closed already. It comes before the base class's TearDown because
  // it may still write the mailbox back.
  void TearDown() override {
    PopEnd(hWnd_, &rec_);
    PopTest::TearDown();
  }
  // Sends one command line; returns what came back.
  std::string Say(const std::string& line) {
    // Drops output left from earlier calls, so that the string returned below is the reply to this
    // line alone.
    TakeWire();
    // A nonzero result asks the caller to close the connection. The line is passed as a C string,
    // so the interpreter sees nothing behind a first NUL byte.
    closed_ = PopCommand(hWnd_, &rec_, line.c_str()) != 0;
    return TakeWire();
  }
  using Dialogue = std::vector<std::pair<std::string, std::string>>;
  void Run(const Dialogue& d) {
    for (const auto& [line, reply] : d) {
      // Names the failing command in the test output, cut to 40 characters because some lines are
      // thousands of bytes long.
      SCOPED_TRACE(line.substr(0, 40));
      EXPECT_EQ(Say(line), reply);
    }
  }
  // A failed ASSERT_EQ leaves only this function, not the test that called it.
  void LogOn() {
    ASSERT_EQ(Say("USER joe"), "+OK joe is welcome here\r\n");
    ASSERT_EQ(Say("PASS secret"), "+OK maildrop locked and ready\r\n");
  }

  connect_info rec_;
  bool closed_ = false;
};

// Each dialogue starts with a new record in the authorization state. PASS and RPOP count only
// directly after an accepted USER: a wrong password takes that acceptance back, so even the right
// password is then refused until USER is sent again.
TEST_F(SessionTest, AuthorizationDialogues) {
  const std::string notProper = "-ERR Not in proper state\r\n";
  const Dialogue dialogues[] = {
      {{"USER joe", "+OK joe is welcome here\r\n"},
       {"PASS wrong", "-ERR invalid userid/password\r\n"},
       {"PASS secret", notProper},  // back in state 0: USER first
       {"user joe", "+OK joe is welcome here\r\n"},
       {"pass secret", "+OK maildrop locked and ready\r\n"},
       {"USER joe", "-ERR Not in authorization state\r\n"},
       {"PASS secret", notProper},
       {"RPOP secret", notProper}},
      {{"PASS secret", notProper},
       {"STAT", notProper},
       {"LIST", notProper},
       {"RETR 1", notProper},
       {"DELE 1", notProper},
       {"TOP 1 1", notProper},
       {"LAST", notProper},
       {"RSET", notProper},
       {"USER joe", "+OK joe is welcome here\r\n"},
       {"STAT", notProper}},
      {{"USERjoe", "-ERR no mailbox for oe here\r\n"},  // the name starts at the sixth character
       {"USER longnamexx", "+OK longname is welcome here\r\n"},
       {"USER nobody", "-ERR no mailbox for nobody here\r\n"},
       {"USER", "-ERR no mailbox for  here\r\n"},
       {"USER nopw", "-ERR no mailbox for nopw here\r\n"},
       {"USER ../joe", "-ERR no mailbox for ../joe here\r\n"},
       {"USER joe/x", "-ERR no mailbox for joe/x here\r\n"},
       {"PASS secret", notProper}},
      // The whole password counts, not its first 8 characters.
      {{"USER longpw", "+OK longpw is welcome here\r\n"},
       {"PASS ninechar", "-ERR invalid userid/password\r\n"},
       {"USER longpw", "+OK longpw is welcome here\r\n"},
       {"PASS ninechars", "+OK maildrop locked and ready\r\n"}},
      // Trailing blanks are no part of a user id or password.
      {{"USER joe \t ", "+OK joe is welcome here\r\n"},
       {"PASS secret  ", "+OK maildrop locked and ready\r\n"}},
      {{"USER joe", "+OK joe is welcome here\r\n"}, {"PASS  secret", "-ERR invalid userid/password\r\n"}},
      {{"USER ann", "+OK ann is welcome here\r\n"}, {"RPOP lovely", "+OK maildrop locked and ready\r\n"}},
      {{"HELP", "-ERR not implemented\r\n"},
       {"NOOP", "+OK \r\n"},
       {"noop and more", "+OK \r\n"},
       {"XYZZY", "-ERR UNKNOWN CMD\r\n"},
       {"", "-ERR UNKNOWN CMD\r\n"},
       {"QUI", "-ERR UNKNOWN CMD\r\n"}},
  };
  for (const Dialogue& d : dialogues) {
    SCOPED_TRACE(d.front().first);
    // Ends the previous dialogue's session, which may have logged on, before Fresh overwrites its
    // record.
    PopEnd(hWnd_, &rec_);
    Fresh();
    Run(d);
  }
}

// Without a logon there is no maildrop to write back, so QUIT must create neither file. The logoff
// line ends after its blank because no user name was given.
TEST_F(SessionTest, QuitRightAfterConnecting) {
  EXPECT_EQ(Say("QUIT"), "+OK mailhost.test WS_ORVEX (94.02.07) POP3 server signing off\r\n");
  EXPECT_TRUE(closed_);
  EXPECT_TRUE(Logged("Logoff "));
  EXPECT_FALSE(Exists(MailboxFile()));
  EXPECT_FALSE(Exists(CopyFile()));
}

TEST_F(SessionTest, Greeting) {
  // The greeting answers no command, so it is read from the wire directly and not through Say.
  PopGreet(hWnd_, &rec_);
  EXPECT_EQ(TakeWire(), "+OK mailhost.test WS_ORVEX (94.02.07) POP server ready for fun\r\n");
}

TEST_F(SessionTest, TransactionDialogue) {
  WriteFile(MailboxFile(), m1 + m2 + m3);
  LogOn();
  // Sizes are those of the stored messages: they include the separator line, which is never sent,
  // and leave out the dots added for sending. RETR 2 thus announces m2.size() octets although the
  // bytes that follow are not that many.
  const std::string s1 = std::to_string(m1.size()), s2 = std::to_string(m2.size()),
                    s3 = std::to_string(m3.size());
  const std::string total = std::to_string((m1 + m2 + m3).size());
  const std::string noSuch = "-ERR no such msg\r\n";
  const std::string fullList =
      "+OK 3 messages (" + total + " octets)\r\n1 " + s1 + "\r\n2 " + s2 + "\r\n3 " + s3 + "\r\n.\r\n";
  // DELE only marks a message. Afterwards its number is refused by RETR, LIST and DELE and missing
  // from the full list, but STAT and the heading of LIST still count it, and the other numbers do
  // not move up. LAST follows TOP as well as RETR, and RSET sets it back to 0 and makes message 2
  // visible again.
  Run({
      {"STAT", "+OK 3 " + total + "\r\n"},
      {"LIST", fullList},
      {"LIST 0", noSuch},
      {"LIST x", noSuch},
      {"LIST 2", "+OK 2 " + s2 + "\r\n"},
      {"LIST  3", "+OK 3 " + s3 + "\r\n"},
      {"LIST 9", noSuch},
      {"LIST -1", noSuch},
      {"RETR 0", noSuch},
      {"RETR -1", noSuch},
      {"RETR", noSuch},
      {"RETR abc", noSuch},
      {"RETR 65537", noSuch},  // no wrap-around to message 1
      {"RETR 99999999999999999999999", noSuch},
      {"LAST", "+OK 0\r\n"},
      {"RETR 2", "+OK " + s2 + " octets\r\nSubject: two\r\n\r\nsecond\r\n..\r\n.\r\n"},
      {"LAST", "+OK 2\r\n"},
      {"TOP 3", "+OK " + s3 + " octets\r\nSubject: three\r\nTo: joe\r\n\r\n.\r\n"},
      {"TOP 3 1", "+OK " + s3 + " octets\r\nSubject: three\r\nTo: joe\r\n\r\nthird\r\n.\r\n"},
      {"TOP 3 -4", "+OK " + s3 + " octets\r\nSubject: three\r\nTo: joe\r\n\r\n.\r\n"},
      {"LAST", "+OK 3\r\n"},
      {"DELE 2", "+OK message deleted\r\n"},
      {"DELE 2", noSuch},
      {"DELE", noSuch},
      {"DELE 0", noSuch},
      {"DELE 65537", noSuch},
      {"RETR 2", noSuch},
      {"LIST 2", noSuch},
      {"LIST", "+OK 3 messages (" + total + " octets)\r\n1 " + s1 + "\r\n3 " + s3 + "\r\n.\r\n"},
      {"STAT", "+OK 3 " + total + "\r\n"},
      {"RSET", "+OK 0\r\n"},
      {"LAST", "+OK 0\r\n"},
      {"LIST", fullList},
      {"DELE 1", "+OK message deleted\r\n"},
      {"dele 3", "+OK message deleted\r\n"},
  });
  EXPECT_EQ(Say("QUIT"), "+OK mailhost.test WS_ORVEX (94.02.07) POP3 server signing off\r\n");
  EXPECT_TRUE(closed_);
  // Messages 1 and 3 were marked after the RSET, so only m2 is written back; its own earlier mark
  // must not count any more.
  EXPECT_EQ(ReadFile(MailboxFile()), m2);
  EXPECT_FALSE(Exists(CopyFile()));
  EXPECT_TRUE(Logged("Logon joe"));
  EXPECT_TRUE(Logged("Logoff joe"));
}

// STAT is the command that takes in new mail. Until then LIST keeps to the messages already known,
// so the numbers a client has seen do not change under it.
TEST_F(SessionTest, EmptyMailboxAndMailArrivingLater) {
  LogOn();
  Run({{"STAT", "+OK 0 0\r\n"}, {"LIST", "+OK 0 messages (0 octets)\r\n.\r\n"}});
  EXPECT_FALSE(Exists(CopyFile()));
  WriteFile(MailboxFile(), m1);
  const std::string s1 = std::to_string(m1.size());
  Run({{"LIST", "+OK 0 messages (0 octets)\r\n.\r\n"},  // listed at the next STAT
       {"STAT", "+OK 1 " + s1 + "\r\n"},
       {"LIST", "+OK 1 messages (" + s1 + " octets)\r\n1 " + s1 + "\r\n.\r\n"}});
  // Mail arriving after the last STAT is moved in by QUIT, behind the rest.
  WriteFile(MailboxFile(), m2);
  Say("DELE 1");
  Say("QUIT");
  // When DELE 1 came, only m1 had a number, so the mark belongs to m1. The m2 that QUIT moves in
  // must not inherit it.
  EXPECT_EQ(ReadFile(MailboxFile()), m2);
}

// Deletion marks take effect only through QUIT. PopEnd alone puts back all messages in their old
// order, the marked ones included, and removes the working copy.
TEST_F(SessionTest, DroppedConnectionKeepsEveryMessage) {
  WriteFile(MailboxFile(), m1 + m2 + m3);
  LogOn();
  Say("DELE 1");
  Say("DELE 3");
  PopEnd(hWnd_, &rec_);  // the client went away without QUIT
  EXPECT_EQ(ReadFile(MailboxFile()), m1 + m2 + m3);
  EXPECT_FALSE(Exists(CopyFile()));
}

TEST_F(SessionTest, QuitReportsAFailedWriteBack) {
  WriteFile(MailboxFile(), m1 + m2);
  LogOn();
  Say("DELE 1");
  // Logging on moved the mailbox into the working copy, so its name is free here, and a directory
  // of that name makes opening it for writing fail.
  std::filesystem::create_directory(MailboxFile());  // the mailbox cannot be written
  EXPECT_EQ(Say("QUIT"), "-ERR some deleted messages not removed\r\n");
  EXPECT_TRUE(closed_);
  // After the failure the working copy is the only place that holds the mail, so it must stay
  // complete, with the message marked as deleted still in it.
  EXPECT_EQ(ReadFile(CopyFile()), m1 + m2);
  std::filesystem::remove(MailboxFile());
  // The close path tries once more; the client was told that the deletion
  // was not done, so every message is kept.
  PopEnd(hWnd_, &rec_);
  EXPECT_EQ(ReadFile(MailboxFile()), m1 + m2);
}

// Two records stand for two connections of one user. The second PASS must fail on the locks the
// first session holds, and must leave that session's files and locks alone.
TEST_F(SessionTest, SecondLogonForTheSameUserIsRefused) {
  WriteFile(MailboxFile(), m1);
  LogOn();
  connect_info other{};
  other.s = 10;
  TakeWire();
  // Say is tied to rec_, so the second session calls PopCommand itself; both its replies are then
  // read as one string.
  PopCommand(hWnd_, &other, "USER joe");
  PopCommand(hWnd_, &other, "PASS secret");
  // The reply names no path of the server; the log line does.
  const std::string mailbox = rec_.szMailBox.c_str();
  EXPECT_EQ(TakeWire(), "+OK joe is welcome here\r\n-ERR failed to lock/parse mailbox\r\n");
  // A failed PASS leads back to the start, so this client would have to send USER again.
  EXPECT_EQ(other.nState, POP_AUTHORIZATION);
  EXPECT_TRUE(Logged("Parse error for joe, check locks on " + mailbox));
  // The refused session is ended before the first one is tried again, to show that its clean-up
  // does not release locks or files it never got.
  PopEnd(hWnd_, &other);
  // The first session is unharmed.
  EXPECT_EQ(Say("STAT"), "+OK 1 " + std::to_string(m1.size()) + "\r\n");
}

TEST_F(SessionTest, HostileInput) {
  WriteFile(MailboxFile(), m1);
  const std::string big(10 * 1024, 'A');
  // The explicit length of 9 keeps the NUL and the six bytes behind it in the string; built from
  // the literal alone it would end after two bytes.
  const std::string binary("\x01\xff\x00\x7f\r\x1b[2J", 9);
  Run({
      {big, "-ERR UNKNOWN CMD\r\n"},
      {binary, "-ERR UNKNOWN CMD\r\n"},
      {"USER " + big, "-ERR no mailbox for AAAAAAAA here\r\n"},
      {"USER joe" + big, "-ERR no mailbox for joeAAAAA here\r\n"},  // the name is cut to 8 characters
  });
  Fresh();
  LogOn();
  // Oversized arguments must give the same kind of answer as small ones. A huge line count for TOP
  // just sends the whole message, a LIST whose number is cut off acts as a plain LIST, and STAT is
  // recognised by its first four characters whatever follows.
  Run({
      {"RETR " + std::string(5000, '1'), "-ERR no such msg\r\n"},
      {"TOP 1 " + std::string(5000, '9'),
       "+OK " + std::to_string(m1.size()) + " octets\r\nSubject: one\r\n\r\nfirst\r\n.\r\n"},
      {"LIST " + std::string(60, ' ') + "1", "+OK 1 messages (" + std::to_string(m1.size()) +
                                                 " octets)\r\n1 " + std::to_string(m1.size()) +
                                                 "\r\n.\r\n"},  // cut before the 1
      {"DELE " + binary, "-ERR no such msg\r\n"},
      {"STAT" + big, "+OK 1 " + std::to_string(m1.size()) + "\r\n"},
  });
}

TEST_F(SessionTest, PasswordsNeverReachALog) {
  Run({{"USER joe", "+OK joe is welcome here\r\n"},
       {"PASS hunter2x", "-ERR invalid userid/password\r\n"},
       {"USER joe", "+OK joe is welcome here\r\n"},
       {"PASS secret", "+OK maildrop locked and ready\r\n"}});
  for (const auto& line : Log()) {
    // The search is for hunter2 and not the full hunter2x, so a password logged without its last
    // character would be found too.
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  const std::string sys = SysLog();
  EXPECT_EQ(sys.find("hunter2"), std::string::npos);
  EXPECT_EQ(sys.find("secret"), std::string::npos);
  // The session's own lines reach the system log.
  EXPECT_NE(sys.find("Failed password for joe"), std::string::npos);
  // Finding the session's own lines also proves that the system log was really read; on an empty
  // string the searches above would pass for nothing.
  EXPECT_NE(sys.find("Logon joe"), std::string::npos);
}

// CAPA is asked before USER, between USER and PASS, and after the logon. The list must be the same
// each time, and asking must not disturb the logon under way.
TEST_F(SessionTest, CapaListsWhatTheServerOffersInEveryState) {
  const std::string capa =
      "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\n"
      "AUTH-RESP-CODE\r\nIMPLEMENTATION WS_ORVEX-94.02.07\r\n.\r\n";
  EXPECT_EQ(Say("CAPA"), capa);
  EXPECT_EQ(Say("USER joe"), "+OK joe is welcome here\r\n");
  EXPECT_EQ(Say("capa"), capa);
  EXPECT_EQ(rec_.nState, POP_USER_ACCEPTED);  // CAPA changes no state
  EXPECT_EQ(Say("PASS secret"), "+OK maildrop locked and ready\r\n");
  EXPECT_EQ(Say("CAPA"), capa);
}

TEST_F(SessionTest, WithTlsConfiguredPasswordsWaitForTlsExceptFromThisMachine) {
  // A certificate that could not be used keeps the rule: TLS is configured
  // but not offered, and plain logins stay on this machine.
  bTlsConfigured = true;
  struct Case {
    const char* peer;
    bool offered;
    bool plainLogin;
    bool refused;
  };
  const Case cases[] = {
      {"192.0.2.7", true, false, true},  {"127.0.0.1", true, false, false},
      {"127.1.2.3", true, false, false}, {"192.0.2.7", true, true, false},
      {"192.0.2.7", false, false, true}, {"127.0.0.1", false, false, false},
      {"192.0.2.7", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + (c.offered ? " offered" : " not offered"));
    Fresh();
    // Fresh has cleared the peer address, so it must be filled in after that call and before the
    // first command.
    rec_.sa.sin_family = AF_INET;
    rec_.sa.sin_addr.s_addr = inet_addr(c.peer);
    bTlsOffered = c.offered;
    bPlainLogin = c.plainLogin;
    const std::string capa = Say("CAPA");
    // The line ends in the search text make it match a whole capability line. USER must be listed
    // exactly when the USER command below would be accepted.
    EXPECT_EQ(capa.find("\r\nSTLS\r\n") != std::string::npos, c.offered) << capa;
    EXPECT_EQ(capa.find("\r\nUSER\r\n") == std::string::npos, c.refused) << capa;
    const char* refusal = c.offered
                              ? "-ERR [AUTH] USER and PASS only after STLS\r\n"
                              : "-ERR [AUTH] USER and PASS only over TLS, which is not available now\r\n";
    EXPECT_EQ(Say("USER joe"), c.refused ? refusal : "+OK joe is welcome here\r\n");
    EXPECT_EQ(rec_.nState, c.refused ? POP_AUTHORIZATION : POP_USER_ACCEPTED);
  }
  EXPECT_TRUE(Logged("No login without TLS from 192.0.2.7"));
  // These flags are globals that outlive the test, and the STLS check below needs TLS switched
  // off.
  bTlsConfigured = false;
  bTlsOffered = false;
  bPlainLogin = true;
  Fresh();
  EXPECT_EQ(Say("STLS"), "-ERR UNKNOWN CMD\r\n");  // without a certificate: as before
}

// The ids of a session as "n id" pairs from UIDL.
std::vector<std::string> UidLines(const std::string& reply) {
  std::vector<std::string> lines;
  // Skips the status line; the reply must contain at least one CR LF. For "+OK\r\n1 a\r\n2
  // b\r\n.\r\n" the loop starts at offset 5 and returns "1 a" and "2 b", leaving out the closing
  // dot.
  std::size_t at = reply.find("\r\n") + 2;
  for (std::size_t end; (end = reply.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = reply.substr(at, end - at);
    if (line != ".") lines.push_back(line);
  }
  return lines;
}

TEST_F(SessionTest, UniqueIdsStayWhileTheMessageStays) {
  // m1 twice: equal bytes, distinct ids.
  WriteFile(MailboxFile(), m1 + m2 + m1);
  EXPECT_EQ(Say("UIDL"), "-ERR Not in proper state\r\n");
  LogOn();
  const std::string listing = Say("UIDL");
  ASSERT_EQ(listing.rfind("+OK ", 0), 0u) << listing;
  const std::vector<std::string> first = UidLines(listing);
  ASSERT_EQ(first.size(), 3u);
  std::vector<std::string> ids;
  for (const std::string& line : first) {
    const std::string id = line.substr(line.find(' ') + 1);
    EXPECT_GE(id.size(), 1u);
    EXPECT_LE(id.size(), 70u);
    // Length and characters keep to what the POP3 standard allows for a unique id: 1 to 70
    // printable characters without blanks.
    for (char c : id) EXPECT_TRUE(c >= 0x21 && c <= 0x7e) << id;
    ids.push_back(id);
  }
  EXPECT_EQ(first[0].substr(0, 2), "1 ");
  // Ids must not depend on the message bytes alone, or the two copies of m1 could not be told
  // apart.
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(Say("UIDL 3"), "+OK 3 " + ids[2] + "\r\n");
  for (const char* none : {"UIDL 4", "UIDL 0", "UIDL x", "UIDL -1"})
    EXPECT_EQ(Say(none), "-ERR no such msg\r\n") << none;
  EXPECT_EQ(Say("DELE 2"), "+OK message deleted\r\n");
  EXPECT_EQ(Say("UIDL 2"), "-ERR no such msg\r\n");
  EXPECT_EQ(UidLines(Say("UIDL")), (std::vector<std::string>{"1 " + ids[0], "3 " + ids[2]}));
  // Mail delivered during the session gets an id of its own when listed.
  AppendFile(MailboxFile(), m3);
  // STAT takes in m3 as message 4. The listing then has three lines, numbered 1, 3 and 4, because
  // the deleted message 2 keeps its number.
  Say("STAT");
  const std::vector<std::string> grown = UidLines(Say("UIDL"));
  ASSERT_EQ(grown.size(), 3u);
  const std::string id3 = grown[2].substr(2);
  EXPECT_EQ(grown[2].substr(0, 2), "4 ");
  EXPECT_EQ(Say("QUIT").substr(0, 3), "+OK");
  EXPECT_EQ(ReadFile(MailboxFile()), m1 + m1 + m3);

  // The next session, after the deletion and a new delivery: the same
  // messages keep their ids, the new one gets another.
  const std::string m4 = Msg("<d@x.org>", {"Subject: four", "", "fourth"});
  AppendFile(MailboxFile(), m4);
  Fresh();
  LogOn();
  const std::vector<std::string> next = UidLines(Say("UIDL"));
  ASSERT_EQ(next.size(), 4u);
  // The numbers close up in the new session: the second m1 was 3 and is now 2, and m3 was 4 and is
  // now 3. Clients recognise messages by the id, which has to survive the write-back.
  EXPECT_EQ(next[0], "1 " + ids[0]);
  EXPECT_EQ(next[1], "2 " + ids[2]);
  EXPECT_EQ(next[2], "3 " + id3);
  // The id of the deleted m2 must not be given to a new message, or a client would take that
  // message for one it has already seen.
  EXPECT_NE(next[3].substr(2), ids[1]);
}

// Words are separated by blanks only, so in "TOP\t2 3" the first word reaches up to the 2 and the
// 3 counts as the second. Digits are read up to the first other character, and text without a
// number gives 0. Values are clamped to the range of a short, 40000 becoming 32767, so a huge
// number cannot wrap round to a small valid one.
TEST_F(SessionTest, ArgumentReaders) {
  struct Case {
    const char* text;
    short second, third;
  };
  const Case cases[] = {
      {"TOP 1 5", 1, 5},   {"TOP", 0, 0},        {"TOP  2   7", 2, 7},
      {"TOP 3x 4y", 3, 4}, {"TOP -2 +3", -2, 3}, {"TOP 40000 -40000", 32767, -32768},
      {"TOP\t2 3", 3, 0},  {"TOP a b", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(secondval(c.text), c.second);
    EXPECT_EQ(thirdval(c.text), c.third);
  }
}

}  // namespace
}  // namespace poptest
