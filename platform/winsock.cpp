// WinSock 1.1 over BSD sockets. Every descriptor is non-blocking inside;
// a socket without async selection "blocks" by running loop rounds until it
// is ready (WSACancelBlockingCall ends such a wait with WSAEINTR). A socket
// with async selection gets its readiness as window messages, each event
// signalled once until the call that re-enables it. Socket numbers are the
// descriptors.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/msgloop.h"

namespace {

// One entry for each open socket, from socket or accept_peer until closesocket. The flags decide
// which poll bits Interest asks for and which messages OnReady posts. The descriptor itself is
// non-blocking either way; `nonBlocking` says whether the caller sees that or gets a simulated
// wait.
struct SocketInfo {
  bool nonBlocking = false;  // set by async selection; stays after cancelling it
  HWND hWnd = 0;
  UINT msg = 0;
  long events = 0;  // selected events
  // An event is armed while it may be signalled; signalling disarms it.
  bool acceptArmed = true, readArmed = true, oobArmed = true, writeArmed = true;
  // Set when the end of the connection is found, even if FD_CLOSE is not selected. A hung-up
  // descriptor stays ready for good, so without this flag it would be reported in every round.
  bool closeSignalled = false;
  bool listening = false;
  bool connecting = false;  // non-blocking connect under way
  bool connected = false;
};

std::map<int, SocketInfo> sockets;
int startups = 0;
int lastError = 0;

// State of the one simulated blocking call that may run at a time. It is shared because the code
// that cancels the wait runs inside it, from a message handler.
struct BlockingCall {
  bool active = false;
  int fd = -1;
  bool cancelled = false;
} blocking;

SocketInfo* Find(SOCKET s) {
  auto it = sockets.find((int)s);
  return it == sockets.end() ? nullptr : &it->second;
}

// Returns SOCKET_ERROR so that callers can fail in one statement. Functions that return a SOCKET
// or a bool set lastError themselves.
int Fail(int wsaError) {
  lastError = wsaError;
  return SOCKET_ERROR;
}

int FailErrno() {
  return Fail(WSAErrorFromErrno(errno));
}

// Events that are not selected are dropped here, so callers may update their flags without
// checking the selection first. The message carries the socket in wParam, the event in the low
// word of lParam and the error in the high word.
void Signal(int fd, SocketInfo& si, long event, int error = 0) {
  if (si.hWnd == 0 || !(si.events & event)) return;
  PostMessage(si.hWnd, si.msg, (WPARAM)fd, WSAMAKESELECTREPLY((unsigned)event, (unsigned)error));
}

// Reading SO_ERROR also clears it, so one failure must be fetched once and the value kept. If the
// query itself fails, its own errno is returned.
int PendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

// The poll bits that the socket's armed events need.
short Interest(const SocketInfo& si) {
  short ev = 0;
  if (si.hWnd == 0) return 0;
  // A listening socket reports nothing but FD_ACCEPT, and one that is still connecting waits for
  // POLLOUT, which the system raises on success and failure alike.
  if (si.listening) return (si.events & FD_ACCEPT) && si.acceptArmed ? POLLIN : 0;
  if (si.connecting) return (si.events & (FD_CONNECT | FD_WRITE)) ? POLLOUT : 0;
  if (!si.connected) return 0;
  if (!si.closeSignalled) {
    // With FD_READ selected, a close is found by the peek in OnReady, so a hang-up is not watched
    // while a read is still owed; otherwise poll would return at once, again and again. Without
    // FD_READ the hang-up alone has to be watched for FD_CLOSE.
    if ((si.events & FD_READ) && si.readArmed) ev |= POLLIN | POLLRDHUP;
    if ((si.events & FD_CLOSE) && !(si.events & FD_READ)) ev |= POLLRDHUP;
  }
  if ((si.events & FD_OOB) && si.oobArmed) ev |= POLLPRI;
  if ((si.events & FD_WRITE) && si.writeArmed) ev |= POLLOUT;
  return ev;
}

// Must follow each change to the flags or the arming of a selected socket, or the loop goes on
// polling for the old set. Sockets without a selection are left alone.
void UpdateInterest(int fd) {
  SocketInfo* si = Find((SOCKET)fd);
  if (si && si->hWnd != 0) msgloop::WatchFd(fd, Interest(*si));
}

// Turns poll results into window messages. Each event is disarmed before it is posted, and the
// interest is worked out anew at the end, so a descriptor that stays ready does not flood the
// queue while the program has yet to react.
void OnReady(int fd, short revents) {
  SocketInfo* p = Find((SOCKET)fd);
  if (!p) {
    msgloop::UnwatchFd(fd);
    return;
  }
  SocketInfo& si = *p;
  const short trouble = POLLERR | POLLHUP;
  if (si.listening) {
    if (si.acceptArmed && (revents & (POLLIN | trouble))) {
      si.acceptArmed = false;
      Signal(fd, si, FD_ACCEPT, (revents & POLLERR) ? WSAErrorFromErrno(PendingSocketError(fd)) : 0);
    }
  } else if (si.connecting) {
    if (revents & (POLLOUT | trouble)) {
      // Writability only says that the attempt has ended; the pending error tells how. On success
      // FD_CONNECT is posted first and FD_WRITE after it, so the program hears of the connection
      // before it is told to send.
      const int err = PendingSocketError(fd);
      si.connecting = false;
      si.connected = err == 0;
      Signal(fd, si, FD_CONNECT, err ? WSAErrorFromErrno(err) : 0);
      if (si.connected && si.writeArmed && (si.events & FD_WRITE)) {
        si.writeArmed = false;
        Signal(fd, si, FD_WRITE);
      }
    }
  } else {
    if ((revents & POLLPRI) && si.oobArmed && (si.events & FD_OOB)) {
      // Urgent data is read inline, so one recv takes it with the rest:
      // FD_READ waits for that recv instead of doubling the event.
      si.oobArmed = false;
      si.readArmed = false;
      Signal(fd, si, FD_OOB);
    }
    if (!si.closeSignalled && si.readArmed && (si.events & FD_READ) &&
        (revents & (POLLIN | POLLRDHUP | trouble))) {
      // Readable without a hang-up or an error: bytes are waiting, no peek
      // needed to tell a read from a close.
      char c;
      const bool data = (revents & POLLIN) && !(revents & (POLLRDHUP | trouble));
      // A peek leaves the byte for the program's own recv. A positive result means data is still
      // unread, so FD_CLOSE has to wait: with 10 bytes left and the peer gone, FD_READ comes
      // first, and FD_CLOSE follows once recv has taken all 10.
      const ssize_t n = data ? 1 : ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        si.readArmed = false;
        // EAGAIN, EWOULDBLOCK and EINTR from the peek fall through both branches: nothing is
        // posted and the event stays armed for the next round.
        Signal(fd, si, FD_READ);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The peer is gone and every byte has been read.
        const int err = n == 0 ? 0 : WSAErrorFromErrno(errno);
        si.closeSignalled = true;
        Signal(fd, si, FD_CLOSE, err);
      }
    } else if (!si.closeSignalled && !(si.events & FD_READ) && (revents & (POLLRDHUP | trouble))) {
      si.closeSignalled = true;
      Signal(fd, si, FD_CLOSE, (revents & POLLERR) ? WSAErrorFromErrno(PendingSocketError(fd)) : 0);
    }
    if ((revents & POLLOUT) && si.writeArmed && (si.events & FD_WRITE)) {
      si.writeArmed = false;
      Signal(fd, si, FD_WRITE);
    }
  }
  UpdateInterest(fd);
}

// Waits for `events` on a socket without async selection, dispatching
// meanwhile. False (with the last error set) when the wait was cancelled or
// another blocking call is already waiting.
bool BlockUntil(int fd, short events) {
  // Message handlers run during the wait and may call socket functions themselves. A second wait
  // nested in the first is refused, since there is just one record to cancel.
  if (blocking.active) {
    lastError = WSAEINPROGRESS;
    return false;
  }
  blocking = {true, fd, false};
  msgloop::WaitForFd(fd, events, [] { return blocking.cancelled; });
  // Copied before the record is reset. The reset has to come before returning, or the next
  // blocking call would fail with WSAEINPROGRESS. Callers must look their socket up again, as a
  // handler may have closed it.
  const bool cancelled = blocking.cancelled;
  blocking = {};
  if (cancelled) lastError = WSAEINTR;
  return !cancelled;
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

// Zero stays zero, so a pending error of "none" can be passed through unchecked. Several system
// errors can share one WinSock code, so the mapping cannot be reversed.
int WSAErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:  // EWOULDBLOCK is the same number here
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    // Writing to a connection the peer has dropped: WinSock reports that as
    // a reset, which has a text of its own in the error table.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      // An error without a counterpart keeps its number above the 10000 base: 200 would become
      // 10200. It stays non-zero and so still reads as a failure.
      return 10000 + err;
  }
}

int WSAStartup(unsigned short wVersionRequested, WSADATA* data) {
  const unsigned major = wVersionRequested & 0xFF, minor = (wVersionRequested >> 8) & 0xFF;
  if (data) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    std::strcpy(data->szDescription, "WinSock over BSD sockets");
    std::strcpy(data->szSystemStatus, "Running");
  }
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  signal(SIGPIPE, SIG_IGN);  // a send to a dropped peer fails instead of killing
  winsock::BoundResolverTimeOfProgram();
  ++startups;
  return 0;
}

int WSACleanup() {
  if (startups == 0) return Fail(WSANOTINITIALISED);
  // Starts are counted: after two of them the first cleanup just returns, and the second closes
  // every socket left. That loop ends because closesocket removes the table entry even when the
  // system's close fails.
  if (--startups > 0) return 0;
  while (!sockets.empty()) winsock::closesocket((SOCKET)sockets.begin()->first);
  return 0;
}

// A call that succeeds does not clear the value, so it has a meaning only right after a failure.
int WSAGetLastError() {
  return lastError;
}
void WSASetLastError(int err) {
  lastError = err;
}

// Each call replaces the whole selection of the socket instead of adding to it. `closeSignalled`
// is left as it is, so a close that has already been found is not reported to the new selection.
int WSAAsyncSelect(SOCKET s, HWND hWnd, UINT msg, long events) {
  SocketInfo* si = Find(s);
  if (!si) return Fail(WSAENOTSOCK);
  si->nonBlocking = true;
  si->hWnd = events ? hWnd : 0;
  si->msg = msg;
  si->events = events;
  // A new selection signals what is ready now.
  si->acceptArmed = si->readArmed = si->oobArmed = si->writeArmed = true;
  if (events == 0) {
    msgloop::UnwatchFd((int)s);
    return 0;
  }
  msgloop::WatchFd((int)s, Interest(*si), OnReady);
  return 0;
}

// Re-arming does not post anything by itself. It puts the poll bits back, and if the condition
// still holds, the next loop round signals it.
void WSAReenableEvent(SOCKET s, long event) {
  SocketInfo* si = Find(s);
  if (!si) return;
  if (event & FD_ACCEPT) si->acceptArmed = true;
  if (event & FD_READ) si->readArmed = true;
  if (event & FD_OOB) si->oobArmed = true;
  if (event & FD_WRITE) si->writeArmed = true;
  UpdateInterest((int)s);
}

// Only raises a flag; the waiting call sees it when the loop checks its condition and then fails
// with WSAEINTR. With no call waiting this fails with WSAEINVAL.
int WSACancelBlockingCall() {
  if (!blocking.active) return Fail(WSAEINVAL);
  blocking.cancelled = true;
  return 0;
}

BOOL WSAIsBlocking() {
  return blocking.active ? 1 : 0;
}

namespace winsock {

SOCKET socket(int af, int type, int protocol) {
  if (startups == 0) {
    lastError = WSANOTINITIALISED;
    return INVALID_SOCKET;
  }
  // The descriptor is non-blocking while the new SocketInfo says it is not. That difference makes
  // accept_peer, connect, send and recv wait through BlockUntil, so messages keep flowing
  // meanwhile.
  const int fd = ::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  // Urgent data stays in the normal stream, which is what OnReady relies on when it holds FD_READ
  // back after FD_OOB. accept_peer sets the same option on the sockets it returns.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  sockets[fd] = SocketInfo{};
  return (SOCKET)fd;
}

int bind(SOCKET s, const SOCKADDR_IN* addr, int len) {
  if (!addr || len < (int)sizeof(SOCKADDR_IN)) return Fail(WSAEFAULT);
  // Copied into the larger structure so that the other overload can read the family and do the
  // checks and options in one place.
  sockaddr_storage ss{};
  std::memcpy(&ss, addr, sizeof(sockaddr_in));
  return bind(s, &ss, (int)sizeof(sockaddr_in));
}

int bind(SOCKET s, const sockaddr_storage* addr, int len) {
  if (!Find(s)) return Fail(WSAENOTSOCK);
  if (!addr) return Fail(WSAEFAULT);
  // The system gets the exact size for the family, so a caller may pass the size of the whole
  // sockaddr_storage. Any family but AF_INET6 is measured as IPv4.
  const socklen_t want = addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (len < (int)want) return Fail(WSAEFAULT);
  // A restarted server must be able to bind while old connections linger.
  const int one = 1, zero = 0;
  ::setsockopt((int)s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" means every address, IPv4 ones included, whatever the system's
  // default for IPv6 sockets is.
  if (addr->ss_family == AF_INET6) setsockopt((int)s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind((int)s, (const sockaddr*)addr, want) != 0) return FailErrno();
  return 0;
}

int listen(SOCKET s, int backlog) {
  SocketInfo* si = Find(s);
  if (!si) return Fail(WSAENOTSOCK);
  if (::listen((int)s, backlog) != 0) return FailErrno();
  // From here on Interest and OnReady treat the socket as a source of FD_ACCEPT alone.
  si->listening = true;
  UpdateInterest((int)s);
  return 0;
}

SOCKET accept(SOCKET s, SOCKADDR_IN* addr, int* len) {
  sockaddr_storage peer{};
  int plen = (int)sizeof peer;
  const SOCKET n = accept_peer(s, &peer, &plen);
  if (n != INVALID_SOCKET && addr) {
    const int want = len ? *len : (int)sizeof(sockaddr_in);
    // The copy is limited by the caller's room, by the length of the peer's address and by the
    // size of an IPv4 address. A null `len` stands for room for a full sockaddr_in. accept_peer
    // gives the address uncut.
    const int got = std::min<int>(want, std::min<int>(plen, (int)sizeof(sockaddr_in)));
    std::memcpy(addr, &peer, (std::size_t)got);
    if (len) *len = got;
  }
  return n;
}

SOCKET accept_peer(SOCKET s, sockaddr_storage* addr, int* len) {
  SocketInfo* si = Find(s);
  if (!si) {
    lastError = WSAENOTSOCK;
    return INVALID_SOCKET;
  }
  for (;;) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    const int fd = ::accept4((int)s, (sockaddr*)&peer, &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = errno;
    si = Find(s);
    if (!si) {  // closed while a blocking accept waited
      if (fd >= 0) ::close(fd);
      lastError = WSAEINTR;
      return INVALID_SOCKET;
    }
    si->acceptArmed = true;  // accept re-enables FD_ACCEPT, whatever it gives
    UpdateInterest((int)s);
    if (fd >= 0) {
      // The connection has the listening socket's options, SO_OOBINLINE
      // (given by socket) among them: no call of its own.
      SocketInfo n;
      n.connected = true;
      n.nonBlocking = si->nonBlocking;
      sockets[fd] = n;
      if (addr) {
        const int want = len ? *len : (int)sizeof peer;
        const int got = std::min<int>(want, (int)plen);
        std::memcpy(addr, &peer, (std::size_t)got);
        if (len) *len = got;
      }
      return (SOCKET)fd;
    }
    if (!WouldBlock(err) || si->nonBlocking) {
      lastError = WSAErrorFromErrno(err);
      return INVALID_SOCKET;
    }
    if (!BlockUntil((int)s, POLLIN)) return INVALID_SOCKET;
  }
}

namespace {

int ConnectTo(SOCKET s, const sockaddr* addr, socklen_t len) {
  SocketInfo* si = Find(s);
  if (!si) return Fail(WSAENOTSOCK);
  if (::connect((int)s, addr, len) == 0) {
    si->connected = true;
    UpdateInterest((int)s);
    return 0;
  }
  if (errno != EINPROGRESS) return FailErrno();
  if (si->nonBlocking) {  // FD_CONNECT tells the outcome
    si->connecting = true;
    UpdateInterest((int)s);
    return Fail(WSAEWOULDBLOCK);
  }
  if (!BlockUntil((int)s, POLLOUT)) return SOCKET_ERROR;
  si = Find(s);
  if (!si) return Fail(WSAENOTSOCK);
  const int err = PendingSocketError((int)s);
  if (err != 0) return Fail(WSAErrorFromErrno(err));
  si->connected = true;
  return 0;
}

}  // namespace

int connect(SOCKET s, const SOCKADDR_IN* addr, int len) {
  if (!Find(s)) return Fail(WSAENOTSOCK);
  if (!addr || len < (int)sizeof(SOCKADDR_IN)) return Fail(WSAEFAULT);
  return ConnectTo(s, (const sockaddr*)addr, sizeof(sockaddr_in));
}

int connect(SOCKET s, const sockaddr_storage* addr, int len) {
  if (!Find(s)) return Fail(WSAENOTSOCK);
  const socklen_t want = addr && addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (!addr || len < (int)want) return Fail(WSAEFAULT);
  return ConnectTo(s, (const sockaddr*)addr, want);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  SocketInfo* si = Find(s);
  if (!si) return Fail(WSAENOTSOCK);
  if (len < 0 || (len > 0 && !buf)) return Fail(WSAEFAULT);
  int sent = 0;
  // A blocking send returns when every byte is on its way; a non-blocking
  // one takes what fits.
  for (;;) {
    const ssize_t n =
        ::send((int)s, buf + sent, (std::size_t)(len - sent), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    const int err = errno;
    // Looked up again in each round: during a wait a handler may have closed the socket or made it
    // non-blocking through WSAAsyncSelect.
    si = Find(s);
    if (!si) return sent > 0 ? sent : Fail(WSAENOTSOCK);
    if (n >= 0) {
      sent += (int)n;
      // If a non-blocking send of 10000 bytes gets 4096 accepted, the result is 4096 and FD_WRITE
      // is not armed. The program has to go on sending until WSAEWOULDBLOCK, which arms it.
      if (sent == len || si->nonBlocking) return sent;
      continue;
    }
    // Bytes already handed over cannot be taken back, so once some have gone out their count is
    // returned in place of the error.
    if (!WouldBlock(err)) return sent > 0 ? sent : Fail(WSAErrorFromErrno(err));
    if (si->nonBlocking) {
      si->writeArmed = true;  // FD_WRITE tells when there is room again
      UpdateInterest((int)s);
      return sent > 0 ? sent : Fail(WSAEWOULDBLOCK);
    }
    if (!BlockUntil((int)s, POLLOUT)) return sent > 0 ? sent : SOCKET_ERROR;
  }
}

int recv(SOCKET s, char* buf, int len, int flags) {
  SocketInfo* si = Find(s);
  if (!si) return Fail(WSAENOTSOCK);
  if (len < 0 || (len > 0 && !buf)) return Fail(WSAEFAULT);
  for (;;) {
    const ssize_t n = ::recv((int)s, buf, (std::size_t)len, flags | MSG_DONTWAIT);
    const int err = errno;
    si = Find(s);
    if (!si) return Fail(WSAENOTSOCK);
    if (si->nonBlocking) {
      // recv re-enables FD_READ and FD_OOB: data left over is signalled again.
      si->readArmed = si->oobArmed = true;
      UpdateInterest((int)s);
    }
    // Whatever has arrived is returned, even if it is less than `len`; a blocking recv waits for
    // the first bytes, not for a full buffer. Zero means that the peer has finished sending, when
    // `len` was not 0.
    if (n >= 0) return (int)n;
    if (!WouldBlock(err) || si->nonBlocking) return Fail(WSAErrorFromErrno(err));
    if (!BlockUntil((int)s, POLLIN)) return SOCKET_ERROR;
  }
}

int closesocket(SOCKET s) {
  SocketInfo* si = Find(s);
  if (!si) return Fail(WSAENOTSOCK);
  const HWND hWnd = si->hWnd;
  const UINT msg = si->msg;
  // A handler may close the very socket that a blocking call waits on. The flag ends that wait
  // with WSAEINTR instead of leaving it on a dead descriptor.
  if (blocking.active && blocking.fd == (int)s) blocking.cancelled = true;
  msgloop::UnwatchFd((int)s);
  // Events still queued for this socket would reach whichever socket gets
  // its number next.
  if (hWnd != 0)
    msgloop::PurgeMessages(
        [&](HWND h, UINT m, WPARAM w, LPARAM) { return h == hWnd && m == msg && w == (WPARAM)s; });
  sockets.erase((int)s);
  // Closed last: the system may hand out the number again at once, so the watch, the queued
  // messages and the table entry must be gone by then. If it fails, the socket is still forgotten
  // here.
  if (::close((int)s) != 0) return FailErrno();
  return 0;
}

int getsockname(SOCKET s, SOCKADDR_IN* addr, int* len) {
  if (!Find(s)) return Fail(WSAENOTSOCK);
  if (!addr || !len || *len < (int)sizeof(SOCKADDR_IN)) return Fail(WSAEFAULT);
  socklen_t l = sizeof(sockaddr_in);
  if (::getsockname((int)s, (sockaddr*)addr, &l) != 0) return FailErrno();
  *len = (int)l;
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int len) {
  if (!Find(s)) return Fail(WSAENOTSOCK);
  // Level, name and value go to the system unchanged, so callers must use the system's own
  // constants.
  if (::setsockopt((int)s, level, name, value, (socklen_t)len) != 0) return FailErrno();
  return 0;
}

int getsockname(SOCKET s, sockaddr_storage* addr, int* len) {
  if (!Find(s)) return Fail(WSAENOTSOCK);
  if (!addr || !len || *len < (int)sizeof(sockaddr_in)) return Fail(WSAEFAULT);
  // Capped at the size of the structure, so a caller's larger length cannot make the system write
  // past it.
  socklen_t l = (socklen_t)std::min<int>(*len, (int)sizeof(sockaddr_storage));
  if (::getsockname((int)s, (sockaddr*)addr, &l) != 0) return FailErrno();
  *len = (int)l;
  return 0;
}

int gethostname(char* name, int len) {
  if (!name || len <= 0) return Fail(WSAEFAULT);
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return FailErrno();
  // A name that fills the buffer may come back without a terminator, so one is forced before
  // strlen. The caller needs room for the terminator too: a name of 9 characters fails with `len`
  // 9 and fits with 10.
  buf[sizeof buf - 1] = '\0';
  if ((int)std::strlen(buf) >= len) return Fail(WSAEFAULT);
  std::strcpy(name, buf);
  return 0;
}

void BoundResolverTime(struct __res_state* res) {
  res->retrans = std::min(res->retrans > 0 ? res->retrans : kResolverTimeout, kResolverTimeout);
  res->retry = std::min(res->retry > 0 ? res->retry : kResolverAttempts, kResolverAttempts);
}

void BoundResolverTimeOfProgram() {
  static bool done = false;
  if (done) return;
  done = true;
  // Options given in RES_OPTIONS stay; the bound goes last, so it counts.
  // The library keeps the configuration it has loaded until resolv.conf
  // changes: this must come before the first lookup. A program started by
  // another of the suite has the bound already.
  const std::string bound =
      "timeout:" + std::to_string(kResolverTimeout) + " attempts:" + std::to_string(kResolverAttempts);
  const char* env = std::getenv("RES_OPTIONS");
  const std::string given = env ? env : "";
  if (given.size() >= bound.size() && given.compare(given.size() - bound.size(), bound.size(), bound) == 0)
    return;
  setenv("RES_OPTIONS", (given.empty() ? bound : given + " " + bound).c_str(), 1);
}

namespace {
// getaddrinfo of `name` for stream sockets of `family`; false with the last
// error set as the WinSock lookups set it.
bool LookupStream(const char* name, int family, addrinfo** res) {
  *res = nullptr;
  if (!name || !*name) {
    lastError = WSAHOST_NOT_FOUND;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  const int rc = ::getaddrinfo(name, nullptr, &hints, res);
  if (rc == 0) return true;
  switch (rc) {
    case EAI_NONAME:
      lastError = WSAHOST_NOT_FOUND;
      break;
    case EAI_AGAIN:
      lastError = WSATRY_AGAIN;
      break;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:  // the name exists, but without an address of the family
      lastError = WSANO_DATA;
      break;
    case EAI_SYSTEM:
      lastError = WSAErrorFromErrno(errno);
      break;
    default:
      lastError = WSANO_RECOVERY;
      break;
  }
  *res = nullptr;
  return false;
}
}  // namespace

bool gethostbyname(const char* name, std::vector<in_addr>* addrs) {
  if (addrs) addrs->clear();
  addrinfo* res = nullptr;
  if (!LookupStream(name, AF_INET, &res)) return false;
  std::vector<in_addr> found;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const in_addr ia = ((const sockaddr_in*)a->ai_addr)->sin_addr;
    bool seen = false;
    for (const in_addr& f : found) seen = seen || f.s_addr == ia.s_addr;
    if (!seen) found.push_back(ia);
  }
  ::freeaddrinfo(res);
  if (found.empty()) {
    lastError = WSANO_DATA;
    return false;
  }
  if (addrs) *addrs = std::move(found);
  return true;
}

bool LookupAddresses(const char* name, std::vector<sockaddr_storage>* addrs) {
  addrs->clear();
  addrinfo* res = nullptr;
  if (!LookupStream(name, AF_UNSPEC, &res)) return false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    bool seen = false;
    for (const sockaddr_storage& f : *addrs) seen = seen || AddressToString(f) == AddressToString(ss);
    if (!seen) addrs->push_back(ss);
  }
  ::freeaddrinfo(res);
  if (addrs->empty()) {
    lastError = WSANO_DATA;
    return false;
  }
  return true;
}

int getservbyname(const char* name, const char* proto) {
  if (!name) return -1;
  servent se{}, *result = nullptr;
  char buf[1024];
  if (::getservbyname_r(name, proto, &se, buf, sizeof buf, &result) != 0 || !result) return -1;
  // The port is stored in network byte order and converted here, so port 80 comes back as 80 on
  // any machine. Failure gives -1, which no port can equal.
  return ntohs((unsigned short)result->s_port);
}

int getprotobyname(const char* name) {
  if (!name) return -1;
  protoent pe{}, *result = nullptr;
  char buf[1024];
  if (::getprotobyname_r(name, &pe, buf, sizeof buf, &result) != 0 || !result) return -1;
  // Unlike a port, the protocol number is already in host order, so it is returned without a swap.
  return result->p_proto;
}

// As in WinSock, the all-ones address cannot be told from a failure.
unsigned long inet_addr(const char* cp) {
  if (!cp) return INADDR_NONE;
  return ::inet_addr(cp);
}

// The text is in a static buffer of the system library, so a later call overwrites it; copy it to
// keep it.
const char* inet_ntoa(in_addr in) {
  return ::inet_ntoa(in);
}

// Takes numeric addresses only and looks up no names. IPv4 is tried first, then IPv6 over the same
// storage. `port` is in host order, and `len` is written only on success.
bool StringToAddress(const char* text, unsigned short port, sockaddr_storage* out, int* len) {
  *out = sockaddr_storage{};
  if (!text) return false;
  auto* v4 = (sockaddr_in*)out;
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = (int)sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = (sockaddr_in6*)out;
  if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = (int)sizeof(sockaddr_in6);
    return true;
  }
  *out = sockaddr_storage{};
  return false;
}

std::string AddressToString(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &((const sockaddr_in*)&addr)->sin_addr, buf, sizeof buf);
  } else if (addr.ss_family == AF_INET6) {
    const in6_addr& a6 = ((const sockaddr_in6*)&addr)->sin6_addr;
    // An IPv4 peer of an IPv6 socket arrives as a mapped address, with its four bytes at positions
    // 12 to 15. Printing those alone gives the same text as for a plain IPv4 socket, so the two
    // compare equal.
    if (IN6_IS_ADDR_V4MAPPED(&a6))
      ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    else
      ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  }
  return buf;
}

// The result is in host order, matching the port that StringToAddress takes. A family other than
// these two gives 0.
unsigned short AddressPort(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(((const sockaddr_in*)&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(((const sockaddr_in6*)&addr)->sin6_port);
  return 0;
}

}  // namespace winsock
