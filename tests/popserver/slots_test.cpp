// The session on the listener skeleton's slots: accept and greeting, the
// status display, over-long lines, and a connection that ends while its
// command waits for a lock and whose slot a newcomer takes meanwhile.
#include <functional>
#include <map>
#include <string>

#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "popserver/pop3_session.h"
#include "server/skeleton.h"
#include "tests/popserver/pop_fixture.h"

using namespace pop3;

namespace poptest {
namespace {

std::map<SOCKET, std::string> sent;
std::map<SOCKET, std::string> incoming;
std::function<void()> onPoke;
constexpr UINT WM_POKE = WM_USER + 50;

int SendTo(SOCKET s, const char* buf, int len, int) {
  sent[s].append(buf, static_cast<std::size_t>(len));
  return len;
}
int RecvFrom(SOCKET s, char* buf, int len, int) {
  std::string& in = incoming[s];
  const int n = std::min<int>(len, static_cast<int>(in.size()));
  in.copy(buf, static_cast<std::size_t>(n));
  in.erase(0, static_cast<std::size_t>(n));
  return n;
}
int CloseSock(SOCKET) {
  return 0;
}

LRESULT TestProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_POKE && onPoke) {
    auto f = onPoke;
    onPoke = nullptr;
    f();
    return 0;
  }
  return SERVERPROC(hWnd, msg, wParam, lParam);
}

class SlotTest : public PopTest {
 protected:
  void SetUp() override {
    PopTest::SetUp();
    hWndServer = CreateWindowModel("T", "T", TestProc);
    lpfnOldProc = DefWindowProc;
    skeletonIo = {RecvFrom, SendTo, CloseSock};
    sent.clear();
    incoming.clear();
    AttachPopRecords();
    for (int k = 0; k < MAX_CONNECTS; k++) PopRecord(k).s = INVALID_SOCKET;
    szLocalHost = "mailhost.test";
  }
  void TearDown() override {
    for (int k = 0; k < MAX_CONNECTS; k++) CloseConnection(k);
    DestroyWindow(hWndServer);
    skeletonIo = {winsock::recv, winsock::send, winsock::closesocket};
    PopTest::TearDown();
  }
  void Connect(int k, SOCKET s) {
    PopRecord(k).sa.sin_family = AF_INET;
    PopRecord(k).sa.sin_addr.s_addr = htonl(0x7f000001);
    PopRecord(k).sa.sin_port = htons(40000);
    TakeSlot(k, s);
  }
  // The client sends `text`; it is received as the skeleton would.
  void Line(int k, const std::string& text) {
    const SOCKET s = PopRecord(k).s;
    incoming[s] += text;
    while (!incoming[s].empty() && PopRecord(k).s == s) AssembleLines(k);
  }
  std::string Sent(SOCKET s) {
    std::string out;
    out.swap(sent[s]);
    return out;
  }
};

const std::string kGreeting = "+OK mailhost.test WS_ORVEX (94.02.07) POP server ready for fun\r\n";

TEST_F(SlotTest, AcceptGreetsAndStatusShowsTheSessions) {
  PopStatus(hWndServer);
  EXPECT_TRUE(Logged("no connections"));
  Connect(0, 31);
  Connect(1, 32);
  EXPECT_EQ(Sent(31), kGreeting);
  EXPECT_TRUE(Logged("Accepting connection (31) from 127.0.0.1 port 40000"));
  Line(1, "USER joe\r\n");
  ClearLog();
  PopStatus(hWndServer);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "SKT:31 IP:127.0.0.1 NAME: STATE:0 FILE:",
                       "SKT:32 IP:127.0.0.1 NAME:joe STATE:1 FILE:" + std::string(PopRecord(1).szMailBox)}));
}

TEST_F(SlotTest, QuitClosesTheConnectionAndAnOverlongLineGetsOneReply) {
  Connect(2, 40);
  Sent(40);
  Line(2, std::string(1500, 'A') + "\r\nNOOP\r\n");
  EXPECT_EQ(Sent(40), "-ERR UNKNOWN CMD\r\n+OK \r\n");
  Line(2, "QUIT\r\n");
  EXPECT_EQ(Sent(40), "+OK mailhost.test WS_ORVEX (94.02.07) POP3 server signing off\r\n");
  EXPECT_EQ(PopRecord(2).s, INVALID_SOCKET);
  EXPECT_TRUE(Logged("Closing connection (40)"));
}

TEST_F(SlotTest, ConnectionEndingDuringALockWaitKeepsItsRecord) {
  const std::string m1 = Msg("<a@x.org>", {"Subject: one", "", "body"});
  WriteFile(MailboxFile(), m1);
  Connect(0, 50);
  Line(0, "USER joe\r\n");
  const connect_info* first = &PopRecord(0);
  // A delivery holds the mailbox. While PASS waits for it, the client goes
  // away, a new client takes the slot, and the delivery ends.
  const int delivery = SetLocks(hWndServer, first->szMailBox);
  ASSERT_NE(delivery, 0);
  onPoke = [&] {
    CloseConnection(0);
    Connect(0, 51);
    ReleaseLocks(delivery);
  };
  PostMessage(hWndServer, WM_POKE, 0, 0);
  Sent(50);
  Line(0, "PASS secret\r\n");

  // The first session's answer went nowhere, its mailbox was written back.
  EXPECT_EQ(Sent(50), "");
  EXPECT_EQ(Sent(51), kGreeting);
  EXPECT_EQ(ReadFile(MailboxFile()), m1);
  EXPECT_FALSE(Exists(CopyFile()));
  EXPECT_FALSE(Exists(LockFile("joe")));
  EXPECT_FALSE(Exists(LockFile("joe.POP")));
  // The newcomer has a record of its own, untouched by the first session.
  const connect_info& now = PopRecord(0);
  EXPECT_NE(&now, first);
  EXPECT_EQ(now.s, 51u);
  EXPECT_EQ(now.nState, POP_AUTHORIZATION);
  EXPECT_EQ(now.nLock, 0);
  Line(0, "USER joe\r\nPASS secret\r\nSTAT\r\n");
  EXPECT_EQ(Sent(51), "+OK joe is welcome here\r\n+OK maildrop locked and ready\r\n+OK 1 " +
                          std::to_string(m1.size()) + "\r\n");
}

TEST_F(SlotTest, SecondSessionWaitsForTheFirstToEnd) {
  // While the second session waits for the working copy, the first one
  // deletes a message and quits: its write-back needs the mailbox's lock,
  // which the waiting session does not hold. Then the second one opens.
  const std::string m1 = Msg("<a@x.org>", {"Subject: one", "", "body"});
  const std::string m2 = Msg("<b@x.org>", {"Subject: two", "", "body"});
  WriteFile(MailboxFile(), m1 + m2);
  Connect(0, 60);
  Line(0, "USER joe\r\nPASS secret\r\nDELE 1\r\n");
  Connect(1, 61);
  Line(1, "USER joe\r\n");
  Sent(60);
  Sent(61);
  onPoke = [&] { Line(0, "QUIT\r\n"); };
  PostMessage(hWndServer, WM_POKE, 0, 0);
  Line(1, "PASS secret\r\nSTAT\r\n");
  EXPECT_EQ(Sent(60), "+OK mailhost.test WS_ORVEX (94.02.07) POP3 server signing off\r\n");
  EXPECT_EQ(Sent(61), "+OK maildrop locked and ready\r\n+OK 1 " + std::to_string(m2.size()) + "\r\n");
}

TEST_F(SlotTest, SecondSessionAfterAFirstThatFoundNothing) {
  // The first session moved an empty mailbox into its copy; when it ends,
  // neither file is left, and the waiting session opens without an error
  // and holds no lock.
  WriteFile(MailboxFile(), "");
  Connect(0, 70);
  Line(0, "USER joe\r\nPASS secret\r\n");
  Connect(1, 71);
  Line(1, "USER joe\r\n");
  Sent(70);
  Sent(71);
  ClearLog();
  onPoke = [&] { Line(0, "QUIT\r\n"); };
  PostMessage(hWndServer, WM_POKE, 0, 0);
  Line(1, "PASS secret\r\nSTAT\r\n");
  EXPECT_EQ(Sent(71), "+OK maildrop locked and ready\r\n+OK 0 0\r\n");
  for (const std::string& line : Log()) EXPECT_NE(line.rfind("[E]", 0), 0u) << line;
  EXPECT_EQ(PopRecord(1).nLock, 0);
  EXPECT_FALSE(Exists(LockFile("joe.POP")));
}

}  // namespace
}  // namespace poptest
