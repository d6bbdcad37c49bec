// The line layer and the SMTP client against a scripted peer on the
// loopback interface of a private network namespace.
#include "agent/line_io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "agent/delivery_status.h"
#include "agent/smtp_client.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "platform/files.h"
#include "tests/agent/agent_env.h"

using namespace agent;

namespace {

// One step of the peer's script.
struct Step {
  // ReadLine and ReadData each append one entry to got_, while Send, Sleep and Close append none,
  // so a test's expected list has one string per Expect() or Data() in script order.
  enum Kind { Send, ReadLine, ReadData, Sleep, Close } kind;
  std::string text;
  int ms = 0;
};
Step Send(std::string t) {
  return {Step::Send, std::move(t)};
}
Step Expect() {
  return {Step::ReadLine, ""};
}
Step Data() {
  return {Step::ReadData, ""};
}
Step Pause(int ms) {
  return {Step::Sleep, "", ms};
}
Step Hangup() {
  return {Step::Close, ""};
}

// A TCP server on 127.0.0.1 that plays a script to one client in a thread
// and records the lines it read.
class ScriptedPeer {
 public:
  // Port 0 lets the system pick a free port, which getsockname reads back for port(). Binding and
  // listening are done before the thread starts, so a client may connect as soon as the
  // constructor returns.
  ScriptedPeer(int port, std::vector<Step> script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // The client tests bind port 25 again and again. Without this option, a connection of the
    // previous peer still in TIME_WAIT could make the next bind fail.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, (sockaddr*)&a, sizeof a) != 0 || ::listen(listen_, 1) != 0) {
      ADD_FAILURE() << "peer cannot listen on " << port;
      // No thread runs after this return and port_ stays 0; the destructor then has only the
      // socket to close.
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listen_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes before the close because Run still accepts on listen_. It waits for the whole
  // script, and the accept has no timeout, so a test must make at least one connection to a peer
  // that listens.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  int port() const { return port_; }
  // Waits for the script to end; the lines and data the peer read.
  const std::vector<std::string>& Received() {
    // got_ has no lock: joining the thread is what makes its writes visible here. Later calls find
    // nothing to join and return the same list.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void Run() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string pending;
    // Returns one line with its LF. Bytes received beyond it stay in pending, which both read
    // steps share, so commands or data arriving together are split correctly. On a close or an
    // error it returns false and leaves *line as it was.
    auto readLine = [&](std::string* line) {
      for (;;) {
        const std::size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
          *line = pending.substr(0, nl + 1);
          pending.erase(0, nl + 1);
          return true;
        }
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, (std::size_t)n);
      }
    };
    bool open = true;
    for (const Step& s : script_) {
      if (!open) break;
      switch (s.kind) {
        case Step::Send:
          ::send(c, s.text.data(), s.text.size(), MSG_NOSIGNAL);
          break;
        case Step::ReadLine: {
          std::string line;
          // A failed read still records an empty string, so a client that left too early shows up
          // as "" in the compared list, and the remaining steps are dropped.
          if (!readLine(&line)) open = false;
          got_.push_back(line);
          break;
        }
        // Collects lines up to a lone dot, which is consumed but not recorded. Doubled dots are
        // kept as they came, so the tests compare the bytes on the wire rather than the decoded
        // text.
        case Step::ReadData: {
          std::string data, line;
          while (readLine(&line) && line != ".\r\n") data += line;
          got_.push_back(data);
          break;
        }
        case Step::Sleep:
          std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
          break;
        case Step::Close:
          open = false;
          break;
      }
    }
    // Unless told to hang up, give the client a moment to close first, so
    // that nothing it still sends is refused.
    if (open) {
      pollfd p{c, POLLIN, 0};
      char buf[256];
      // The three seconds start anew with each piece received; a client that closes ends the loop
      // at once, because recv then returns 0.
      while (::poll(&p, 1, 3000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(c);
  }

  int listen_ = -1;
  int port_ = 0;
  std::vector<Step> script_;
  std::vector<std::string> got_;
  std::thread thread_;
};

class LineTest : public ::testing::Test {
 protected:
  AgentEnv env;
  SOCKET s = INVALID_SOCKET;
  void SetUp() override {
    // The skip leaves SetUp before anything connects, but googletest still runs TearDown, which is
    // why s starts as INVALID_SOCKET and is tested there.
    if (!std::getenv("WS_IN_NETNS"))
      GTEST_SKIP() << "no private network namespace here (tests/support/netns.sh)";
    WSADATA wsa;
    WSAStartup(0x0101, &wsa);
    ResetLineInput();
    // This is a global that outlives the fixture. Two seconds make a read that gets no line fail
    // soon, and TearDown puts WATCHDOG_MS back for whatever runs next.
    nReadTimeoutMs = 2000;
  }
  void TearDown() override {
    if (s != INVALID_SOCKET) s = MyClose(hWndMain, s);
    nReadTimeoutMs = WATCHDOG_MS;
    WSACleanup();
  }
  void Connect(const ScriptedPeer& peer) {
    s = connectTCP("127.0.0.1", std::to_string(peer.port()).c_str());
    ASSERT_NE(s, INVALID_SOCKET);
  }
  // ReadLine leaves its text in the global szMsgBuf and returns the length, which must agree with
  // the terminating NUL. The text is returned as a copy, since the next read reuses the buffer.
  std::string Line() {
    const int n = ReadLine(s);
    EXPECT_EQ(n, (int)std::strlen(szMsgBuf));
    return szMsgBuf;
  }
};

TEST_F(LineTest, TwoLinesInOneReceiveAndTrailingBlanks) {
  // Both lines leave in one send, and the pause then keeps the connection open but silent. A
  // second receive would block for about 1500 ms, well over the 500 ms allowed below.
  ScriptedPeer peer(0, {Send("250-first\r\n250 second word   \r\n"), Pause(1500), Hangup()});
  Connect(peer);
  EXPECT_EQ(Line(), "250-first");
  EXPECT_EQ(iCode, 250);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Line(), "250 second word");
  // The second line came from what was kept: the silent socket was not read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(iCode, 250);
  EXPECT_EQ(bAborted, 0);
}

TEST_F(LineTest, LongLineArrivesInPieces) {
  const std::string text(2000, 'x');
  // The line is 2001 characters, "5" and 2000 x, and a piece holds at most 1005, so it takes at
  // least two reads.
  ScriptedPeer peer(0, {Send("5" + text + "\r\n"), Pause(300), Send("250 next\r\n"), Hangup()});
  Connect(peer);
  std::string joined;
  const std::string first = Line();
  EXPECT_LE(first.size(), 1005u);
  EXPECT_GE(first.size(), 900u);
  joined = first;
  while (joined.size() < text.size() + 1) {
    const std::string more = Line();
    // Stops the test when a piece is empty; the loop would otherwise never reach 2001 characters.
    ASSERT_FALSE(more.empty());
    EXPECT_LE(more.size(), 1005u);
    joined += more;
  }
  EXPECT_EQ(joined, "5" + text);
  // The line end of the long line must be used up with its last piece. Were it left over, this
  // read would give an empty line instead.
  EXPECT_EQ(Line(), "250 next");
}

TEST_F(LineTest, PeerClosingMidLineGivesThePartialLine) {
  ScriptedPeer peer(0, {Send("250 part"), Pause(100), Hangup()});
  Connect(peer);
  EXPECT_EQ(Line(), "250 part");
  // The text begins with 250, yet the code is 421: a reply cut off by a close must not count as a
  // success.
  EXPECT_EQ(iCode, 421);
  EXPECT_EQ(bAborted, 1);
}

TEST_F(LineTest, SilentPeerIsCutByTheWatchdog) {
  nReadTimeoutMs = 200;
  ScriptedPeer peer(0, {Pause(1500), Hangup()});
  Connect(peer);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Line(), "");
  // The peer hangs up after 1500 ms, so a return before 1200 ms shows that the 200 ms timer ended
  // the read. The code and the abort flag are the same as after a hangup, hence the log lines
  // checked as well.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_EQ(iCode, 421);
  EXPECT_EQ(bAborted, 1);
  EXPECT_TRUE(env.Logged("Timer cancelled blocking call"));
  EXPECT_TRUE(env.Logged("rl-recv: Blocking call cancelled"));
}

TEST_F(LineTest, NoCommandIsSentWhileAReadWaits) {
  ScriptedPeer peer(0, {Pause(300), Send("220 late\r\n"), Expect(), Hangup()});
  Connect(peer);
  int during = 0;
  // The message is posted before the read starts and the greeting comes 300 ms late, so the
  // handler runs while Line() is waiting. SendPacket must refuse there with -1.
  AgentEnv::onUser = [&] { during = SendPacket(s, "NOOP"); };
  PostMessage(hWndMain, WM_USER + 1, 0, 0);
  EXPECT_EQ(Line(), "220 late");
  EXPECT_EQ(during, -1);
  EXPECT_TRUE(env.Logged("command in progress, ignored"));
  // Six bytes are the four of QUIT and its CR LF. The peer's record below holds this line alone,
  // which proves that NOOP did not reach the wire.
  EXPECT_EQ(SendPacket(s, "QUIT"), 6);
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{"QUIT\r\n"}));
}

TEST_F(LineTest, FileIsSentWithTransparencyAndAFinalLineEnd) {
  const std::string path = env.dir() + "/body";
  // A dot at a line start gains one more, so "." becomes ".." and "..two" becomes "...two". The
  // dot in "in.side" stays single, and "last" gets the CR LF it lacks.
  WriteFile(path, ".\r\n.hidden\r\nin.side\r\n..two\r\nlast");
  ScriptedPeer peer(0, {Data(), Hangup()});
  Connect(peer);
  EXPECT_EQ(SendMass(s, path.c_str()), 1);
  // The end line goes out by SendPacket, which adds no dot: three bytes with CR LF. It ends the
  // peer's Data() step.
  EXPECT_EQ(SendPacket(s, "."), 3);
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{"..\r\n..hidden\r\nin.side\r\n...two\r\nlast\r\n"}));
  EXPECT_EQ(SendMass(s, (env.dir() + "/absent").c_str()), 0);
  EXPECT_TRUE(env.LoggedPrefix("failed to open file " + env.dir() + "/absent ("));
}

TEST_F(LineTest, LargeFileAndItsEndLineKeepTransparencyAcrossWrites) {
  // Lines of dots only, so that every piece boundary falls at a line start
  // somewhere and the held output is sent several times.
  std::string body, want;
  for (int i = 0; i < 30000; ++i) {
    // The three lines are 3, 5 and 4 bytes long, so 30000 of them make 120000 bytes. Two of three
    // start with a dot, which adds 20000 bytes on the wire; "y." checks that a dot further on is
    // left alone.
    const std::string line = i % 3 == 0 ? ".\r\n" : (i % 3 == 1 ? "..x\r\n" : "y.\r\n");
    body += line;
    want += line[0] == '.' ? "." + line : line;
  }
  body += "no end";
  want += "no end\r\n";  // the peer reads up to the end line
  const std::string path = env.dir() + "/big";
  WriteFile(path, body);
  ScriptedPeer peer(0, {Data(), Hangup()});
  Connect(peer);
  DFILE* f = dfopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The third argument is the end line, sent after the file without a doubled dot. Were it
  // doubled, the peer would record it as data and go on waiting for the end.
  EXPECT_EQ(SendMassFile(s, f, "."), 1);
  dfclose(f);
  ASSERT_EQ(peer.Received().size(), 1u);
  // Compared as a truth value so that a failure prints two sizes and not two texts of 140008
  // bytes.
  EXPECT_TRUE(peer.Received()[0] == want)
      << peer.Received()[0].size() << " bytes, " << want.size() << " wanted";
}

// ---- the SMTP client --------------------------------------------------------

class SmtpClientTest : public LineTest {
 protected:
  std::string body;
  void SetUp() override {
    LineTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone, so the skip has to be tested
    // again here.
    if (IsSkipped()) return;
    // The scripted peers stand for other hosts on port 25 of loopback:
    // this installation's own listener is on another port, or the agent
    // would take them for itself (mail that loops back).
    IniWriteText("_SMTP", "PORT", "2526");
    body = env.spool() + "/DBDY0001.SMT";
    WriteFile(body, "Subject: t\r\n\r\n.dot\r\n");
  }
  // body is read at the time of the call, so a test can point it at another file first. The result
  // is 1 for a delivered message and 0 for a failed one.
  int Deliver() { return RemoteDeliver(body.c_str(), "<s@far.test>", "127.0.0.1", "jane@far.test"); }
};

TEST_F(SmtpClientTest, FullExchangeWithMultiLineGreeting) {
  // EHLO may follow only "220 three", since a hyphen after the code announces more lines. The
  // script has no Hangup(), so the peer lets the client close first.
  ScriptedPeer peer(25, {Send("220-one\r\n220-two\r\n220 three\r\n"), Expect(), Send("250 hi\r\n"), Expect(),
                         Send("250 ok\r\n"), Expect(), Send("250 ok\r\n"), Expect(), Send("354 go\r\n"),
                         Data(), Send("250 saved\r\n"), Expect(), Send("221 bye\r\n")});
  EXPECT_EQ(Deliver(), 1);
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{"EHLO mailhost.test\r\n", "MAIL From:<s@far.test>\r\n",
                                                       "RCPT To:<jane@far.test>\r\n", "DATA\r\n",
                                                       "Subject: t\r\n\r\n..dot\r\n", "QUIT\r\n"}));
  const std::vector<std::string> expected = {
      "Remote delivery to jane@far.test at 127.0.0.1 from <s@far.test>",
      "Connected to 127.0.0.1 port 25",
      "220-one",
      "220-two",
      "220 three",
      "[" + std::to_string(s) + "] OUT> \"EHLO mailhost.test\"",
  };
  const auto log = env.Log();
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0], expected[0]);
  EXPECT_EQ(log[1], expected[1]);
  EXPECT_EQ(log[2], "220-one");
  EXPECT_EQ(log[3], "220-two");
  EXPECT_EQ(log[4], "220 three");
  // The entry starts with the number of the client's own socket, which differs from the fixture's
  // s, so only the rest is looked for.
  EXPECT_NE(log[5].find("] OUT> \"EHLO mailhost.test\""), std::string::npos);
  EXPECT_EQ(log.back(), "Remote successful to jane@far.test at 127.0.0.1 from <s@far.test>");
  EXPECT_EQ(smtp_client_skt, INVALID_SOCKET);
}

TEST_F(SmtpClientTest, RefusalsEndWithQuit) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    const char* errexit;
    std::vector<std::string> received;
  };
  // Each refusal must still be followed by QUIT. DATA needs a 354: the 250 in the second case is a
  // positive reply, yet the body must not be sent. A 421 greeting leads to QUIT without any EHLO.
  const Case cases[] = {
      {"rcpt refused",
       {Send("220 x\r\n"), Expect(), Send("250 hi\r\n"), Expect(), Send("250 ok\r\n"), Expect(),
        Send("550 no such user\r\n"), Expect(), Send("221 bye\r\n")},
       "errexit 5",
       {"EHLO mailhost.test\r\n", "MAIL From:<s@far.test>\r\n", "RCPT To:<jane@far.test>\r\n", "QUIT\r\n"}},
      {"data answered with 250",
       {Send("220 x\r\n"), Expect(), Send("250 hi\r\n"), Expect(), Send("250 ok\r\n"), Expect(),
        Send("250 ok\r\n"), Expect(), Send("250 what\r\n"), Expect(), Send("221 bye\r\n")},
       "errexit 2",
       {"EHLO mailhost.test\r\n", "MAIL From:<s@far.test>\r\n", "RCPT To:<jane@far.test>\r\n", "DATA\r\n",
        "QUIT\r\n"}},
      {"greeting 421", {Send("421 busy\r\n"), Expect(), Send("221 bye\r\n")}, "errexit 4", {"QUIT\r\n"}},
  };
  for (const Case& c : cases) {
    // Without this, an entry of an earlier case could satisfy the checks of a later one.
    env.ClearLog();
    // The peer lives for one round, so its destructor frees port 25 before the next round binds
    // it.
    ScriptedPeer peer(25, c.script);
    EXPECT_EQ(Deliver(), 0) << c.name;
    EXPECT_EQ(peer.Received(), c.received) << c.name;
    EXPECT_TRUE(env.Logged(c.errexit)) << c.name;
    EXPECT_TRUE(env.Logged("Remote failed to jane@far.test at 127.0.0.1 from <s@far.test>")) << c.name;
  }
}

TEST_F(SmtpClientTest, OlderServerIsGreetedWithHeloAndTheSenderIsQualified) {
  // EHLO refused: HELO follows; a sender without a domain gets the host's
  // name, and what a client wrote after the path is not part of it.
  ScriptedPeer peer(25, {Send("220 x\r\n"), Expect(), Send("500 what\r\n"), Expect(), Send("250 hi\r\n"),
                         Expect(), Send("250 ok\r\n"), Expect(), Send("250 ok\r\n"), Expect(),
                         Send("354 go\r\n"), Data(), Send("250 saved\r\n"), Expect(), Send("221 bye\r\n")});
  EXPECT_EQ(RemoteDeliver(body.c_str(), "<root> SIZE=120 BODY=8BITMIME", "127.0.0.1", "jane@far.test"), 1);
  const auto got = peer.Received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "EHLO mailhost.test\r\n");
  EXPECT_EQ(got[1], "HELO mailhost.test\r\n");
  EXPECT_EQ(got[2], "MAIL From:<root@mailhost.test>\r\n");
}

TEST_F(SmtpClientTest, RefusalsAreTold) {
  // What the sender's report needs: permanent or not, and the reply text.
  struct Case {
    const char* reply;
    bool permanent;
    const char* status;
  };
  // A reply with an enhanced code passes it on, as 5.1.1 here. One without gets its class digit
  // and zeros: 550 gives 5.0.0 and 451 gives 4.0.0, which is not permanent.
  const Case cases[] = {
      {"550 no such user here", true, "5.0.0"},
      {"550 5.1.1 <jane@far.test>: user unknown", true, "5.1.1"},
      {"451 try later", false, "4.0.0"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(
        25, {Send("220 x\r\n"), Expect(), Send("250-hi\r\n250 SIZE 1000\r\n"), Expect(), Send("250 ok\r\n"),
             Expect(), Send(std::string(c.reply) + "\r\n"), Expect(), Send("221 bye\r\n")});
    EXPECT_EQ(Deliver(), 0) << c.reply;
    EXPECT_EQ(lastFailure.permanent, c.permanent) << c.reply;
    EXPECT_STREQ(lastFailure.status.c_str(), c.status) << c.reply;
    EXPECT_STREQ(lastFailure.diagnostic.c_str(), c.reply) << c.reply;
    EXPECT_STREQ(lastFailure.command.c_str(), "RCPT TO") << c.reply;
    EXPECT_STREQ(lastFailure.remoteHost.c_str(), "127.0.0.1") << c.reply;
  }
}

TEST_F(SmtpClientTest, RefusedConnectionSendsNothing) {
  // Nothing listens on port 25 in this test, so the connection is refused at once and no exchange
  // begins: hence no errexit entry and no outgoing line.
  EXPECT_EQ(Deliver(), 0);
  EXPECT_TRUE(env.Logged("can't connect: connection refused"));
  EXPECT_FALSE(env.LoggedPrefix("errexit"));
  for (const auto& l : env.Log()) EXPECT_EQ(l.find("OUT>"), std::string::npos) << l;
  EXPECT_TRUE(env.Logged("Remote failed to jane@far.test at 127.0.0.1 from <s@far.test>"));
}

TEST_F(SmtpClientTest, MissingBodyMakesNoConnection) {
  // The peer would accept a connection, so the missing "Connected to" entry shows that the body is
  // opened before the client connects.
  ScriptedPeer peer(25, {Send("220 x\r\n"), Expect()});
  body = env.spool() + "/DBDY0BAD.SMT";
  EXPECT_EQ(Deliver(), 0);
  EXPECT_TRUE(env.LoggedPrefix("failed to open file " + body + " ("));
  EXPECT_FALSE(env.LoggedPrefix("Connected to"));
  // Let the peer's accept end.
  const SOCKET k = connectTCP("127.0.0.1", "25");
  // Closing at once makes the peer's Expect() fail, which ends its thread and lets the
  // destructor's join return.
  MyClose(hWndMain, k);
}

}  // namespace
