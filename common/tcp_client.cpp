// TCP connections for the client conversations: host and service to a
// connected socket, sending a whole buffer, closing safely. Also the fixed
// English texts of the WinSock error numbers, the routine that logs such an
// error, and the watchdog that cancels a blocking call that hangs.
#include "common/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "tls/tls.h"

// Opens, feeds and closes the sockets of the client conversations, and logs failures to a window.
// connectsock resolves service, host and protocol in turn and gives up at the first that fails,
// before a socket exists; sendstr and MyClose then work on the connected socket through the tls
// layer. The last address, the last unnamed error text and the abort flag are globals, overwritten
// by later calls, so a caller must read them before the next one.
SOCKADDR_IN saSockAddr;
Text<128> szErrMsg;
int bAborted = 0;

namespace {

struct NamedNumber {
  const char* name;
  int number;
};

// Used when the system's service table does not know the service.
constexpr NamedNumber kServices[] = {{"smtp", 25}, {"telnet", 23}, {"ftp", 21}, {"pop3", 110}};
// Used when the system's protocol table does not know the protocol.
constexpr NamedNumber kProtocols[] = {{"tcp", 6}, {"udp", 17}};

// Ignores case, so "SMTP" finds 25 as well. The -1 for an unknown name can't be mistaken for a
// port or protocol number.
template <std::size_t N>
int LookupBuiltIn(const NamedNumber (&table)[N], const char* name) {
  for (const NamedNumber& e : table) {
    if (strcasecmp(e.name, name) == 0) return e.number;
  }
  return -1;
}

struct ErrorText {
  int number;
  const char* text;
};

// ReturnWSError searches this table from the top and takes the first match, so a number should
// appear once.
constexpr ErrorText kErrorTexts[] = {
    {WSAEINTR, "Blocking call cancelled"},
    {WSAEINVAL, "app version not supported by DLL"},
    {WSAEMFILE, "no file descriptors available"},
    {WSAEWOULDBLOCK, "socket marked as non-blocking and SO_LINGER set not 0"},
    {WSAEINPROGRESS, "Blocking operation in progress"},
    {WSAENOTSOCK, "descriptor is not a socket"},
    {WSAEPROTOTYPE, "protocol wrong type for this socket"},
    {WSAEPROTONOSUPPORT, "specified protocol not supported"},
    {WSAESOCKTNOSUPPORT, "socket type not supported for address family"},
    {WSAEAFNOSUPPORT, "address family not supported"},
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "address not available"},
    {WSAENETDOWN, "Network subsystem failed"},
    {WSAECONNABORTED, "connection aborted"},
    {WSAECONNRESET, "connection reset"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAENOTCONN, "not connected"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAECONNREFUSED, "connection refused"},
    {WSAEHOSTDOWN, "host down"},
    {WSAEHOSTUNREACH, "host unreachable"},
    {WSASYSNOTREADY, "WinSock not present or not responding"},
    {WSAVERNOTSUPPORTED, "version of WinSock not supported"},
    {WSANOTINITIALISED, "WSA Startup not initialized"},
    {WSAHOST_NOT_FOUND, "Authoritive: Host not found"},
    {WSATRY_AGAIN, "Non-authoritive: host not found or server failure"},
    {WSANO_RECOVERY, "Non-recoverable: refused or not implemented"},
    {WSANO_DATA, "Valid name, no data record for type"},
};

}  // namespace

SOCKET connectTCP(const char* host, const char* service) {
  return connectsock(host, service, "tcp");
}

int ServicePort(const char* service, const char* protocol) {
  int port = winsock::getservbyname(service, protocol);
  if (port < 0) {
    port = (unsigned short)std::atoi(service);
    if (port == 0) port = LookupBuiltIn(kServices, service);
  }
  return port > 0 ? port : -1;
}

namespace {

// A socket of the address's family connected to it (port set); logged.
SOCKET ConnectTo(const sockaddr_storage& addr, int len, const char* protocol) {
  int proto = winsock::getprotobyname(protocol);
  if (proto < 0) proto = LookupBuiltIn(kProtocols, protocol);
  if (proto < 0) {
    DoWindowPrintf(hWndMain, "can't get \"%s\" protocol entry", protocol);
    return INVALID_SOCKET;
  }
  const int type = std::strcmp(protocol, "udp") == 0 ? SOCK_DGRAM : SOCK_STREAM;
  const SOCKET s = winsock::socket(addr.ss_family, type, proto);
  if (s == INVALID_SOCKET) {
    ReportWindowWSError(hWndMain, "can't create socket", WSAGetLastError());
    return INVALID_SOCKET;
  }
  if (type == SOCK_STREAM) {
    // Every conversation of the suite writes a command and then waits for
    // its reply: a short write held back for the peer's delayed
    // acknowledgement would cost each exchange tens of milliseconds.
    const int one = 1;
    winsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
  }
  if (winsock::connect(s, &addr, len) == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    ReportWindowWSError(hWndMain, "can't connect", err);
    winsock::closesocket(s);  // the failed socket is of no use to anyone
    return INVALID_SOCKET;
  }
  DoWindowPrintf(hWndMain, "Connected to %s port %u", winsock::AddressToString(addr).c_str(),
                 (unsigned)winsock::AddressPort(addr));
  return s;
}

// The port of `service`, or -1 with the log line.
int ServicePortLogged(const char* service, const char* protocol) {
  const int port = ServicePort(service, protocol);
  if (port <= 0) DoWindowPrintf(hWndMain, "can't get \"%s\" service entry", service);
  return port;
}

}  // namespace

SOCKET connectsock(const char* host, const char* service, const char* protocol) {
  host = host ? host : "";
  service = service ? service : "";
  protocol = protocol ? protocol : "";

  std::memset(&saSockAddr, 0, sizeof saSockAddr);
  saSockAddr.sin_family = AF_INET;
  const int port = ServicePortLogged(service, protocol);
  if (port < 0) return INVALID_SOCKET;
  saSockAddr.sin_port = htons((unsigned short)port);

  // The all-ones address is the value by which the dotted conversion tells
  // failure, so a host given as 255.255.255.255 is no host, whoever parses it.
  std::vector<in_addr> addrs;
  if (winsock::gethostbyname(host, &addrs) && !addrs.empty() && addrs.front().s_addr != INADDR_NONE) {
    saSockAddr.sin_addr = addrs.front();
  } else {
    const unsigned long a = winsock::inet_addr(host);
    if (a == INADDR_NONE) {
      DoWindowPrintf(hWndMain, "can't get \"%s\" host entry", host);
      return INVALID_SOCKET;
    }
    saSockAddr.sin_addr.s_addr = (in_addr_t)a;
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, &saSockAddr, sizeof saSockAddr);
  return ConnectTo(addr, (int)sizeof saSockAddr, protocol);
}

SOCKET connectTCPAddress(const sockaddr_storage& address, const char* service) {
  const int port = ServicePortLogged(service ? service : "", "tcp");
  if (port < 0) return INVALID_SOCKET;
  sockaddr_storage addr = address;
  int len = 0;
  if (addr.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_port = htons((unsigned short)port);
    std::memcpy(&saSockAddr, v4, sizeof saSockAddr);
    len = (int)sizeof(sockaddr_in);
  } else if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons((unsigned short)port);
    len = (int)sizeof(sockaddr_in6);
  } else {
    return INVALID_SOCKET;
  }
  return ConnectTo(addr, len, "tcp");
}

// One send may take only part of the data: of 10 bytes the first may take 4, and the next is then
// asked for the other 6. A result of 0 counts as failure too, so callers should compare the result
// with nBytesToWrite. Bytes sent before a failure are not reported.
int sendstr(SOCKET sSocket, const char* pBuf, int nBytesToWrite) {
  int sent = 0;
  while (sent < nBytesToWrite) {
    const int r = tls::send(sSocket, pBuf + sent, nBytesToWrite - sent, 0);
    if (r <= 0) {
      ReportWindowWSError(hWndMain, "send", WSAGetLastError());
      return r;
    }
    sent += r;
  }
  return nBytesToWrite;
}

// Meant to be used as s = MyClose(hWnd, s): the variable then holds INVALID_SOCKET, and a second
// call does nothing. A null window logs to the main window.
SOCKET MyClose(HWND hWnd, SOCKET s) {
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  if (!hWnd) hWnd = hWndMain;
  if (WSAIsBlocking()) {
    DoWindowPrintf(hWnd, "[%u] cancelling blocking call on close", s);
    WSACancelBlockingCall();
  }
  tls::closesocket(s);
  DoWindowPrintf(hWnd, "[%u] closing socket", s);
  return INVALID_SOCKET;
}

const char* ReturnWSError(int nErr, char* lpszBuf) {
  const char* text = nullptr;
  for (const ErrorText& e : kErrorTexts) {
    if (e.number == nErr) {
      text = e.text;
      break;
    }
  }
  if (!text) {
    // This text sits in the shared szErrMsg and is replaced by the next number without an entry;
    // table texts are constant and stay valid.
    szErrMsg.printf("error %u", (unsigned)nErr);
    text = szErrMsg;
  }
  if (!lpszBuf) return text;
  // The copy includes the terminating zero and knows no buffer size, so the caller must provide
  // the room.
  std::memcpy(lpszBuf, text, std::strlen(text) + 1);
  return lpszBuf;
}

void ReportWindowWSError(HWND Window, const char* lpszMsg, int nErr) {
  const char* text = ReturnWSError(nErr, nullptr);
  if (lpszMsg)
    DoWindowPrintf(Window, "%s: %s", lpszMsg, text);
  else
    DoWindowPrintf(Window, "%s", text);
}

void HandleWatchdogTimer(HWND hWnd) {
  // A timer repeats until it is killed, so it is stopped first, even when no call is blocking.
  // Each watch has to start it anew.
  KillTimer(hWnd, WATCHDOG_TIMER);
  if (!WSAIsBlocking()) return;
  DoWindowPrintf(hWnd, "Timer cancelled blocking call");
  // Set before the cancel, so that code resuming from the cancelled call already sees the flag. It
  // is not cleared here.
  bAborted = 1;
  WSACancelBlockingCall();
}
