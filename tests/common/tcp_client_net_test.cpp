// Connections on loopback: service ports from the built-in list, host names
// from the host table, refused connections, sending whole buffers, and the
// watchdog that cancels a receive from a silent peer. Runs inside the
// private namespaces that tests/support/netns.sh makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "suite_fixture.h"

namespace {

// The tests play the peer with plain system sockets on loopback and drive the client code against
// them through the WinSock layer, judging the outcome by return values, the last error and the
// lines of the log window. Each connection test calls Listen first, then connectTCP, then Accept,
// all on one thread. Listening and accepted descriptors collect in fds_, which CloseAll empties
// between cases and at the end. The receive tests add a main window whose timers fire while recv
// is waiting.
class NetTest : public SuiteTest {
 public:
  void SetUp() override {
    if (!std::getenv("WS_IN_NETNS"))
      GTEST_SKIP() << "runs inside private namespaces only (tests/support/netns.sh)";
    SuiteTest::SetUp();
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped the test. The same check as in SetUp
    // returns here, because neither the WinSock layer nor the suite's directories were set up.
    if (!std::getenv("WS_IN_NETNS")) return;
    CloseAll();
    WSACleanup();
    SuiteTest::TearDown();
  }
  // A listening socket on addr:port, outside the WinSock layer.
  int Listen(const char* addr, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Several cases bind the same port shortly after each other; without this option a connection
    // still in TIME_WAIT could make the next bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. A failed bind is reported with its address and the test goes on.
    EXPECT_EQ(::bind(fd, (sockaddr*)&sa, sizeof sa), 0) << addr << ":" << port;
    // The kernel completes up to the backlog's connections by itself, so connectTCP can return
    // before the test has called Accept.
    EXPECT_EQ(::listen(fd, 4), 0);
    fds_.push_back(fd);
    return fd;
  }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    // CloseAll runs again from TearDown. Emptying the list keeps it from closing a number that the
    // system may have given to another descriptor since.
    fds_.clear();
  }
  // Blocks until a connection is pending. The descriptor returned stays owned by the fixture, so
  // callers must not close it.
  int Accept(int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

TEST_F(NetTest, ServicesByNameNumberAndBuiltInList) {
  // A precondition: were pop3 in the service table, the connections below would not show that the
  // built-in list supplies port 110.
  ASSERT_LT(winsock::getservbyname("pop3", "tcp"), 0) << "the service table should lack pop3 here";
  const struct {
    const char* service;
    unsigned short port;
  } cases[] = {{"pop3", 110}, {"POP3", 110}, {"SMTP", 25}, {"25", 25}, {"2525", 2525}, {"echo", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    ReleaseWindowMem();
    const int listener = Listen("127.0.0.1", c.port);
    const SOCKET s = connectTCP("127.0.0.1", c.service);
    ASSERT_NE(s, INVALID_SOCKET);
    // connectTCP leaves the peer's address in the shared saSockAddr, with the port in network byte
    // order.
    EXPECT_EQ(ntohs(saSockAddr.sin_port), c.port);
    EXPECT_GE(Accept(listener), 0);
    EXPECT_EQ(StoredLines().back(), "Connected to 127.0.0.1 port " + std::to_string(c.port));
    // MyClose returns INVALID_SOCKET, so a caller can assign the result to its socket variable.
    EXPECT_EQ(MyClose(0, s), INVALID_SOCKET);
    EXPECT_EQ(StoredLines().back(), "[" + std::to_string(s) + "] closing socket");
    // The next case may need the same port: 110 and 25 both occur twice in the table.
    CloseAll();
  }
}

TEST_F(NetTest, HostByNameOrDottedAddress) {
  const int a = Listen("127.0.0.2", 25);
  SOCKET s = connectTCP("mailhost.test", "smtp");
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(StoredLines().back(), "Connected to 127.0.0.2 port 25");
  EXPECT_GE(Accept(a), 0);
  // A client writes a command and waits for its reply: no write may wait
  // for the peer's delayed acknowledgement.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt((int)s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  MyClose(0, s);

  const int b = Listen("127.0.0.3", 25);
  s = connectTCP("127.0.0.3", "smtp");
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(StoredLines().back(), "Connected to 127.0.0.3 port 25");
  EXPECT_GE(Accept(b), 0);
  MyClose(0, s);
}

TEST_F(NetTest, FailuresAreLoggedOnce) {
  EXPECT_EQ(connectTCP("no-such-host.test", "smtp"), INVALID_SOCKET);
  // Nothing listens on port 26, so the host is found and the connection itself is refused.
  EXPECT_EQ(connectTCP("127.0.0.1", "26"), INVALID_SOCKET);
  EXPECT_EQ(connectTCP("255.255.255.255", "smtp"), INVALID_SOCKET);
  // Comparing the whole log shows that each of the three failures left exactly one line.
  EXPECT_EQ(StoredLines(), (std::vector<std::string>{"can't get \"no-such-host.test\" host entry",
                                                     "can't connect: connection refused",
                                                     "can't get \"255.255.255.255\" host entry"}));
}

TEST_F(NetTest, SendstrSendsTheWholeBuffer) {
  const int listener = Listen("127.0.0.1", 2526);
  const SOCKET s = connectTCP("127.0.0.1", "2526");
  ASSERT_NE(s, INVALID_SOCKET);
  const int peer = Accept(listener);
  ASSERT_GE(peer, 0);
  // 3 << 20 is 3145728 bytes, far more than one read of the peer takes, and the repeating alphabet
  // makes misplaced pieces visible.
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = (char)('a' + i % 26);
  std::string got;
  // The peer must be drained while sendstr runs; on a single thread, full socket buffers would
  // leave the sender waiting for good.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(peer, buf, sizeof buf)) > 0) got.append(buf, (std::size_t)n);
  });
  EXPECT_EQ(sendstr(s, data.data(), (int)data.size()), (int)data.size());
  // Closing comes before the join: the reader's loop ends only when read reports the end of the
  // stream.
  MyClose(0, s);
  reader.join();
  // EXPECT_TRUE on the comparison keeps a failure from printing both 3 MB strings.
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
}

// The main window of the watchdog test: timer 10 is the watchdog, timer 11
// closes the socket while the receive waits.
SOCKET waitingSocket = INVALID_SOCKET;
LRESULT MainProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER && wParam == WATCHDOG_TIMER) {
    HandleWatchdogTimer(hWnd);
    return 0;
  }
  if (msg == WM_TIMER && wParam == 11) {
    // Timers repeat until killed, and a second tick would close the socket again.
    KillTimer(hWnd, 11);
    waitingSocket = MyClose(hWnd, waitingSocket);
    return 0;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

TEST_F(NetTest, WatchdogCancelsReceiveFromSilentPeer) {
  hWndMain = CreateWindowModel("main", "main", MainProc);
  const int listener = Listen("127.0.0.1", 2527);
  const SOCKET s = connectTCP("127.0.0.1", "2527");
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_GE(Accept(listener), 0);  // and says nothing

  // Cleared first, so that the 1 expected below can only come from this receive.
  bAborted = 0;
  SetTimer(hWndMain, WATCHDOG_TIMER, 100);  // the agent's line reader uses WATCHDOG_MS
  char buf[64];
  EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINTR);
  EXPECT_EQ(bAborted, 1);
  EXPECT_EQ(StoredLines().back(), "Timer cancelled blocking call");
  // KillTimer finds nothing to stop, which shows that the watchdog ended its own timer when it
  // fired.
  EXPECT_FALSE(KillTimer(hWndMain, WATCHDOG_TIMER));
  MyClose(hWndMain, s);
  DestroyWindow(hWndMain);
  hWndMain = 0;
}

TEST_F(NetTest, ClosingDuringReceiveCancelsItFirst) {
  hWndMain = CreateWindowModel("main", "main", MainProc);
  const int listener = Listen("127.0.0.1", 2528);
  waitingSocket = connectTCP("127.0.0.1", "2528");
  ASSERT_NE(waitingSocket, INVALID_SOCKET);
  // MainProc overwrites waitingSocket during the receive, so the number is kept for the log lines
  // checked below.
  const SOCKET s = waitingSocket;
  ASSERT_GE(Accept(listener), 0);
  SetTimer(hWndMain, 11, 100);
  char buf[64];
  EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINTR);
  EXPECT_EQ(waitingSocket, INVALID_SOCKET);
  const auto lines = StoredLines();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[" + std::to_string(s) + "] cancelling blocking call on close");
  EXPECT_EQ(lines.back(), "[" + std::to_string(s) + "] closing socket");
  DestroyWindow(hWndMain);
  hWndMain = 0;
}

TEST_F(NetTest, AboutBoxShowsHostAndVersion) {
  RegisterStdDialogs();
  szVersion = "94.02.07";
  // DialogBox does not return until the dialog closes, so the driver is installed beforehand and
  // must end with the OK click.
  SetDialogDriver([](HWND hDlg, const char*) {
    char buf[128];
    GetDlgItemText(hDlg, 5601, buf, sizeof buf);
    EXPECT_STRNE(buf, "");
    GetDlgItemText(hDlg, 5602, buf, sizeof buf);
    EXPECT_STREQ(buf, "mailhost.test");
    GetDlgItemText(hDlg, 5603, buf, sizeof buf);
    EXPECT_STREQ(buf, "127.0.0.2");
    GetDlgItemText(hDlg, 5604, buf, sizeof buf);
    EXPECT_STREQ(buf, "94.02.07");
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(DialogBox("DLG_ABOUT", 0, WS_ABOUTMSGPROC), 1);
  // szVersion outlives the test, so it is not left at the test's value.
  szVersion = "94.02.10";
}

}  // namespace
