// The reader's POP3 client and its line layer against a scripted POP3 peer
// on 127.0.0.1:110 of a private network namespace.
#include "reader/pop3_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/tcp_client.h"
#include "reader/headers.h"
#include "reader/line_io.h"
#include "reader/mailbox_index.h"
#include "reader/reader_state.h"
#include "tests/reader/reader_env.h"

using namespace reader;

namespace {

// The edit control that the scripted dialogs read and type into; one id serves both DLG_INPUT and
// DLG_INPUT_PASSWORD.
constexpr int kInputEdit = 5620;

// A POP3 host played by a function: it greets, then answers every line it
// reads with what `answer` returns (nothing: no answer; kHangUp, alone or at
// the end of the answer, closes).
class ScriptedHost {
 public:
  // The mark itself never goes out: Serve cuts the answer at it and sends only what stands before.
  // It begins with a control byte so that no ordinary reply text matches it.
  static constexpr const char* kHangUp = "\x01hangup";
  using Answer = std::function<std::string(const std::string& line)>;

  // Listens on 127.0.0.1 (or ::1 with `v6`) at `port`.
  ScriptedHost(std::string greeting, Answer answer, unsigned short port = 110, bool v6 = false)
      : greeting_(std::move(greeting)), answer_(std::move(answer)) {
    listen_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Test after test listens on the same port. Connections just closed may still linger there,
    // and without this option the next bind could fail.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_loopback;
    const bool bound =
        v6 ? ::bind(listen_, (sockaddr*)&a6, sizeof a6) == 0 : ::bind(listen_, (sockaddr*)&a, sizeof a) == 0;
    if (!bound || ::listen(listen_, 4) != 0) {
      // A missing IPv4 loopback port is a failure, but a machine may simply have no IPv6, so with
      // `v6` the caller asks Listening() and decides. Either way no thread has been started, which
      // is why the destructor checks joinable().
      if (!v6) ADD_FAILURE() << "the scripted host cannot listen on port " << port;
      return;
    }
    // Started last, when the socket already listens: a client may connect at once and waits in the
    // backlog until Run accepts it.
    listening_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  bool Listening() const { return listening_; }
  ~ScriptedHost() {
    // The order matters. The flag is set first, then the shutdown wakes a blocked accept, which
    // fails and ends Run; the descriptor is closed only after the join, when the thread no longer
    // uses it. A connection being served is not cut by this: Serve returns when the client closes,
    // so a test must close its socket before the host leaves scope, or the join waits.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  // The lines the host read, without their line ends.
  std::vector<std::string> Lines() {
    // The host thread may be adding a line at this moment, so the caller gets a copy made under
    // the lock.
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  void Run() {
    while (!stop_) {
      // Connections are served strictly one after the other. A second client can connect, but sees
      // no greeting until the first connection has ended.
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    // An empty greeting plays a host that stays silent. MSG_NOSIGNAL matters because a client that
    // has already closed would otherwise end the whole test program with SIGPIPE.
    if (!greeting_.empty()) ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    // Bytes beyond the first line end stay here for the next round, so commands that arrive in one
    // piece are still recorded and answered one by one.
    std::string pending;
    for (;;) {
      std::size_t nl;
      while ((nl = pending.find('\n')) == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // The client closed or the read failed. A last line without its LF is dropped and does not
        // show in Lines().
        if (n <= 0) return;
        pending.append(buf, (std::size_t)n);
      }
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      {
        // Recorded before the answer is made and sent, so a client that has read its reply is sure
        // to find the command in Lines(). The lock is released before `answer_` runs.
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(line);
      }
      std::string reply = answer_(line);
      // The position is kept because the erase removes the mark. "+OK go" followed by the mark
      // sends the text and then returns, and Run closes the connection; the mark alone closes
      // without a reply.
      const std::size_t hangUp = reply.find(kHangUp);
      if (hangUp != std::string::npos) reply.erase(hangUp);
      if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (hangUp != std::string::npos) return;
    }
  }

  std::string greeting_;
  Answer answer_;
  int listen_ = -1;
  bool listening_ = false;
  // Written by the test's thread in the destructor and read by the host thread in Run, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `lines_`, which the host thread fills while the test may be reading it.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A mailbox of messages on the scripted host, answering as a POP3 server.
struct HostBox {
  std::vector<std::string> messages;  // wire form of each, dot-stuffed, CR LF
  // Replies by exact command line, "RETR 3" for instance. They win over the built-in answers
  // below, and the text goes out as it is, so it must bring its own line ends.
  std::map<std::string, std::string> special;
  // Runs on the host thread while the client waits for its reply.
  std::function<void(const std::string&)> onLine;
  unsigned stat = 0;  // the STAT count (default: the number of messages)

  bool mute = false;  // set: no more answers

  std::string operator()(const std::string& line) {
    // Called before `mute` is looked at, so a hook that sets `mute` silences the answer to this
    // very line.
    if (onLine) onLine(line);
    if (mute) return "";
    auto it = special.find(line);
    if (it != special.end()) return it->second;
    if (line.rfind("USER ", 0) == 0 || line.rfind("PASS ", 0) == 0 || line == "NOOP" || line == "RSET")
      return "+OK\r\n";
    if (line == "STAT") return "+OK " + std::to_string(stat ? stat : messages.size()) + " 999\r\n";
    if (line == "QUIT") return "+OK bye\r\n";
    if (line.rfind("DELE ", 0) == 0) return "+OK deleted\r\n";
    // Takes the number after the first blank: "TOP 2 0" gives 2, as atoi stops at the next blank.
    // Without a blank, find returns npos and the + 1 wraps to 0, so "CAPA" is read from its start,
    // gives 0 and falls through to -ERR.
    const unsigned n = (unsigned)std::atoi(line.c_str() + line.find(' ') + 1);
    if ((line.rfind("RETR ", 0) == 0 || line.rfind("TOP ", 0) == 0) && n >= 1 && n <= messages.size()) {
      std::string m = messages[n - 1];
      // The header and its empty line, whatever line count was asked for. The + 4 keeps the CR LF
      // CR LF itself, so a message listed this way must contain one.
      if (line.rfind("TOP ", 0) == 0) m = m.substr(0, m.find("\r\n\r\n") + 4);
      // The closing dot line is added here, so each message must end in CR LF or the dot would not
      // stand on a line of its own.
      return "+OK\r\n" + m + ".\r\n";
    }
    // CAPA and STLS end here unless `special` names them: by default this is a host without TLS,
    // and the logon goes on in the clear.
    return "-ERR unknown\r\n";
  }
};

class PopClientTest : public ::testing::Test {
 protected:
  ReaderEnv env;
  void SetUp() override {
    // The default port 110 is fixed and privileged, so these tests need a network of their own. A
    // skip in SetUp keeps the test body from running.
    if (!std::getenv("WS_IN_NETNS"))
      GTEST_SKIP() << "no private network namespace here (tests/support/netns.sh)";
    // The starting point of each test: user id and password are known, so no prompt appears,
    // fetched messages are deleted, and TLS is used if offered. A test changes these globals in
    // its own body.
    szPopUserID = "joeremote";
    szPopPassword = "s3cr3t-pw";
    bPopCheck = 1;
    bPopDelete = 1;
    nPopTls = POP_TLS_OFFERED;
  }
  // The mailbox with the two time stamps of each fetched message put as T.
  std::string MailboxWithoutTimes() {
    // Matches stamps such as "Tue Mar 01 10:00:00 1994". They come from the clock, so an exact
    // comparison is possible only once they are replaced.
    static const std::regex when("[A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}");
    return std::regex_replace(ReadFile(env.mailbox()), when, "T");
  }
  // `stored` must already be in mailbox form: stuffed dots removed and a ">" before a body line
  // that begins with "From ". An empty `from` leaves two blanks before the T, as for a message
  // without a sender.
  static std::string Fetched(const std::string& from, const std::string& stored) {
    return "From " + from +
           " T\r\nReceived: from 127.0.0.1 by mailhost.test (WS_ORVEX-94.02.10)\r\n  id PA00007; T\r\n" +
           stored;
  }
  bool LogMentions(const std::string& text) {
    for (const std::string& l : env.log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(PopClientTest, DeleteModeStoresEachMessageAsSentAndDeletesItOnlyAfterTheAppend) {
  HostBox box;
  // The first message collects the lines that change on the way: "..leading dot" loses one dot,
  // "..." becomes "..", and "From the start" gains a ">". The blanks after "sig" must survive. The
  // second has a line of 2000 characters that must not be split.
  box.messages = {
      "From: =?utf-8?q?Ann_=C3=85?= <ann@b.test>\r\nSubject: one\r\n\r\n..leading dot\r\n...\r\n.. \r\nFrom "
      "the start\r\nsig   "
      "\r\n\r\n",
      "Subject: no sender\r\n\r\n" + std::string(2000, 'w') + "\r\nend\r\n",
  };
  std::vector<std::string> mailboxAtDele;
  // The client is waiting for the reply to DELE here, so the copy shows what the mailbox file held
  // at the moment the deletion was asked for.
  box.onLine = [&](const std::string& line) {
    if (line.rfind("DELE ", 0) == 0) mailboxAtDele.push_back(ReadFile(env.mailbox()));
  };
  // std::ref lets the host work on this very `box`; a plain argument would copy it, and later
  // changes by a test would go unseen. The box is declared first so that it outlives the host's
  // thread.
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  EXPECT_EQ(CheckPopMail("127.0.0.1"), 2u);
  // Each DELE follows its own RETR instead of coming in a batch at the end, so a break later on
  // cannot bring back a message already stored. CAPA goes out first even though this host refuses
  // it.
  const std::vector<std::string> want = {"CAPA",   "USER joeremote", "PASS s3cr3t-pw", "STAT", "RETR 1",
                                         "DELE 1", "RETR 2",         "DELE 2",         "QUIT"};
  EXPECT_EQ(host.Lines(), want);
  const std::string first =
      // The sender as the message has it, not decoded.
      Fetched("=?utf-8?q?Ann_=C3=85?= <ann@b.test>",
              "From: =?utf-8?q?Ann_=C3=85?= <ann@b.test>\r\nSubject: one\r\n\r\n.leading dot\r\n..\r\n. \r\n"
              ">From the start\r\nsig   \r\n\r\n");
  const std::string second =
      Fetched("", "Subject: no sender\r\n\r\n" + std::string(2000, 'w') + "\r\nend\r\n");
  EXPECT_EQ(MailboxWithoutTimes(), first + second);
  ASSERT_EQ(mailboxAtDele.size(), 2u);
  EXPECT_GT(mailboxAtDele[0].size(), 0u);  // message 1 was in the mailbox when DELE 1 went out
  EXPECT_EQ(sktPop, INVALID_SOCKET);
  EXPECT_EQ(bConnected, 0);
  EXPECT_FALSE(Exists(env.spool() + "/PAA00007.tmp"));
  EXPECT_TRUE(env.Logged("[I]>PASS xxxx"));
  EXPECT_FALSE(LogMentions("s3cr3t-pw"));
}

TEST_F(PopClientTest, AFailedTransferKeepsWhatWasFetchedAndLeavesTheRestOnTheHost) {
  nReadTimeout = 300;
  HostBox box;
  // The third text is never sent, since `special` answers RETR 3; the empty entry only keeps the
  // numbering and makes STAT report 4.
  box.messages = {"Subject: a\r\n\r\nA\r\n", "Subject: b\r\n\r\nB\r\n", "", "Subject: d\r\n\r\nD\r\n"};
  // The closing dot line is left out, so the client goes on waiting until the read time-out.
  box.special["RETR 3"] = "+OK\r\nSubject: c\r\n\r\nhalf of C\r\n";  // and then silence
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  // The result is the count from STAT, not the number of messages stored, which is 2 here.
  EXPECT_EQ(CheckPopMail("127.0.0.1"), 4u);
  // Neither DELE 3 nor RETR 4 follows the failed transfer: half a message is not deleted on the
  // host, and the loop ends there. QUIT is still sent.
  const std::vector<std::string> want = {"CAPA",   "USER joeremote", "PASS s3cr3t-pw", "STAT",   "RETR 1",
                                         "DELE 1", "RETR 2",         "DELE 2",         "RETR 3", "QUIT"};
  EXPECT_EQ(host.Lines(), want);
  EXPECT_EQ(MailboxWithoutTimes(),
            Fetched("", "Subject: a\r\n\r\nA\r\n") + Fetched("", "Subject: b\r\n\r\nB\r\n"));
  EXPECT_TRUE(env.Logged("Timer cancelled blocking call"));
  EXPECT_TRUE(env.LoggedPrefix("[I] Received "));
}

TEST_F(PopClientTest, ListModeLeavesTheHostMessagesWhereTheyAreAndAlsoWithoutDelete) {
  bPopDelete = 0;
  HostBox box;
  box.messages = {"Subject: a\r\n\r\nA\r\n"};
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  CheckPopMail("127.0.0.1");
  // RETR without DELE: the message is fetched, yet stays on the host.
  const std::vector<std::string> want = {"CAPA", "USER joeremote", "PASS s3cr3t-pw",
                                         "STAT", "RETR 1",         "QUIT"};
  EXPECT_EQ(host.Lines(), want);
}

TEST_F(PopClientTest, AStatReplyWithoutASpaceMeansNoMessages) {
  HostBox box;
  box.messages = {"Subject: a\r\n\r\nA\r\n"};
  // With no blank after "+OK" there is no count to read. The client takes it as 0 and goes
  // straight to QUIT.
  box.special["STAT"] = "+OK\r\n";
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  EXPECT_EQ(CheckPopMail("127.0.0.1"), 0u);
  const std::vector<std::string> want = {"CAPA", "USER joeremote", "PASS s3cr3t-pw", "STAT", "QUIT"};
  EXPECT_EQ(host.Lines(), want);
  EXPECT_FALSE(Exists(env.mailbox()));
}

TEST_F(PopClientTest, MissingUserIdAndPasswordAreAskedForUntilGiven) {
  szPopUserID.clear();
  szPopPassword.clear();
  // One answer for each expected prompt. The empty password in the middle must bring the same
  // prompt up again.
  std::vector<std::string> answers = {"joeremote", "", "typed-pw"};
  std::vector<std::string> prompts, offered;
  SetDialogDriver([&](HWND dlg, const char* name) {
    char edit[80];
    GetDlgItemText(dlg, kInputEdit, edit, sizeof edit);
    prompts.push_back(std::string(name) + ": " + szDlgPrompt.c_str());
    offered.push_back(edit);
    // The prompt was added just above, so its answer is at size() - 1: the first dialog takes
    // answers[0].
    TypeDlgItemText(dlg, kInputEdit, answers[prompts.size() - 1].c_str());
    ClickDlgButton(dlg, IDOK);
  });
  HostBox box;
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  const SOCKET s = PopLogon("127.0.0.1");
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(bConnected, 1);
  const std::vector<std::string> asked = {"DLG_INPUT: Must have userid for POP host!",
                                          "DLG_INPUT_PASSWORD: Must have password for POP host!",
                                          "DLG_INPUT_PASSWORD: Must have password for POP host!"};
  EXPECT_EQ(prompts, asked);
  EXPECT_EQ(offered[1], "");  // the password prompt never offers what was typed before
  EXPECT_STREQ(szDlgEdit, "");
  // `bConnected` is still set, so the second logon is refused before it sends a command; the
  // host's lines below show a single CAPA.
  EXPECT_EQ(PopLogon("127.0.0.1"), INVALID_SOCKET);
  EXPECT_TRUE(env.Logged("[E] Already connected!"));
  PopQuit(s);
  EXPECT_EQ(host.Lines(), (std::vector<std::string>{"CAPA", "USER joeremote", "PASS typed-pw", "QUIT"}));
  EXPECT_FALSE(LogMentions("typed-pw"));
}

TEST_F(PopClientTest, ACancelledPromptOrARefusedPasswordEndsTheLogonWithoutQuit) {
  szPopPassword.clear();
  HostBox box;
  box.special["PASS good"] = "+OK\r\n";
  box.special["PASS wrong"] = "-ERR invalid password\r\n";
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  SetDialogDriver([](HWND dlg, const char*) { ClickDlgButton(dlg, IDCANCEL); });
  EXPECT_EQ(PopLogon("127.0.0.1"), INVALID_SOCKET);
  // From here on the password is set, so no dialog is expected.
  SetDialogDriver(nullptr);
  szPopPassword = "wrong";
  EXPECT_EQ(PopLogon("127.0.0.1"), INVALID_SOCKET);
  EXPECT_TRUE(env.Logged("[E] logon failure (-ERR invalid password), so quitting"));
  EXPECT_EQ(bConnected, 0);
  // The first CAPA belongs to the cancelled logon: the password is asked for after CAPA but before
  // USER, so nothing about the user had gone out. Neither attempt ends in QUIT.
  EXPECT_EQ(host.Lines(), (std::vector<std::string>{"CAPA", "CAPA", "USER joeremote", "PASS wrong"}));
}

TEST(PopHostSetting, HostAndPortAreSplit) {
  // Valid ports run from 1 to 65535, so "host:0" and "host:65536" are both refused. A port of 0 in
  // the result means that none was given.
  const struct {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
  } cases[] = {
      {"mailhost.test", true, "mailhost.test", 0},
      {"mailhost.test:1100", true, "mailhost.test", 1100},
      {"127.0.0.1:995", true, "127.0.0.1", 995},
      {"[::1]:1100", true, "::1", 1100},
      {"[fe80::1]", true, "fe80::1", 0},
      {"::1", true, "::1", 0},  // a bare IPv6 address has no port
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:11a", false, "", 0},
      {":110", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    // No case expects 99, so a result of 0 shows that the function wrote it.
    unsigned port = 99;
    EXPECT_EQ(SplitHostPort(c.text, &host, &port), c.ok) << c.text;
    // What a failed split leaves in the two outputs is not part of the contract.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST_F(PopClientTest, TheHostMayCarryAPortAndAnIpv6Address) {
  HostBox box;
  ScriptedHost host("+OK hello\r\n", std::ref(box), 1100);
  SOCKET s = PopLogon("127.0.0.1:1100");
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(env.Logged("Connected to 127.0.0.1 port 1100"));
  s = PopQuit(s);
  // PopLogon refuses while this flag is set, so it is cleared by hand before the second logon.
  bConnected = 0;
  ScriptedHost host6("+OK hello\r\n", std::ref(box), 1101, true);
  if (!host6.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  s = PopLogon("[::1]:1101");
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(env.Logged("Connected to ::1 port 1101"));
  PopQuit(s);
}

TEST_F(PopClientTest, AFailedConnectionNamesTheHostThePortAndTheReason) {
  // Nothing listens on port 1 in the private namespace, so the connection is refused at once.
  EXPECT_EQ(PopLogon("127.0.0.1:1"), INVALID_SOCKET);
  EXPECT_TRUE(env.Logged("[E] connection failed: cannot connect to 127.0.0.1 port 1: connection refused"));
  EXPECT_EQ(PopLogon("127.0.0.1:x"), INVALID_SOCKET);
  EXPECT_TRUE(env.Logged("[E] connection failed: \"127.0.0.1:x\" is not a host or host:port"));
  EXPECT_EQ(bConnected, 0);
}

// What the client sends before its logon, by what the host offers and the
// user's TLS choice. The scripted host speaks no TLS, so an accepted STLS
// ends in a failed handshake: the password must never go out in the clear
// then, nor when TLS is required and the host does not offer it.
TEST_F(PopClientTest, StlsIsUsedWhenOfferedAndThePasswordNeverFollowsAFailedOrMissingTls) {
  struct Case {
    const char* what;
    int mode;
    const char* capa;  // the CAPA reply; nullptr: -ERR
    const char* stls;  // the STLS reply; nullptr: -ERR
    // The complete list of lines the client may send, so an unexpected USER or PASS fails the
    // comparison.
    std::vector<std::string> lines;
    bool loggedOn;
    const char* logged;
  };
  const std::vector<std::string> clear = {"CAPA", "USER joeremote", "PASS s3cr3t-pw", "QUIT"};
  // Clear bytes after the +OK must not count as TLS, and the host is gone.
  const std::string goThenHangUp = std::string("+OK go\r\n-ERR x\r\n") + ScriptedHost::kHangUp;
  // A refused STLS falls back to a clear logon only in the mode POP_TLS_OFFERED; once STLS was
  // accepted there is no way back. The lower-case "stls" shows that the keyword counts in either
  // case. In the accepted case the host hangs up right after its reply, so no handshake bytes
  // reach Lines().
  const Case cases[] = {
      {"a host without CAPA", POP_TLS_OFFERED, nullptr, nullptr, clear, true, nullptr},
      {"CAPA without STLS", POP_TLS_OFFERED, "+OK\r\nUSER\r\nUIDL\r\n.\r\n", nullptr, clear, true, nullptr},
      {"STLS offered but refused",
       POP_TLS_OFFERED,
       "+OK\r\nstls\r\n.\r\n",
       nullptr,
       {"CAPA", "STLS", "USER joeremote", "PASS s3cr3t-pw", "QUIT"},
       true,
       nullptr},
      {"STLS accepted, no TLS follows",
       POP_TLS_OFFERED,
       "+OK\r\nSTLS\r\n.\r\n",
       goThenHangUp.c_str(),
       {"CAPA", "STLS"},
       false,
       "[E] TLS with 127.0.0.1 failed: "},
      {"required, not offered",
       POP_TLS_REQUIRED,
       "+OK\r\nUSER\r\n.\r\n",
       nullptr,
       {"CAPA"},
       false,
       "[E] 127.0.0.1 offers no STLS, and TLS is required"},
      {"required, no CAPA",
       POP_TLS_REQUIRED,
       nullptr,
       nullptr,
       {"CAPA"},
       false,
       "[E] 127.0.0.1 offers no STLS, and TLS is required"},
      {"required, STLS refused",
       POP_TLS_REQUIRED,
       "+OK\r\nSTLS\r\n.\r\n",
       nullptr,
       {"CAPA", "STLS"},
       false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must find its message in its own log, not in that of a case before it.
    env.log.clear();
    nPopTls = c.mode;
    HostBox box;
    if (c.capa) box.special["CAPA"] = c.capa;
    if (c.stls) box.special["STLS"] = c.stls;
    ScriptedHost host("+OK ready\r\n", std::ref(box));
    const SOCKET s = PopLogon("127.0.0.1");
    EXPECT_EQ(s != INVALID_SOCKET, c.loggedOn);
    if (s != INVALID_SOCKET) PopQuit(s);
    bConnected = 0;
    EXPECT_EQ(host.Lines(), c.lines);
    if (c.logged) {
      EXPECT_TRUE(env.LoggedPrefix(c.logged));
    }
    if (!c.loggedOn) {
      EXPECT_TRUE(env.LoggedPrefix("[E] logon failure"));
    }
  }
}

// A host that accepts STLS and then never answers the handshake is cut
// short by the read time-out like a silent reply; no password goes out.
TEST_F(PopClientTest, AHostThatStallsInTheHandshakeIsCutShort) {
  nReadTimeout = 300;
  HostBox box;
  box.special["CAPA"] = "+OK\r\nSTLS\r\n.\r\n";
  box.special["STLS"] = "+OK go\r\n";
  bool stlsSeen = false;
  // The handshake is binary and may hold an LF, which the host would take for a line and answer
  // with -ERR. Muting from the line after STLS on keeps it silent; STLS itself is still answered,
  // because `stlsSeen` is tested before it is set.
  box.onLine = [&](const std::string& line) {
    if (stlsSeen) box.mute = true;  // whatever the handshake's bytes look like
    if (line == "STLS") stlsSeen = true;
  };
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PopLogon("127.0.0.1"), INVALID_SOCKET);
  // Far above the time-out set here, so it fails only if the handshake is not bound by it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(env.LoggedPrefix("[E] TLS with 127.0.0.1 failed: "));
  // The log is checked instead of Lines(), which may hold pieces of the handshake.
  EXPECT_FALSE(LogMentions("[I]>USER"));
}

TEST_F(PopClientTest, ListModeListsHeadersAndFetchesTheChosenMessage) {
  bPopDelete = 0;
  HostBox box;
  box.messages = {"From: ann@b.test\r\nSubject: first\r\nDate: Mon, 7 Feb 94\r\n\r\nbody one\r\n",
                  "Subject: second\r\n\r\nbody two\r\n"};
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  sktPopList = PopLogon("127.0.0.1");
  ASSERT_NE(sktPopList, INVALID_SOCKET);
  EXPECT_EQ(ListHostMessages(sktPopList), 2u);
  MemoryView& view = Memory();
  ASSERT_EQ(view.lines.size(), 2u);
  EXPECT_EQ(view.lines[0].substr(0, 32), "001   ann@b.test       7 Feb 94 ");
  // Three header lines and the empty one make 4; the body line is not counted.
  EXPECT_EQ(view.lines[0].substr(view.lines[0].size() - 9), "  4     0");  // the empty line counts
  EXPECT_TRUE(env.Logged("processed 2 messages"));
  CheckNewHostMessages(sktPopList);
  EXPECT_TRUE(env.Logged("no new messages"));
  // The client is between commands, so the host thread is waiting in recv and not reading the
  // vector. The next STAT reports 3, and only the one message beyond the 2 already listed is
  // processed.
  box.messages.push_back("Subject: third\r\n\r\nbody three\r\n");
  CheckNewHostMessages(sktPopList);
  EXPECT_TRUE(env.Logged("processing msg 1 of 1"));
  EXPECT_TRUE(env.Logged("processed 1 new messages"));
  ASSERT_EQ(view.lines.size(), 3u);
  EXPECT_EQ(view.lines[2].substr(0, 4), "003 ");

  ASSERT_TRUE(view.Select(2));
  ASSERT_EQ(ReadMessage(hWndMain), 1);
  EXPECT_EQ(view.viewText, "Subject: second\r\n\r\nbody two\r\n");
  // The subject and the empty line come before the body, so the view opens at its first line.
  EXPECT_EQ(view.viewScroll, 2);
  // Delete marks the line and deletes on the host; taking the mark back
  // is RSET and the other marked lines deleted again.
  ASSERT_TRUE(view.Select(1));
  DeleteMessage(hWndMain);
  ASSERT_TRUE(view.Select(2));
  DeleteMessage(hWndMain);
  ASSERT_EQ(view.lines.size(), 3u);
  EXPECT_EQ(ListFlag(view.lines[1]), kDeletedFlag);
  ASSERT_TRUE(view.Select(1));
  UndeleteMessage(hWndMain);
  EXPECT_EQ(ListFlag(view.lines[0]), ' ');
  EXPECT_EQ(ListFlag(view.lines[1]), kDeletedFlag);
  EXPECT_EQ(PurgeMailbox(hWndMain), 0);  // list mode: the local mailbox is not touched
  EXPECT_FALSE(Exists(env.mailbox()));
  sktPopList = PopQuit(sktPopList);
  EXPECT_EQ(sktPopList, INVALID_SOCKET);
  const std::vector<std::string> lines = host.Lines();
  // POP3 cannot take back a single deletion: RSET clears the marks on 1 and 2, and DELE 2 restores
  // the one to keep. The list is cut to the last six lines, as the commands of the listing come
  // before them.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
            (std::vector<std::string>{"RETR 2", "DELE 1", "DELE 2", "RSET", "DELE 2", "QUIT"}));
}

TEST_F(PopClientTest, GuardsRefuseASecondCheckABusySendAndASocketThatIsNotThere) {
  bCheckInProgress = 1;
  EXPECT_EQ(CheckPopMail("127.0.0.1"), 0u);
  EXPECT_TRUE(env.Logged("[E] check already in progress"));
  bCheckInProgress = 0;
  // The command is logged before the socket is examined, so both lines appear.
  EXPECT_EQ(PopStat(INVALID_SOCKET), 0u);
  EXPECT_TRUE(env.Logged("[I]>STAT"));
  EXPECT_TRUE(env.Logged("[E] Not connected!"));
  EXPECT_EQ(PopQuit(INVALID_SOCKET), INVALID_SOCKET);

  HostBox box;
  ScriptedHost host("+OK ready\r\n", std::ref(box));
  sktPop = PopLogon("127.0.0.1");
  ASSERT_NE(sktPop, INVALID_SOCKET);
  // A counter, raised as if another command were under way. The NOOP must be turned down locally,
  // and the host's lines below do not show it.
  ++bCmdInProgress;
  EXPECT_EQ(PopNoop(sktPop), REPLY_NEGATIVE);
  --bCmdInProgress;
  EXPECT_TRUE(env.Logged("[E] command in progress, ignored"));
  // The client does not check the message number itself; the result is whatever the host answers.
  EXPECT_EQ(PopDele(sktPop, 0), REPLY_POSITIVE);
  sktPop = PopQuit(sktPop);
  EXPECT_EQ(host.Lines(),
            (std::vector<std::string>{"CAPA", "USER joeremote", "PASS s3cr3t-pw", "DELE 0", "QUIT"}));
}

TEST_F(PopClientTest, ASilentHostIsCutShortAndAClosedOneEndsTheRead) {
  nReadTimeout = 200;
  {
    // Scoped so that this host gives up its port before the next one binds it. With no greeting
    // there is no reply text, which is why the log shows empty brackets.
    ScriptedHost host("", [](const std::string&) { return std::string(); });
    EXPECT_EQ(PopLogon("127.0.0.1"), INVALID_SOCKET);
    EXPECT_TRUE(env.Logged("Timer cancelled blocking call"));
    EXPECT_TRUE(env.LoggedPrefix("[E] rl-recv: "));
    EXPECT_TRUE(env.Logged("[E] logon failure (), so quitting"));
  }
  env.ClearLog();
  ScriptedHost host("+OK partial line without an end", [](const std::string&) { return std::string(); });
  // The host closes when the client does; the greeting never ends.
  const SOCKET s = ConnOpen("127.0.0.1");
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(ReadLine(s), 1);
  EXPECT_EQ(bAborted, 1);
  // The host sent no number, so this code is set by the line layer when the read breaks off.
  EXPECT_EQ(iCode, 421);
  ConnClose(s);
}

TEST_F(PopClientTest, TwoLinesInOnePieceAreTwoReadsAndTrailingBlanksGoFromTheReply) {
  ScriptedHost host("+OK one   \r\n250 two\r\n", [](const std::string&) { return std::string(); });
  const SOCKET s = ConnOpen("127.0.0.1");
  ASSERT_NE(s, INVALID_SOCKET);
  // "+OK one   " has 10 characters; without its trailing blanks 7 remain, and that is the length
  // returned. The raw line keeps all 10, so message text does not lose its blanks.
  EXPECT_EQ(ReadLine(s), 7);
  EXPECT_STREQ(szMsgBuf, "+OK one");
  EXPECT_EQ(nReplyStatus, REPLY_POSITIVE);
  EXPECT_EQ(std::string(szRawLine, (std::size_t)nRawLength), "+OK one   ");
  // This line arrived together with the first and must have been kept between the reads, since the
  // host sends nothing more.
  EXPECT_EQ(ReadLine(s), 7);
  EXPECT_EQ(iCode, 250);
  // The leading number is read into `iCode`, but a reply that starts with neither +OK nor -ERR
  // counts as neither positive nor negative.
  EXPECT_EQ(nReplyStatus, REPLY_OTHER);
  ConnClose(s);
}

}  // namespace
