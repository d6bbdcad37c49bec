// WinSock 1.1 names over BSD sockets. Error numbers are the WSA numbers;
// readiness arrives as window messages (WSAAsyncSelect); connect, send and
// recv on a socket without async selection "block" by running a nested
// event loop, so the program keeps dispatching while it waits, and
// WSACancelBlockingCall makes the waiting call fail with WSAEINTR. IPv4,
// and IPv6 for listening sockets (bind, accept, getsockname on a
// sockaddr_storage).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/winapi.h"

struct __res_state;  // <resolv.h>

using SOCKET = unsigned;  // 16-bit handles in WinSock 1.1; -1 all ones
constexpr SOCKET INVALID_SOCKET = (SOCKET)-1;
constexpr int SOCKET_ERROR = -1;

// WSA error numbers
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The WSA number for a POSIX errno value (unknown values map to 10000+errno
// only when no WinSock equivalent exists).
int WSAErrorFromErrno(int err);

// Async selection events (low word of lParam; high word is the error)
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr LPARAM WSAMAKESELECTREPLY(unsigned event, unsigned error) {
  return MAKELPARAM(event, error);
}
constexpr unsigned WSAGETSELECTEVENT(LPARAM l) {
  return LOWORD((std::uintptr_t)l);
}
constexpr unsigned WSAGETSELECTERROR(LPARAM l) {
  return HIWORD((std::uintptr_t)l);
}

struct WSADATA {
  unsigned short wVersion;
  unsigned short wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};

int WSAStartup(unsigned short wVersionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int err);
// Asks for `events` of `s` as message `msg` to `hWnd` (wParam = socket,
// lParam = WSAMAKESELECTREPLY(event, error)). Like WinSock, an event is not
// signalled again until the call that re-enables it (recv for FD_READ and
// FD_OOB, accept for FD_ACCEPT, send for FD_WRITE). events 0 cancels.
int WSAAsyncSelect(SOCKET s, HWND hWnd, UINT msg, long events);
// Re-checks a socket whose event was left unhandled (for example an accept
// that had no free slot): the event is signalled again when still ready.
void WSAReenableEvent(SOCKET s, long event);
int WSACancelBlockingCall();
BOOL WSAIsBlocking();

// Socket address in WinSock 1.1's layout (family, port, address, zero).
using SOCKADDR_IN = sockaddr_in;

namespace winsock {
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const SOCKADDR_IN* addr, int len);
// Binds to an IPv4 or IPv6 address of `len` bytes. An IPv6 socket bound to
// the unspecified address (::) takes IPv4 connections too.
int bind(SOCKET s, const sockaddr_storage* addr, int len);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, SOCKADDR_IN* addr, int* len);
// Accept that gives the peer in its own family (sockaddr_in or sockaddr_in6).
SOCKET accept_peer(SOCKET s, sockaddr_storage* addr, int* len);
// Blocking connect (nested dispatch while it waits).
int connect(SOCKET s, const SOCKADDR_IN* addr, int len);
// The same to an IPv4 or IPv6 address of `len` bytes.
int connect(SOCKET s, const sockaddr_storage* addr, int len);
// Sockets with async selection are non-blocking: send/recv then fail with
// WSAEWOULDBLOCK. Others block with nested dispatch.
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int closesocket(SOCKET s);
int getsockname(SOCKET s, SOCKADDR_IN* addr, int* len);
int getsockname(SOCKET s, sockaddr_storage* addr, int* len);
// Socket options as the system takes them (SOL_SOCKET, IPPROTO_TCP ...).
int setsockopt(SOCKET s, int level, int name, const char* value, int len);
int gethostname(char* name, int len);
// Host lookup (host table and name service, IPv4). Dotted addresses are
// accepted as names. On failure sets the last error (11001 and friends).
// A name server that does not answer, or answers with garbage, holds one
// lookup for the bound below at most.
bool gethostbyname(const char* name, std::vector<in_addr>* addrs);
// Host lookup of both families (A and AAAA, numeric IPv4 and IPv6
// addresses too), each address once, in the order getaddrinfo gives (RFC
// 6724: IPv6 first where this host can reach it). The port of each is 0.
bool LookupAddresses(const char* name, std::vector<sockaddr_storage>* addrs);
// The bound of one name server query of this program, whatever the
// resolver configuration allows: each name server is waited for
// kResolverTimeout seconds, in kResolverAttempts rounds, so one lookup
// with one name server gives up after 4 seconds (the library's defaults
// are 5 seconds and 2 rounds, 10 seconds).
constexpr int kResolverTimeout = 2;
constexpr int kResolverAttempts = 2;
// The bound for the resolver state `res` (from res_ninit).
void BoundResolverTime(struct __res_state* res);
// The bound for every lookup of the program, the name service's included
// (through RES_OPTIONS, which the resolver library reads whenever it loads
// its configuration, in every thread); WSAStartup sets it, once, before
// the program's threads look anything up.
void BoundResolverTimeOfProgram();
// Service and protocol tables of the system; -1 when unknown.
int getservbyname(const char* name, const char* proto);  // port, host order
int getprotobyname(const char* name);
// Dotted decimal; INADDR_NONE (all ones) on failure.
unsigned long inet_addr(const char* cp);
const char* inet_ntoa(in_addr in);
// A numeric IPv4 or IPv6 address and a port (host order) as a socket
// address of `*len` bytes; false when `text` is neither.
bool StringToAddress(const char* text, unsigned short port, sockaddr_storage* out, int* len);
// The numeric address of an IPv4 or IPv6 socket address (no port), and its
// port in host order. An IPv4 address mapped into IPv6 is shown dotted.
std::string AddressToString(const sockaddr_storage& addr);
unsigned short AddressPort(const sockaddr_storage& addr);
}  // namespace winsock
