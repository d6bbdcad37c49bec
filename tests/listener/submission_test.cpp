// Submission with AUTH: the mechanisms' exchanges, the password check and
// its delay, the sender rule and relaying for an authenticated user, and
// what stays as it was on port 25.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/users.h"
#include "platform/profile.h"
#include "tests/listener/smtp_session_test.h"

using namespace listener;

namespace {

// Plays SMTP dialogues on fake sockets against a user joe who has a hashed password, a mail
// address and aliases. Most tests open a connection, mark it as a submission port or leave it as
// port 25, send lines through Last or Say and compare replies, log or spool files. The Base64 and
// PLAIN tests call the decoding functions directly, without a session. The reply delay after a
// failed logon is a global, so the fixture sets it to zero for each test and puts it back
// afterwards.
std::string B64(const std::string& s) {
  return EncodeBase64(s);
}

class SubmissionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    IniWriteText("joe", "PASSWORD", HashPassword("secret").c_str());
    IniWriteText("joe", "MAILADDR", "Joe Q <joe.q@example.test>");
    IniWriteText("root", "PASSWORD", HashPassword("rootpw").c_str());
    // The three alias targets are a bare user name, that user at this host, and the same name at
    // another host. SenderAddressesOfAUser expects the first two to count as joe's and the third
    // not to.
    IniWriteText("_aliases", "jq", "joe");
    IniWriteText("_aliases", "jqfull", "joe@mailhost.test");
    IniWriteText("_aliases", "elsewhere", "joe@other.test");
    // Last returns only what is sent while its line is consumed. With a delay in force a 535 reply
    // would still be queued and Last would return an empty string.
    nAuthFailDelay = 0;
  }
  void TearDown() override {
    nAuthFailDelay = 2;
    SessionTest::TearDown();
  }
  // A connection to a submission port from `peer` (in the clear: only
  // loopback may authenticate so), greeted.
  int OpenSubmission(const char* peer = "127.0.0.1") {
    // Connect repeats this search and so takes the same slot. The port kind has to be set before
    // Open, because the slot is taken and greeted in there; the comparison below catches a
    // different slot being used.
    const int k = FindConnect(INVALID_SOCKET);
    CONNECTS[k].via = ListenerKind::SecondPort;
    const int got = Open(peer);
    EXPECT_EQ(got, k);
    return k;
  }
  // Keeps the final reply only, which for EHLO is the last of several lines. An empty result means
  // that nothing was sent.
  std::string Last(int k, const std::string& line) {
    const auto r = Say(k, line + "\r\n");
    return r.empty() ? std::string() : r.back();
  }
};

TEST(Base64, DecodesOnlyWholeTexts) {
  std::string out;
  EXPECT_TRUE(DecodeBase64("AGpvZQBzZWNyZXQ=", &out));
  // The length is given because the text starts with a NUL, where a plain C string would end: 1 +
  // 3 + 1 + 6 = 11 bytes.
  EXPECT_EQ(out, std::string("\0joe\0secret", 11));
  EXPECT_TRUE(DecodeBase64("", &out));
  // Empty input succeeds and replaces the earlier contents of out rather than leaving them there.
  EXPECT_EQ(out, "");
  // In turn: the padding is missing (15 characters), padding inside a group, a character outside
  // the alphabet, and a group that starts with padding.
  for (const char* bad : {"AGpvZQBzZWNyZXQ", "AG=vZQBz", "AGpv*QBz", "=AAA"})
    EXPECT_FALSE(DecodeBase64(bad, &out)) << bad;
  EXPECT_EQ(EncodeBase64(std::string("\0joe\0secret", 11)), "AGpvZQBzZWNyZXQ=");
}

TEST(PlainResponse, AuthorizationIdentityMustBeTheUser) {
  struct Case {
    std::string decoded;
    bool ok;
    std::string user, password;
  };
  // The fields are authorization identity, user and password, split by exactly two NULs. The
  // identity may be empty or equal to the user, so root acting through joe is refused. An empty
  // password still splits; it is the logon that turns it down, as PlainAndLoginExchanges shows.
  const Case cases[] = {
      {std::string("\0joe\0secret", 11), true, "joe", "secret"},
      {std::string("joe\0joe\0secret", 14), true, "joe", "secret"},
      {std::string("root\0joe\0secret", 15), false, "", ""},
      {std::string("\0\0secret", 8), false, "", ""},
      {std::string("\0joe", 4), false, "", ""},
      {std::string("\0joe\0se\0cret", 12), false, "", ""},
      {std::string("\0joe\0", 5), true, "joe", ""},
  };
  for (const Case& c : cases) {
    std::string user, password;
    EXPECT_EQ(SplitPlainResponse(c.decoded, &user, &password), c.ok) << c.decoded.size();
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

TEST_F(SubmissionTest, SenderAddressesOfAUser) {
  struct Case {
    const char* path;
    bool joes;
  };
  // Host and user compare without regard to case, and a bare name means this host. The MAILADDR
  // setting counts by the address in its angle brackets and must match to its end, so a longer
  // domain beginning with example.test fails. The empty sender belongs to nobody.
  const Case cases[] = {
      {"<joe@mailhost.test>", true},
      {"<JOE@MailHost.Test>", true},
      {"<joe>", true},
      {"<joe.q@example.test>", true},
      {"<jq@mailhost.test>", true},
      {"<jqfull@mailhost.test>", true},
      {"<jq>", true},
      {"<root@mailhost.test>", false},
      {"<joe@other.test>", false},
      {"<elsewhere@mailhost.test>", false},
      {"<postmaster@mailhost.test>", false},
      {"<>", false},
      {"<joe.q@example.test.evil>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SenderBelongsTo("joe", c.path), c.joes) << c.path;
}

TEST_F(SubmissionTest, PlainAndLoginExchanges) {
  struct Case {
    std::vector<std::string> lines;
    std::string last;
  };
  // The response may come on the AUTH line or on the line after it. Unknown user, wrong password,
  // empty password and a path used as a name all get the same 535 text, so the reply doesn't tell
  // which part was wrong.
  const Case cases[] = {
      {{"AUTH PLAIN " + B64(std::string("\0joe\0secret", 11))}, "235 2.7.0 Authentication successful"},
      {{"AUTH PLAIN", B64(std::string("\0joe\0secret", 11))}, "235 2.7.0 Authentication successful"},
      {{"auth login", B64("joe"), B64("secret")}, "235 2.7.0 Authentication successful"},
      {{"AUTH LOGIN " + B64("joe"), B64("secret")}, "235 2.7.0 Authentication successful"},
      {{"AUTH LOGIN", B64("joe"), B64("wrong")}, "535 5.7.8 Authentication credentials invalid"},
      {{"AUTH PLAIN " + B64(std::string("\0nobody\0secret", 14))},
       "535 5.7.8 Authentication credentials invalid"},
      {{"AUTH PLAIN " + B64(std::string("\0joe\0", 5))}, "535 5.7.8 Authentication credentials invalid"},
      {{"AUTH PLAIN " + B64(std::string("\0../joe\0secret", 14))},
       "535 5.7.8 Authentication credentials invalid"},
      // A NUL byte would cut the name or the password short.
      {{"AUTH LOGIN", B64(std::string("joe\0x", 5)), B64("secret")},
       "535 5.7.8 Authentication credentials invalid"},
      {{"AUTH LOGIN", B64("joe"), B64(std::string("secret\0x", 8))},
       "535 5.7.8 Authentication credentials invalid"},
      {{"AUTH PLAIN", "*"}, "501 5.0.0 Authentication cancelled"},
      {{"AUTH LOGIN", "not base64!"}, "501 5.5.2 Cannot decode response"},
      {{"AUTH CRAM-MD5"}, "504 5.5.4 Unrecognized authentication type"},
      {{"AUTH PLAIN " + B64(std::string("\0joe\0secret", 11)), "AUTH LOGIN"},
       "503 5.5.1 Already authenticated"},
  };
  for (const Case& c : cases) {
    const int k = OpenSubmission();
    Last(k, "EHLO client.test");
    std::string last;
    for (const std::string& line : c.lines) last = Last(k, line);
    EXPECT_EQ(last, c.last) << c.lines[0];
    // The exchange is over: the next line is a command again.
    EXPECT_EQ(Last(k, "NOOP"), "200 OK") << c.lines[0];
    // Frees the slot, so the next case starts with a new, unauthenticated session and the
    // connection table doesn't fill up.
    CloseConnection(k);
  }
}

TEST_F(SubmissionTest, FailedLogonIsDelayedAndLoggedWithTheAddressPasswordNeverLogged) {
  nAuthFailDelay = 1;
  const int k = OpenSubmission();
  const SOCKET s = CONNECTS[k].s;
  ClearLog();
  Say(k, "AUTH PLAIN " + B64(std::string("\0joe\0wrongpass", 14)) + "\r\n");
  EXPECT_TRUE(OutputPending(k)) << "the answer waits";
  EXPECT_TRUE(Replies(s).empty());
  EXPECT_TRUE(LogHas("Failed password for joe from 127.0.0.1"));
  // The password must be absent both as sent, in base64, and decoded.
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find(B64(std::string("\0joe\0wrongpass", 14))), std::string::npos) << line;
    EXPECT_EQ(line.find("wrongpass"), std::string::npos) << line;
  }
  // Another client is served meanwhile.
  const int other = Open();
  EXPECT_EQ(Last(other, "NOOP"), "200 OK");
}

// However the client separates the words of an AUTH line, the log shows
// the command and its mechanism, never the response behind them.
TEST_F(SubmissionTest, AuthLineInTheLogEndsAtTheMechanism) {
  const std::string blob = B64(std::string("\0joe\0wrongpass", 14));
  // A filter looking for the exact text "AUTH PLAIN" and one space would miss three of these four
  // lines.
  for (const std::string& line :
       {"AUTH PLAIN " + blob, "AUTH PLAIN\t" + blob, "auth plain \t" + blob, "AUTH\tPLAIN\t" + blob}) {
    const int k = OpenSubmission();
    ClearLog();
    Say(k, line + "\r\n");
    for (const std::string& logged : Log()) EXPECT_EQ(logged.find(blob), std::string::npos) << logged;
    CloseConnection(k);
  }
}

TEST_F(SubmissionTest, MailNeedsAuthSenderMustBeTheUsersThenAnyHost) {
  const int k = OpenSubmission();
  Last(k, "EHLO client.test");
  EXPECT_EQ(Last(k, "MAIL FROM:<joe@mailhost.test>"), "530 5.7.0 Authentication required");
  EXPECT_EQ(Last(k, "RCPT TO:<x@other.test>"), "530 5.7.0 Authentication required");
  Last(k, "AUTH PLAIN " + B64(std::string("\0joe\0secret", 11)));
  // A refused sender doesn't end the session or the logon: the next MAIL, with an address of
  // joe's, is accepted.
  EXPECT_EQ(Last(k, "MAIL FROM:<root@mailhost.test>"),
            "553 5.7.1 <root@mailhost.test>: sender address not owned by user joe");
  EXPECT_EQ(Last(k, "MAIL FROM:<joe.q@example.test> SIZE=20"), "250 great, its from <joe.q@example.test>");
  EXPECT_EQ(Last(k, "RCPT TO:<x@other.test>"), "250 ok, its for <x@other.test>");
  // Being authenticated doesn't make an unknown local name valid. The refusal leaves the earlier
  // recipient in place, so DATA still goes ahead.
  EXPECT_EQ(Last(k, "RCPT TO:<nobody>"), "503 unknown user <nobody>");
  EXPECT_EQ(Last(k, "DATA"), "354 ok, send it");
  // The whole message goes out in one call. Last appends the CR LF that completes the lone dot,
  // and only then does the reply come.
  EXPECT_EQ(Last(k, "Subject: hi\r\n\r\nbody\r\n."), "250 Ok, message saved");
  const auto files = SpoolFiles();
  std::string body;
  for (const std::string& f : files)
    if (f.rfind("DBDY", 0) == 0) body = ReadFile(SpoolPath(f));
  // ESMTPA is the standard keyword for mail received by ESMTP with authentication.
  EXPECT_NE(body.find("\n  with ESMTPA id AA"), std::string::npos) << body;
  EXPECT_EQ(body.find("joe"), std::string::npos) << "the user is not named: " << body;
}

TEST_F(SubmissionTest, NoAuthInTheClearFromAnotherHostNorOnPort25) {
  // From another host in the clear: not offered, refused, and MAIL needs it.
  const int k = OpenSubmission("192.0.2.10");
  const auto ehlo = Say(k, "EHLO client.test\r\n");
  for (const std::string& line : ehlo) EXPECT_EQ(line.find("AUTH"), std::string::npos) << line;
  // The credentials are correct, so the refusal comes from the unencrypted connection and not from
  // the password check.
  EXPECT_EQ(Last(k, "AUTH PLAIN " + B64(std::string("\0joe\0secret", 11))),
            "538 5.7.11 Encryption required for requested authentication mechanism");
  EXPECT_EQ(Last(k, "MAIL FROM:<joe@mailhost.test>"), "530 5.7.0 Authentication required");
  // Loopback in the clear is offered AUTH.
  const int local = OpenSubmission();
  const auto ehlo2 = Say(local, "EHLO client.test\r\n");
  EXPECT_EQ(ehlo2.back(), "250 AUTH PLAIN LOGIN");
  // Port 25: no AUTH, mail as before without it.
  const int plain = Open();
  for (const std::string& line : Say(plain, "EHLO client.test\r\n"))
    EXPECT_EQ(line.find("AUTH"), std::string::npos);
  // Here the command is unknown altogether, unlike the 538 refusal on a submission port, and the
  // sender rule doesn't apply to the MAIL that follows.
  EXPECT_EQ(Last(plain, "AUTH PLAIN " + B64(std::string("\0joe\0secret", 11))), "500 UNKNOWN CMD");
  EXPECT_EQ(Last(plain, "MAIL FROM:<anyone@else.test>"), "250 great, its from <anyone@else.test>");
}

}  // namespace
