// The WinSock layer on loopback: async selection events and their
// re-enabling, blocking calls that keep dispatching and can be cancelled,
// error numbers, and the name functions.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks the WinSock layer over real loopback connections. The layer's side uses winsock:: calls
// and the remote side mostly plain BSD sockets. SocketProc turns each socket message into an entry
// in `events`, PumpUntil and PumpFor run the dispatch rounds that deliver them, and Count tallies
// the entries. The window procedures are plain functions, so they share file-level state with the
// tests, and the fixtures' SetUp must reset it each time. The blocking tests swap in WatchdogProc,
// which a timer runs from inside a waiting recv. The name tests at the end use no window.
struct Event {
  UINT msg;
  SOCKET s;
  unsigned event;
  unsigned error;
};
std::vector<Event> events;
std::string received;
// Must not exceed the 64-byte buffer in SocketProc. At 0 the data stays unread, so a test can
// decide itself when to call recv.
int readChunk = 0;  // > 0: FD_READ handler receives this many bytes

constexpr UINT WM_LISTEN = WM_USER + 1;
constexpr UINT WM_CONN = WM_USER + 2;

// wParam carries the socket, lParam packs the event with its error code. The message number tells
// the listener's events (WM_LISTEN) from those of a connection (WM_CONN).
LRESULT SocketProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_LISTEN || msg == WM_CONN) {
    events.push_back({msg, (SOCKET)w, WSAGETSELECTEVENT(l), WSAGETSELECTERROR(l)});
    if (msg == WM_CONN && WSAGETSELECTEVENT(l) == FD_READ && readChunk > 0) {
      char buf[64];
      // One recv per event, even if more is waiting: the tests rely on the layer signalling the
      // remainder again.
      const int n = winsock::recv((SOCKET)w, buf, readChunk, 0);
      if (n > 0) received.append(buf, (std::size_t)n);
    }
    return 0;
  }
  return DefWindowProc(h, msg, w, l);
}

// Runs rounds until `done` holds or two seconds have passed.
bool PumpUntil(const std::function<bool()>& done) {
  // A steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the limit, so one met in the last round still counts, and one that already holds
  // returns without dispatching.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    DispatchPendingEvents();
    usleep(1000);
  }
  return true;
}

// Used mostly to show that nothing more arrives: it gives a surplus event time to appear before a
// count is checked. Each round sleeps at least a millisecond, so `ms` is a lower bound.
void PumpFor(int ms) {
  for (int i = 0; i < ms; ++i) {
    DispatchPendingEvents();
    usleep(1000);
  }
}

int Count(UINT msg, unsigned event) {
  int n = 0;
  // Each comparison adds 0 or 1. The event is compared for equality, not as a mask, so an entry
  // counts for exactly one event kind.
  for (const Event& e : events) n += e.msg == msg && e.event == event;
  return n;
}

// Port and address are stored in network byte order. Port 0 lets bind pick a free port, which
// getsockname then reveals.
SOCKADDR_IN Loopback(unsigned short port) {
  SOCKADDR_IN sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A plain BSD client, outside the layer under test.
int RawConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN sa = Loopback(port);
  // The kernel completes the handshake from the listen queue, so this returns before anyone has
  // called accept. Tests can therefore connect first and accept later on the same thread.
  if (::connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds the window that receives the events, the port of the latest listener and the raw client
// descriptors. Tests leave most layer sockets open, because WSACleanup closes them.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    // These outlive a test, so entries of the previous one would spoil the counts.
    events.clear();
    received.clear();
    readChunk = 0;
    hWnd = CreateWindowModel("sockets", "Sockets", SocketProc);
  }
  void TearDown() override {
    // A test that closes its client itself must clear `raw`, or the number would be closed a
    // second time here, perhaps after the system has given it to another descriptor.
    for (int fd : raw) ::close(fd);
    // The sockets go before the window their events are addressed to.
    WSACleanup();
    DestroyWindow(hWnd);
    DispatchPendingEvents();
  }

  // A listening socket on 127.0.0.1 with an ephemeral port.
  SOCKET Listen(bool async) {
    const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    SOCKADDR_IN sa = Loopback(0);
    EXPECT_EQ(winsock::bind(s, &sa, sizeof sa), 0);
    int len = sizeof sa;
    // Bind was given port 0, so the number the system chose has to be read back before Client can
    // connect to it.
    EXPECT_EQ(winsock::getsockname(s, &sa, &len), 0);
    port = ntohs(sa.sin_port);
    if (async) {
      // Selected before listen, so no connection can come in ahead of the selection. Without it
      // the listener stays blocking and accept waits.
      EXPECT_EQ(WSAAsyncSelect(s, hWnd, WM_LISTEN, FD_ACCEPT), 0);
    }
    EXPECT_EQ(winsock::listen(s, 5), 0);
    return s;
  }
  int Client() {
    const int fd = RawConnect(port);
    EXPECT_GE(fd, 0);
    raw.push_back(fd);
    return fd;
  }
  // An accepted connection with read, out-of-band and close events.
  SOCKET AcceptAsync(SOCKET listener) {
    SOCKADDR_IN peer{};
    int len = sizeof peer;
    const SOCKET c = winsock::accept(listener, &peer, &len);
    EXPECT_NE(c, INVALID_SOCKET);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The connection gets a message of its own. FD_WRITE is left out, so a test that lists the
    // events of a connection sees only reads, urgent data and the close.
    EXPECT_EQ(WSAAsyncSelect(c, hWnd, WM_CONN, FD_READ | FD_OOB | FD_CLOSE), 0);
    return c;
  }

  HWND hWnd = 0;
  unsigned short port = 0;
  std::vector<int> raw;
};

TEST_F(SocketTest, StartupDescribesTheLayerAndCleanupClosesSockets) {
  WSADATA data;
  // Start-ups are counted: SetUp made the first, this is the second, and the refused 1.0 request
  // adds none. The first WSACleanup therefore leaves the layer usable and only the next one shuts
  // it down.
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_STREQ(data.szDescription, "WinSock over BSD sockets");
  EXPECT_EQ(WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);  // 1.0 is too old
  WSACleanup();                                              // the second start-up

  const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  WSACleanup();
  EXPECT_EQ(winsock::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // With the layer up again, the error below is about the socket and not about a missing start-up,
  // and the WSACleanup in TearDown has a start-up to match.
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(winsock::closesocket(s), SOCKET_ERROR);  // already closed by the cleanup
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Several errno values share a number. EPIPE and ECONNRESET both give 10054, so a caller sees one
// error whichever way a vanished peer shows itself.
TEST_F(SocketTest, ErrnoValuesMapToWinSockNumbers) {
  const struct {
    int err, wsa;
  } cases[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054},    {ECONNABORTED, 10053},    {EPIPE, 10054},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {EAGAIN, 10035},          {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},  {EMFILE, 10024},        {ENFILE, 10024},          {ENOTSOCK, 10038},
      {EINVAL, 10022},       {ETIMEDOUT, 10060},     {EHOSTUNREACH, 10065},    {ENETUNREACH, 10051},
      {ENETDOWN, 10050},     {ENOBUFS, 10055},       {ENOMEM, 10055},          {ENOTCONN, 10057},
      {EAFNOSUPPORT, 10047}, {EPROTOTYPE, 10041},    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
      {EHOSTDOWN, 10064},    {EINTR, 10004},         {EACCES, 10013},          {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WSAErrorFromErrno(c.err), c.wsa) << std::strerror(c.err);
}

TEST_F(SocketTest, ReadEventsFollowTheDataAndCloseComesOnceAfterTheLastByte) {
  const SOCKET listener = Listen(true);
  const int client = Client();
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 1; }));
  const SOCKET conn = AcceptAsync(listener);

  readChunk = 2;  // each FD_READ takes two bytes; recv re-enables the event
  ASSERT_EQ(::send(client, "abcdef", 6, 0), 6);
  ::close(client);
  raw.clear();
  ASSERT_TRUE(PumpUntil([] { return Count(WM_CONN, FD_CLOSE) > 0; }));
  // Leaves time for a second close or a surplus read to show up before the list is compared.
  PumpFor(20);

  EXPECT_EQ(received, "abcdef");
  std::vector<unsigned> kinds;
  for (const Event& e : events)
    if (e.msg == WM_CONN) {
      EXPECT_EQ(e.s, conn);
      EXPECT_EQ(e.error, 0u);
      kinds.push_back(e.event);
    }
  // Six bytes at two per event make three reads, "ab", "cd" and "ef". The client closed right
  // after sending, yet the close must wait until the last byte has been taken.
  EXPECT_EQ(kinds, (std::vector<unsigned>{FD_READ, FD_READ, FD_READ, FD_CLOSE}));
}

TEST_F(SocketTest, UnreadDataIsSignalledOnceUntilRecv) {
  const SOCKET listener = Listen(true);
  const int client = Client();
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 1; }));
  const SOCKET conn = AcceptAsync(listener);
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_CONN, FD_READ) == 1; }));
  PumpFor(20);
  EXPECT_EQ(Count(WM_CONN, FD_READ), 1);
  char buf[4];
  // This takes the only byte and re-enables FD_READ, but with nothing left to read the count must
  // stay at 1 below.
  EXPECT_EQ(winsock::recv(conn, buf, sizeof buf, 0), 1);
  EXPECT_EQ(winsock::recv(conn, buf, sizeof buf, 0), SOCKET_ERROR);  // async: never waits
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  PumpFor(10);
  EXPECT_EQ(Count(WM_CONN, FD_READ), 1);
}

// An accepted connection has the listening socket's options: urgent data
// comes inline with the rest, and a TCP_NODELAY set on the listener holds
// for it, so neither needs a call per connection.
TEST_F(SocketTest, AcceptedConnectionHasTheListenersOptions) {
  const SOCKET listener = Listen(false);
  const int one = 1;
  ASSERT_EQ(winsock::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one), 0);
  const int client = Client();
  SOCKADDR_IN peer{};
  int len = sizeof peer;
  const SOCKET conn = winsock::accept(listener, &peer, &len);
  ASSERT_NE(conn, INVALID_SOCKET);
  int value = 0;
  socklen_t vlen = sizeof value;
  // Asked of the system directly, as socket numbers are descriptors, so the answer does not depend
  // on the layer.
  ASSERT_EQ(::getsockopt((int)conn, IPPROTO_TCP, TCP_NODELAY, &value, &vlen), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(::send(client, "ab", 2, 0), 2);
  ASSERT_EQ(::send(client, "!", 1, MSG_OOB), 1);
  ASSERT_EQ(::send(client, "cd", 2, 0), 2);
  std::string got;
  // A stream keeps no message boundaries, and a read can stop at the urgent mark, so the five
  // bytes are gathered from as many reads as it takes.
  for (int i = 0; i < 100 && got.size() < 5; i++) {
    char buf[8];
    const int n = winsock::recv(conn, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, (std::size_t)n);
    if (got.size() < 5) usleep(1000);
  }
  // The urgent byte keeps its place in the stream. Were it not inline, ordinary reads would give
  // "abcd".
  EXPECT_EQ(got, "ab!cd");
}

TEST_F(SocketTest, WaitingConnectionIsSignalledAgainOnlyAfterAcceptOrReenable) {
  const SOCKET listener = Listen(true);
  // Two connections wait, yet only one event is due. Re-enabling without an accept brings the
  // second event, the first accept re-arms it and brings the third for the other client, and the
  // second accept re-arms it with nobody waiting, so the count ends at 3.
  Client();
  Client();
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 1; }));
  PumpFor(20);
  EXPECT_EQ(Count(WM_LISTEN, FD_ACCEPT), 1);  // not accepted: no new event

  WSAReenableEvent(listener, FD_ACCEPT);  // a slot came free
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 2; }));
  const SOCKET first = winsock::accept(listener, nullptr, nullptr);
  EXPECT_NE(first, INVALID_SOCKET);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 3; }));  // the second one waits
  EXPECT_NE(winsock::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  PumpFor(20);
  EXPECT_EQ(Count(WM_LISTEN, FD_ACCEPT), 3);
  EXPECT_EQ(winsock::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  for (const Event& e : events) EXPECT_EQ(e.s, listener);
}

TEST_F(SocketTest, ClosingASocketDropsItsQueuedEvents) {
  const SOCKET listener = Listen(true);
  const int c1 = Client();
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 1; }));
  const SOCKET a = AcceptAsync(listener);
  const int c2 = Client();
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 2; }));
  const SOCKET b = AcceptAsync(listener);
  PumpFor(5);
  events.clear();
  ASSERT_EQ(::send(c1, "1", 1, 0), 1);
  ASSERT_EQ(::send(c2, "2", 1, 0), 1);
  // Sleeps without dispatching, so that both bytes have arrived before the next round looks at the
  // sockets.
  usleep(20 * 1000);
  // Both become readable in one round; whichever comes first closes the other.
  static SOCKET pair[2];
  // Being static, the pair can be used by the lambda below without a capture.
  pair[0] = a;
  pair[1] = b;
  SetWindowProc(hWnd, [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_CONN) winsock::closesocket((SOCKET)w == pair[0] ? pair[1] : pair[0]);
    return SocketProc(h, msg, w, l);
  });
  DispatchPendingEvents();
  PumpFor(10);
  SetWindowProc(hWnd, SocketProc);
  // The handler that ran first closed the other socket, whose read must then not be delivered. A
  // count of 2 would mean an event for a closed socket got through.
  EXPECT_EQ(Count(WM_CONN, FD_READ), 1);
}

TEST_F(SocketTest, FullSendBufferWouldBlockAndWriteEventFollowsTheDrain) {
  const SOCKET listener = Listen(true);
  const int client = Client();
  ASSERT_TRUE(PumpUntil([] { return Count(WM_LISTEN, FD_ACCEPT) == 1; }));
  const SOCKET conn = winsock::accept(listener, nullptr, nullptr);
  ASSERT_EQ(WSAAsyncSelect(conn, hWnd, WM_CONN, FD_WRITE), 0);
  ASSERT_TRUE(PumpUntil([] { return Count(WM_CONN, FD_WRITE) == 1; }));  // writable at once

  std::vector<char> chunk(65536, 'z');
  long total = 0;
  int rc;
  while ((rc = winsock::send(conn, chunk.data(), (int)chunk.size(), 0)) > 0) total += rc;
  EXPECT_EQ(rc, SOCKET_ERROR);
  // The refused send is what arms the next FD_WRITE. While the client reads nothing the buffers
  // stay full, so the count stays at 1 after the pumping below.
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_GT(total, 0);
  PumpFor(10);
  EXPECT_EQ(Count(WM_CONN, FD_WRITE), 1);

  std::vector<char> sink(1 << 20);
  long drained = 0;
  // The raw recv blocks, so the loop asks for exactly the bytes that were accepted for sending and
  // stops there. One more read would wait forever.
  while (drained < total) {
    const ssize_t n = ::recv(client, sink.data(), sink.size(), 0);
    ASSERT_GT(n, 0);
    drained += n;
  }
  ASSERT_TRUE(PumpUntil([] { return Count(WM_CONN, FD_WRITE) == 2; }));
}

TEST_F(SocketTest, SendToAVanishedPeerFailsWithResetInsteadOfKilling) {
  const SOCKET listener = Listen(false);
  const int client = Client();
  const SOCKET conn = winsock::accept(listener, nullptr, nullptr);
  ASSERT_NE(conn, INVALID_SOCKET);
  struct linger lg = {1, 0};  // the peer's close resets the connection
  setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(client);
  raw.clear();
  usleep(10 * 1000);
  int rc = 0;
  // A first send may still succeed before the reset is noticed, hence the repeats. A later one
  // could raise SIGPIPE, which by default ends the process, so reaching the checks is part of the
  // test.
  for (int i = 0; i < 50 && rc >= 0; ++i) rc = winsock::send(conn, "data", 4, 0);
  EXPECT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(SocketTest, ConnectRefusedGives10061BlockingAndAsync) {
  // A bound socket that does not listen holds a port nobody answers on.
  const SOCKET holder = winsock::socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN sa = Loopback(0);
  ASSERT_EQ(winsock::bind(holder, &sa, sizeof sa), 0);
  int len = sizeof sa;
  ASSERT_EQ(winsock::getsockname(holder, &sa, &len), 0);

  const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(winsock::connect(s, &sa, sizeof sa), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  // The failed connect must also leave the blocking state, or later blocking calls would be turned
  // away.
  EXPECT_FALSE(WSAIsBlocking());

  const SOCKET a = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(WSAAsyncSelect(a, hWnd, WM_CONN, FD_CONNECT), 0);
  const int rc = winsock::connect(a, &sa, sizeof sa);
  // A refusal on loopback may come at once or later. If connect reports that it would block, the
  // error arrives with FD_CONNECT, otherwise it is already the last error.
  if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    ASSERT_TRUE(PumpUntil([] { return Count(WM_CONN, FD_CONNECT) == 1; }));
    EXPECT_EQ(events.back().error, (unsigned)WSAECONNREFUSED);
  } else {
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);  // refused at once
  }
}

TEST_F(SocketTest, RestartedServerCanBindItsPortAgain) {
  const SOCKET listener = Listen(false);
  const int client = Client();
  const SOCKET conn = winsock::accept(listener, nullptr, nullptr);
  ASSERT_NE(conn, INVALID_SOCKET);
  winsock::closesocket(conn);  // the server closes first: its side lingers
  winsock::closesocket(listener);
  char c;
  // End of stream shows that the server's close has reached the client. The client's own end stays
  // open, so the old connection still occupies the port when the new bind is tried.
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);

  const SOCKET again = winsock::socket(AF_INET, SOCK_STREAM, 0);
  SOCKADDR_IN sa = Loopback(port);
  EXPECT_EQ(winsock::bind(again, &sa, sizeof sa), 0) << WSAGetLastError();
}

// ---- blocking calls ------------------------------------------------------

struct BlockingScene {
  SOCKET waiting = INVALID_SOCKET;  // the socket whose recv blocks
  SOCKET other = INVALID_SOCKET;    // a second blocking socket
  int peer = -1;                    // raw end of `waiting`
  // What WSAIsBlocking answered from inside the wait.
  bool blockingSeen = false;
  // Outcome of a recv on `other` tried while `waiting` was still blocked.
  int secondResult = 0, secondError = 0;
  int timerFires = 0;
  // What the watchdog does to end the wait: cancel it, send data, or ask to quit and send the data
  // later.
  enum { Cancel, SendData, QuitThenSend } action = Cancel;
} scene;

// Runs while recv on `scene.waiting` is still on the stack, because a blocking call keeps
// dispatching messages. Its findings go into `scene`, and the test checks them once recv has
// returned.
LRESULT WatchdogProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_TIMER && w == 10) {
    // Stopped first so that it fires once, even if the wait goes on for several more intervals.
    KillTimer(h, 10);
    ++scene.timerFires;
    scene.blockingSeen = WSAIsBlocking();
    char buf[8];
    scene.secondResult = winsock::recv(scene.other, buf, sizeof buf, 0);
    // Read straight after the call, before another layer call can replace the last error.
    scene.secondError = WSAGetLastError();
    if (scene.action == BlockingScene::Cancel) {
      WSACancelBlockingCall();
    } else if (scene.action == BlockingScene::SendData) {
      ::send(scene.peer, "late", 4, 0);
    } else {
      PostQuitMessage(4);
      // The data comes 60 ms after the quit request, so the wait has to outlast the request to
      // receive it.
      SetTimer(h, 11, 60);
    }
    return 0;
  }
  if (msg == WM_TIMER && w == 11) {
    KillTimer(h, 11);
    ::send(scene.peer, "late", 4, 0);
    return 0;
  }
  return DefWindowProc(h, msg, w, l);
}

class BlockingTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    scene = BlockingScene{};
    const SOCKET listener = Listen(false);
    scene.waiting = winsock::socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN sa = Loopback(port);
    ASSERT_EQ(winsock::connect(scene.waiting, &sa, sizeof sa), 0);  // blocking connect
    scene.other = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(winsock::connect(scene.other, &sa, sizeof sa), 0);
    // Connections are accepted in the order they were made, so the first accept yields the far end
    // of `waiting`. Connecting `other` first would make the watchdog send to the wrong socket. The
    // far end of `other` stays in the listen queue, which is enough for it to count as connected.
    const SOCKET a = winsock::accept(listener, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    scene.peer = a;  // socket numbers are descriptors
    SetWindowProc(hWnd, WatchdogProc);
  }
};

TEST_F(BlockingTest, TimerCancelsAWaitingRecvWith10004) {
  SetTimer(hWnd, 10, 20);
  char buf[16];
  EXPECT_EQ(winsock::recv(scene.waiting, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINTR);
  EXPECT_EQ(scene.timerFires, 1);
  EXPECT_TRUE(scene.blockingSeen);
  EXPECT_EQ(scene.secondResult, SOCKET_ERROR);  // a second blocking call may not wait
  EXPECT_EQ(scene.secondError, WSAEINPROGRESS);
  EXPECT_FALSE(WSAIsBlocking());
  EXPECT_EQ(WSACancelBlockingCall(), SOCKET_ERROR);  // nothing left to cancel
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(BlockingTest, DataArrivingWhileDispatchingEndsTheWait) {
  scene.action = BlockingScene::SendData;
  SetTimer(hWnd, 10, 20);
  // Zero-filled, so the four received bytes form a terminated string for the comparison.
  char buf[16] = {};
  EXPECT_EQ(winsock::recv(scene.waiting, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "late");
  EXPECT_EQ(scene.timerFires, 1);
  EXPECT_FALSE(WSAIsBlocking());
}

// User plus system time of the whole process. It hardly grows while the process sleeps, which
// tells a sleeping wait from a polling one.
double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(BlockingTest, QuitAskedDuringAWaitIsKeptForTheLoopAndTheWaitSleeps) {
  scene.action = BlockingScene::QuitThenSend;
  SetTimer(hWnd, 10, 10);
  char buf[16] = {};
  const double cpuBefore = CpuSeconds();
  EXPECT_EQ(winsock::recv(scene.waiting, buf, sizeof buf, 0), 4);
  EXPECT_LT(CpuSeconds() - cpuBefore, 0.03);  // about 60 ms of waiting, not of spinning
  // The quit posted during the recv is still pending, so the loop ends with its code, 4. Had the
  // wait consumed it, the loop would not return.
  EXPECT_EQ(RunMessageLoop(), 4);
}

// ---- names ---------------------------------------------------------------

TEST(WinSockNames, DottedAddressesConvertBothWays) {
  const struct {
    const char* text;
    unsigned long hostOrder;
  } cases[] = {
      {"127.0.0.1", 0x7F000001},       {"10.1.2.3", 0x0A010203}, {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},  // the same value as a failure
      {"1.2.3.256", 0xFFFFFFFF},       {"mailhost", 0xFFFFFFFF}, {"", 0xFFFFFFFF},
  };
  // An unsigned long may have 64 bits, so the value is cut to the 32 address bits before the byte
  // order is turned.
  for (const auto& c : cases) EXPECT_EQ(ntohl((uint32_t)winsock::inet_addr(c.text)), c.hostOrder) << c.text;
  EXPECT_EQ(winsock::inet_addr(nullptr), INADDR_NONE);
  in_addr ia;
  ia.s_addr = htonl(0xC0A80001);
  EXPECT_STREQ(winsock::inet_ntoa(ia), "192.168.0.1");
}

TEST(WinSockNames, HostLookupTakesDottedNamesAndReportsUnknownOnes) {
  std::vector<in_addr> addrs;
  ASSERT_TRUE(winsock::gethostbyname("127.0.0.2", &addrs));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].s_addr, htonl(0x7F000002));

  ASSERT_TRUE(winsock::gethostbyname("localhost", &addrs));
  EXPECT_EQ(addrs[0].s_addr, htonl(INADDR_LOOPBACK));

  EXPECT_FALSE(winsock::gethostbyname("", &addrs));
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  // The vector still held the localhost result, so a failed lookup has to clear it.
  EXPECT_TRUE(addrs.empty());
  // Without a name server the answer is "try again" rather than "not found".
  EXPECT_FALSE(winsock::gethostbyname("no-such-host.invalid", &addrs));
  EXPECT_TRUE(WSAGetLastError() == WSAHOST_NOT_FOUND || WSAGetLastError() == WSATRY_AGAIN)
      << WSAGetLastError();
}

TEST(WinSockNames, LocalNameNeedsRoomInTheBuffer) {
  char name[64];
  ASSERT_EQ(winsock::gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  // One byte holds only the terminator, so no name of at least one character fits.
  char tiny[1];
  EXPECT_EQ(winsock::gethostname(tiny, sizeof tiny), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(WinSockNames, ServiceAndProtocolTablesOfTheSystem) {
  if (access("/etc/services", R_OK) != 0 || access("/etc/protocols", R_OK) != 0)
    GTEST_SKIP() << "no service or protocol table";
  // The port comes back in host order: 25, where the network-order value would read as 6400 on a
  // little-endian machine. Unknown names give -1, which is no valid port or protocol number.
  EXPECT_EQ(winsock::getservbyname("smtp", "tcp"), 25);
  EXPECT_EQ(winsock::getservbyname("pop3", "tcp"), 110);
  EXPECT_EQ(winsock::getservbyname("no-such-service", "tcp"), -1);
  EXPECT_EQ(winsock::getprotobyname("tcp"), 6);
  EXPECT_EQ(winsock::getprotobyname("udp"), 17);
  EXPECT_EQ(winsock::getprotobyname("no-such-protocol"), -1);
}

}  // namespace
