// The listening sockets of a server: where it listens (BINDADDR, PORT),
// the main port and the two beside it (a port whose connections begin with
// TLS, a second plain port), their accept events, and the refusal of an
// address that has every connection it may have (PERHOST). An accepted
// connection goes into a free slot (slots.cpp), or first into its TLS
// handshake (tls_handover.cpp).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "server/skeleton.h"
#include "server/slot_state.h"

namespace server {

namespace {

// The accepted peer in the slot's fields: an IPv4 address (mapped into
// IPv6 or not) in sa; a real IPv6 address as text beside it.
void StorePeer(connect_head& c, const sockaddr_storage& peer) {
  c.sa = SOCKADDR_IN{};
  c.szAddr6[0] = '\0';
  if (peer.ss_family == AF_INET) {
    std::memcpy(&c.sa, &peer, sizeof c.sa);
    return;
  }
  const auto& v6 = (const sockaddr_in6&)peer;
  c.sa.sin_port = v6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    c.sa.sin_family = AF_INET;
    std::memcpy(&c.sa.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    return;
  }
  c.sa.sin_family = AF_INET6;
  c.sa.sin_addr.s_addr = INADDR_NONE;
  std::snprintf(c.szAddr6, sizeof c.szAddr6, "%s", winsock::AddressToString(peer).c_str());
}

}  // namespace

SOCKET CloseListenSocket() {
  const SOCKET old = listen_skt;
  if (listen_skt != INVALID_SOCKET) skeletonIo.closesocket(listen_skt);
  listen_skt = INVALID_SOCKET;
  if (tls_listen_skt != INVALID_SOCKET) skeletonIo.closesocket(tls_listen_skt);
  tls_listen_skt = INVALID_SOCKET;
  if (second_listen_skt != INVALID_SOCKET) skeletonIo.closesocket(second_listen_skt);
  second_listen_skt = INVALID_SOCKET;
  return old;
}

void ReadListenSettings(const char* section) {
  IniGetText(section, "BINDADDR", "", szBindAddr);
  IniGetText(section, "PORT", "", szBindPort);
}

bool MakeListenAddress(const char* addr, const char* port, unsigned short defPort, sockaddr_storage* out,
                       int* len) {
  unsigned long n = defPort;
  if (port && *port) {
    n = 0;
    for (const char* p = port; *p; ++p) {
      if (*p < '0' || *p > '9' || n > 65535) return false;
      n = n * 10 + (unsigned long)(*p - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  return winsock::StringToAddress(addr && *addr ? addr : "0.0.0.0", (unsigned short)n, out, len);
}

namespace {
// A listening socket that could not be opened: a headless server has
// nothing to do and ends, so that whoever started it sees the failure.
void ListenFailed() {
  if (nExitCodeIfNoListener == 0 || !IsHeadless()) return;
  DoWindowPrintf(hWndServer, "[E] cannot listen on port %u, ending", (unsigned)def->port);
  PostQuitMessage(nExitCodeIfNoListener);
}

// Replies and messages go out as soon as they are queued: with Nagle's
// algorithm the short last piece of a message would wait for the client's
// delayed acknowledgement (40 ms per message). Set on a listening socket,
// every connection it accepts has it.
void SendWithoutDelay(SOCKET s) {
  const int one = 1;
  winsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), (int)sizeof one);
}
}  // namespace

void StartListening() {
  if (listen_skt != INVALID_SOCKET) {
    DoAddWindowLine(hWndServer, def->szAlreadyListening);
    return;
  }
  sockaddr_storage addr{};
  int addrLen = 0;
  if (!MakeListenAddress(szBindAddr, szBindPort, def->port, &addr, &addrLen)) {
    DoWindowPrintf(hWndServer, "[E] no listening: BINDADDR \"%s\" PORT \"%s\" is no address and port",
                   szBindAddr.c_str(), szBindPort.c_str());
    return;
  }
  SOCKET s = winsock::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    ReportWindowWSError(hWndServer, "socket create", WSAGetLastError());
    ListenFailed();
    return;
  }
  SendWithoutDelay(s);
  if (def->szStarting)
    DoWindowPrintf(hWndServer, def->szStarting, s, winsock::AddressToString(addr).c_str(),
                   (unsigned)winsock::AddressPort(addr));
  listen_skt = s;
  if (winsock::bind(s, &addr, addrLen) != 0) {
    ReportWindowWSError(hWndServer, "bind", WSAGetLastError());
    CloseListenSocket();
    ListenFailed();
    return;
  }
  int len = (int)sizeof addr;
  if (winsock::getsockname(s, &addr, &len) != 0) {
    ReportWindowWSError(hWndServer, "getsockname", WSAGetLastError());
    CloseListenSocket();
    ListenFailed();
    return;
  }
  if (WSAAsyncSelect(s, hWndServer, WM_LISTEN_EVENT, FD_ACCEPT) != 0)
    ReportWindowWSError(hWndServer, "async select", WSAGetLastError());
  else
    LogIf(def->szNowAsync, s);
  // The system's backlog: connections beyond the slots wait there to be
  // served in turn rather than being dropped by the kernel.
  if (winsock::listen(s, SOMAXCONN) != 0) {
    ReportWindowWSError(hWndServer, "listen", WSAGetLastError());
    CloseListenSocket();
    ListenFailed();
    return;
  }
  DoWindowPrintf(hWndServer, def->szStarted, s, winsock::AddressToString(addr).c_str(),
                 (unsigned)winsock::AddressPort(addr));
  if (nTlsPort != 0 && bTlsOffered) StartTlsListening();
  if (nSecondPort != 0) StartSecondListening();
  if (def->onListening) def->onListening();
}

namespace {
// A listening socket of its own on `port` (BINDADDR's address), accept
// events asked for; INVALID_SOCKET, with the failure logged, when it
// cannot be opened.
SOCKET OpenExtraListener(unsigned short port) {
  char text[8];
  std::snprintf(text, sizeof text, "%u", (unsigned)port);
  sockaddr_storage addr{};
  int addrLen = 0;
  if (!MakeListenAddress(szBindAddr, text, port, &addr, &addrLen)) return INVALID_SOCKET;
  const SOCKET s = winsock::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    ReportWindowWSError(hWndServer, "socket create", WSAGetLastError());
    return INVALID_SOCKET;
  }
  SendWithoutDelay(s);
  const char* failed = nullptr;
  int len = (int)sizeof addr;
  if (winsock::bind(s, &addr, addrLen) != 0)
    failed = "bind";
  else if (winsock::getsockname(s, &addr, &len) != 0)
    failed = "getsockname";
  else if (WSAAsyncSelect(s, hWndServer, WM_LISTEN_EVENT, FD_ACCEPT) != 0)
    failed = "async select";
  else if (winsock::listen(s, SOMAXCONN) != 0)
    failed = "listen";
  if (failed) {
    ReportWindowWSError(hWndServer, failed, WSAGetLastError());
    DoWindowPrintf(hWndServer, "[E] no listening on port %u", (unsigned)port);
    skeletonIo.closesocket(s);
    return INVALID_SOCKET;
  }
  DoWindowPrintf(hWndServer, def->szStarted, s, winsock::AddressToString(addr).c_str(),
                 (unsigned)winsock::AddressPort(addr));
  return s;
}
}  // namespace

void StartTlsListening() {
  if (tls_listen_skt == INVALID_SOCKET) tls_listen_skt = OpenExtraListener(nTlsPort);
}

void StartSecondListening() {
  if (second_listen_skt == INVALID_SOCKET) second_listen_skt = OpenExtraListener(nSecondPort);
}

void StopListening() {
  const SOCKET old = CloseListenSocket();
  if (old != INVALID_SOCKET) LogIf(def->szStopped, old);
  for (int k = 0; k < MAX_CONNECTS; k++) CloseConnection(k);
}

namespace {
// A connection from an address that has every connection it may have: the
// refusal (in the clear only: on the TLS port it would be no handshake),
// and it is closed without taking a slot.
void RefuseBusyAddress(SOCKET n, const connect_head& c, bool viaTls) {
  DoWindowPrintf(hWndServer, "[E] too many connections from %s (PERHOST %d): refused", ClientAddressText(c),
                 nPerHost);
  if (!viaTls && def->szTooManyFromHost) {
    char line[128];
    const int len = std::snprintf(line, sizeof line, "%s\r\n", def->szTooManyFromHost);
    // A short line on a new socket goes at once; a client that cannot take
    // it gets no wait.
    if (len > 0 && len < (int)sizeof line) skeletonIo.send(n, line, len, 0);
  }
  skeletonIo.closesocket(n);
}
}  // namespace

void HandleListenEvent(SOCKET s, LPARAM lParam) {
  if (const unsigned err = WSAGETSELECTERROR(lParam)) {
    ReportWindowWSError(hWndServer, "async accept err", (int)err);
    return;
  }
  if (!(WSAGETSELECTEVENT(lParam) & FD_ACCEPT)) return;
  if (s == INVALID_SOCKET || (s != listen_skt && s != tls_listen_skt && s != second_listen_skt)) return;
  const ListenerKind via = s == tls_listen_skt      ? ListenerKind::TlsPort
                           : s == second_listen_skt ? ListenerKind::SecondPort
                                                    : ListenerKind::Main;
  const int k = FindConnect(INVALID_SOCKET);
  // No free slot: the connection waits in the listen queue; CloseConnection
  // asks for the accept event again when a slot frees.
  if (k < 0) return;
  connect_head& c = *heads[k];
  if (def->bClearSlotAtAccept) {
    c.sa = SOCKADDR_IN{};
    c.szAddr6[0] = '\0';
    c.flags = 0;
    c.inptr = 0;
  }
  sockaddr_storage peer{};
  int len = (int)sizeof peer;
  const bool viaTls = via == ListenerKind::TlsPort;
  const SOCKET n = winsock::accept_peer(s, &peer, &len);
  if (n == INVALID_SOCKET) return;
  StorePeer(c, peer);
  c.via = via;
  if (nPerHost > 0 && ConnectionsFromSameAddress(k) >= nPerHost) {
    RefuseBusyAddress(n, c, viaTls);
    return;
  }
  if (viaTls) {
    TakeTlsSlot(k, n);
    return;
  }
  WSAAsyncSelect(n, hWndServer, WM_CONNECT_EVENT, kConnectEvents);
  TakeSlot(k, n);
}

}  // namespace server
