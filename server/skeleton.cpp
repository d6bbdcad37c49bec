// The listener skeleton of the two servers: listening socket, the five
// connection slots, readiness events, line assembly per slot, the close
// path and the reply senders. Per-server differences come from the
// ServerDefinition the program installs.
#include "server/skeleton.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"

namespace server {

SOCKET listen_skt = INVALID_SOCKET;
HWND hWndServer = 0;
WindowProc lpfnOldProc = nullptr;
char inbuf[MAX_CONNECTS][INBUF_SIZE];
Text<128> szLocalHost;
int bCmdInProgress = 0;
short nConnects = 0;
WSADATA WSAData;
unsigned nSendWaitSeconds = 60;
Text<64> szBindAddr;
Text<16> szBindPort;

SkeletonIo skeletonIo = {winsock::recv, winsock::send, winsock::closesocket};

namespace {

const ServerDefinition* def = nullptr;
connect_head* heads[MAX_CONNECTS] = {};

// Per-slot line state: a generation number that changes whenever the slot
// is closed or reused, the generation whose lines are being handed over
// (0: none), whether a receive was left out because the buffer was full,
// and whether the piece being handled continues one without a line end.
unsigned slotGeneration[MAX_CONNECTS] = {1, 1, 1, 1, 1};
unsigned lineInProgress[MAX_CONNECTS] = {};
bool readDeferred[MAX_CONNECTS] = {};
bool pieceOpen[MAX_CONNECTS] = {};
bool continuing[MAX_CONNECTS] = {};

constexpr long kConnectEvents = FD_READ | FD_OOB | FD_CLOSE;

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

void LogIf(const char* fmt, unsigned a) {
  if (fmt) DoWindowPrintf(hWndServer, fmt, a);
}
void LogIf(const char* fmt, unsigned a, unsigned b) {
  if (fmt) DoWindowPrintf(hWndServer, fmt, a, b);
}

SOCKET CloseListenSocket() {
  const SOCKET old = listen_skt;
  if (listen_skt != INVALID_SOCKET) skeletonIo.closesocket(listen_skt);
  listen_skt = INVALID_SOCKET;
  return old;
}

// Waits until `s` can take more bytes, without dispatching events, so that
// no other handler runs while a reply is half sent. False on time-out.
bool WaitWritable(SOCKET s, int ms) {
  pollfd p{(int)s, POLLOUT, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLOUT);
}

// Hands every complete line waiting in slot k to the protocol, one at a
// time; stops when the slot is closed or given to another connection.
void HandOverLines(int k, unsigned gen) {
  connect_head& c = *heads[k];
  char* buf = inbuf[k];
  while (slotGeneration[k] == gen && c.s != INVALID_SOCKET && c.inptr > 0) {
    buf[c.inptr] = '\0';
    char* lf = (char*)std::memchr(buf, '\n', (size_t)c.inptr);
    int used;
    if (lf) {
      char* end = (lf > buf && lf[-1] == '\r') ? lf - 1 : lf;
      *end = '\0';
      used = (int)(lf - buf) + 1;
    } else if (c.inptr > LONG_LINE_LIMIT) {
      used = c.inptr;
    } else {
      break;
    }
    continuing[k] = pieceOpen[k];
    pieceOpen[k] = (lf == nullptr);
    SendMessage(hWndServer, WM_LINE_EVENT, (WPARAM)k, (LPARAM)buf);
    if (slotGeneration[k] != gen || c.s == INVALID_SOCKET) break;
    // Bytes that arrived while the line was handled were appended after
    // c.inptr; they move forward with the rest.
    const int rest = c.inptr - used;
    if (rest > 0) std::memmove(buf, buf + used, (size_t)rest);
    c.inptr = (short)(rest > 0 ? rest : 0);
  }
}

}  // namespace

const char* ClientAddressText(const connect_head& c) {
  if (c.sa.sin_family == AF_INET6) return c.szAddr6;
  return winsock::inet_ntoa(c.sa.sin_addr);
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

void AttachConnectionHeads(connect_head* table[MAX_CONNECTS]) {
  for (int k = 0; k < MAX_CONNECTS; k++) heads[k] = table[k];
}

connect_head& ConnectSlot(int k) {
  return *heads[k];
}
const ServerDefinition* ServerDef() {
  return def;
}
void SetServerDefinition(const ServerDefinition* d) {
  def = d;
}

#ifndef WS_SUITE_VERSION
#define WS_SUITE_VERSION "unknown"
#endif

void LogServerStarted(const char* program, const char* version) {
  DoWindowPrintf(hWndServer, "%s %s (WS_ORVEX %s) started, process %u", program, version, WS_SUITE_VERSION,
                 (unsigned)getpid());
}

void LogServerStopped(const char* program, const char* version, int code) {
  DoWindowPrintf(hWndServer, "%s %s (WS_ORVEX %s) stopped, exit status %d", program, version,
                 WS_SUITE_VERSION, code);
  ReleaseWindowMem();
}

int Startup() {
  // A client that goes away while a reply is sent must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  const int err = WSAStartup(0x0101, &WSAData);
  if (err != 0) {
    MessageBox(0, ReturnWSError(err, nullptr), "WSAStartup", MB_OK | MB_ICONSTOP);
    return 0;
  }
  return 1;
}

int GetLocalInfo(HWND hWnd, Text<128>& host) {
  char name[65] = {};
  if (winsock::gethostname(name, 64) != 0) {
    ReportWindowWSError(hWnd, "gethostname", WSAGetLastError());
    host = "unknown";
    MessageBox(hWnd, def->szHostBoxText, def->szHostBoxCaption, MB_OK);
    return 1;
  }
  host = name;
  std::vector<in_addr> addrs;
  if (!winsock::gethostbyname(host, &addrs)) {
    ReportWindowWSError(hWnd, "gethostbyname", WSAGetLastError());
    if (def->bHostBoxWhenUnresolved) MessageBox(hWnd, def->szHostBoxText, def->szHostBoxCaption, MB_OK);
  }
  return 1;
}

int SubClassWindow(HWND hWnd, const ServerDefinition* d) {
  def = d;
  hWndServer = hWnd;
  lpfnOldProc = SetWindowProc(hWnd, SERVERPROC);
  GetLocalInfo(hWnd, szLocalHost);
  for (int k = 0; k < MAX_CONNECTS; k++) heads[k]->s = INVALID_SOCKET;
  PostMessage(hWnd, WM_COMMAND, CMD_START_LISTEN, 0);
  return 1;
}

int FindConnect(SOCKET s) {
  for (int k = 0; k < MAX_CONNECTS; k++)
    if (heads[k] && heads[k]->s == s) return k;
  return -1;
}

bool LineContinuesPrevious(int k) {
  return continuing[k];
}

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
    return;
  }
  if (def->szStarting)
    DoWindowPrintf(hWndServer, def->szStarting, s, winsock::AddressToString(addr).c_str(),
                   (unsigned)winsock::AddressPort(addr));
  listen_skt = s;
  if (winsock::bind(s, &addr, addrLen) != 0) {
    ReportWindowWSError(hWndServer, "bind", WSAGetLastError());
    CloseListenSocket();
    return;
  }
  int len = (int)sizeof addr;
  if (winsock::getsockname(s, &addr, &len) != 0) {
    ReportWindowWSError(hWndServer, "getsockname", WSAGetLastError());
    CloseListenSocket();
    return;
  }
  if (WSAAsyncSelect(s, hWndServer, WM_LISTEN_EVENT, FD_ACCEPT) != 0)
    ReportWindowWSError(hWndServer, "async select", WSAGetLastError());
  else
    LogIf(def->szNowAsync, s);
  if (winsock::listen(s, LISTEN_BACKLOG) != 0) {
    ReportWindowWSError(hWndServer, "listen", WSAGetLastError());
    CloseListenSocket();
    return;
  }
  DoWindowPrintf(hWndServer, def->szStarted, s, winsock::AddressToString(addr).c_str(),
                 (unsigned)winsock::AddressPort(addr));
}

void StopListening() {
  const SOCKET old = CloseListenSocket();
  if (old != INVALID_SOCKET) LogIf(def->szStopped, old);
  for (int k = 0; k < MAX_CONNECTS; k++) CloseConnection(k);
}

void HandleListenEvent(SOCKET /*s*/, LPARAM lParam) {
  if (const unsigned err = WSAGETSELECTERROR(lParam)) {
    ReportWindowWSError(hWndServer, "async accept err", (int)err);
    return;
  }
  if (!(WSAGETSELECTEVENT(lParam) & FD_ACCEPT) || listen_skt == INVALID_SOCKET) return;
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
  const SOCKET n = winsock::accept_peer(listen_skt, &peer, &len);
  if (n == INVALID_SOCKET) return;
  StorePeer(c, peer);
  WSAAsyncSelect(n, hWndServer, WM_CONNECT_EVENT, kConnectEvents);
  TakeSlot(k, n);
}

void TakeSlot(int k, SOCKET s) {
  connect_head& c = *heads[k];
  c.s = s;
  c.flags = 0;
  c.inptr = 0;
  slotGeneration[k]++;
  lineInProgress[k] = 0;
  readDeferred[k] = false;
  pieceOpen[k] = continuing[k] = false;
  nConnects++;
  if (def->onAccept) def->onAccept(k);
}

int AssembleLines(int k) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return -1;
  const int room = INBUF_READ_LIMIT - c.inptr;
  // A piece without a line end that is being handled ends with the zero
  // byte where received bytes would go.
  const bool pieceBusy = lineInProgress[k] == slotGeneration[k] && pieceOpen[k];
  int n = 0;
  if (room <= 0 || pieceBusy) {
    // Full, or the end of the line being handled, while a line of this
    // slot is being handled: the receive waits until the handler is done.
    readDeferred[k] = true;
  } else {
    n = skeletonIo.recv(c.s, inbuf[k] + c.inptr, room, 0);
    if (n < 0) {
      const int err = WSAGetLastError();
      // Nothing to read after all (the event was stale): not an error.
      if (err != WSAEWOULDBLOCK) ReportWindowWSError(hWndServer, "recv", err);
      return -1;
    }
    c.inptr = (short)(c.inptr + n);
  }
  const unsigned gen = slotGeneration[k];
  if (lineInProgress[k] == gen) return n;  // the running hand-over takes the new bytes
  lineInProgress[k] = gen;
  HandOverLines(k, gen);
  if (slotGeneration[k] != gen) return n;  // closed or reused meanwhile
  lineInProgress[k] = 0;
  if (readDeferred[k] && c.s != INVALID_SOCKET) {
    readDeferred[k] = false;
    WSAReenableEvent(c.s, FD_READ);
  }
  return n;
}

void HandleConnectEvent(SOCKET s, LPARAM lParam) {
  const unsigned event = WSAGETSELECTEVENT(lParam);
  if (const unsigned err = WSAGETSELECTERROR(lParam)) {
    LogIf(def->szErrorFrom, s);
    ReportWindowWSError(hWndServer, def->szAsyncErr, (int)err);
    const int k = FindConnect(s);
    // A close event is the last event of its socket, whatever error it
    // carries: the slot must not stay taken by a connection that is gone.
    const bool gone = err == WSAECONNABORTED || err == WSAECONNRESET || event == FD_CLOSE;
    if (gone && k >= 0 && s != INVALID_SOCKET) CloseConnection(k);
    return;
  }
  const int k = s == INVALID_SOCKET ? -1 : FindConnect(s);
  if (k < 0) {
    LogIf(def->szNotInTable, event, s);
    return;
  }
  switch (event) {
    case FD_READ:
      AssembleLines(k);
      break;
    case FD_OOB:
      LogIf(def->szOob, s, (unsigned)k);
      AssembleLines(k);
      break;
    case FD_WRITE:
      LogIf(def->szWrite, s, (unsigned)k);
      break;
    case FD_ACCEPT:
      LogIf(def->szAccept, s, (unsigned)k);
      break;
    case FD_CLOSE: {
      // Lines the client sent before it closed are still handled (a final
      // "." and QUIT sent without waiting for the replies, say).
      const unsigned gen = slotGeneration[k];
      while (slotGeneration[k] == gen && lineInProgress[k] != gen && AssembleLines(k) > 0) {
      }
      if (slotGeneration[k] == gen) CloseConnection(k);
      break;
    }
    default:
      if (def->szUnknown) DoWindowPrintf(hWndServer, def->szUnknown, s, (unsigned)k, event);
      break;
  }
}

void CloseConnection(int k) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return;
  if (def->onClose) def->onClose(k);
  if (c.s == INVALID_SOCKET) return;  // the hook closed it already
  const SOCKET s = c.s;
  c.s = INVALID_SOCKET;
  c.inptr = 0;
  slotGeneration[k]++;
  lineInProgress[k] = 0;
  readDeferred[k] = false;
  pieceOpen[k] = continuing[k] = false;
  skeletonIo.closesocket(s);
  if (nConnects > 0) nConnects--;
  // A connection that waited in the listen queue while all slots were in
  // use is accepted now.
  if (listen_skt != INVALID_SOCKET) WSAReenableEvent(listen_skt, FD_ACCEPT);
}

int ServerSendStr(SOCKET s, const char* buf, int len) {
  int sent = 0;
  const std::time_t limit = std::time(nullptr) + nSendWaitSeconds;
  while (sent < len) {
    const int r = skeletonIo.send(s, buf + sent, len - sent, 0);
    if (r > 0) {
      sent += r;
      continue;
    }
    const int err = WSAGetLastError();
    if (r < 0 && err == WSAEWOULDBLOCK && std::time(nullptr) < limit) {
      if (def->sendRule == SendRule::RetryWouldBlock) YieldToOthers();
      WaitWritable(s, 1000);
      continue;
    }
    if (def->sendRule == SendRule::RetryWouldBlock) {
      // Only the first line of what was not sent: the rest may be a whole
      // message, and its line ends would start lines of their own in the
      // log window and the system log.
      int shown = 0;
      while (shown < len - sent && buf[sent + shown] != '\r' && buf[sent + shown] != '\n') ++shown;
      char msg[512];
      std::snprintf(msg, sizeof msg, "[E] didn't send \"%.*s\"", shown, buf + sent);
      ReportWindowWSError(hWndServer, msg, err);
    } else {
      ReportWindowWSError(hWndServer, "send", err);
    }
    return r;
  }
  return sent;
}

namespace {

int SendReplyLine(SOCKET s, const char* prefix, const char* fmt, va_list ap) {
  if (bCmdInProgress) {
    DoAddWindowLine(hWndServer, "command in progress, ignored");
    return -1;
  }
  bCmdInProgress = 1;
  char line[256 + 2];
  const int plen = std::snprintf(line, 256, "%s", prefix);
  if (std::vsnprintf(line + plen, (size_t)(256 - plen), fmt, ap) < 0) {
    bCmdInProgress = 0;
    return -1;
  }
  int len = (int)std::strlen(line);
  if (def->bLogReplies) {
    // Cut the echo so that the closing quote stays within the log line.
    char head[16];
    const int hlen = std::snprintf(head, sizeof head, "[%u]>\"", s);
    DoWindowPrintf(hWndServer, "%s%.*s\"", head, 255 - hlen - 1, line);
  }
  line[len++] = '\r';
  line[len++] = '\n';
  const int r = ServerSendStr(s, line, len);
  bCmdInProgress = 0;
  return r;
}

}  // namespace

int smtpSendPacket(SOCKET sockfd, unsigned value, const char* szFormat, ...) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%u ", value);
  va_list ap;
  va_start(ap, szFormat);
  const int r = SendReplyLine(sockfd, prefix, szFormat, ap);
  va_end(ap);
  return r;
}

int smtpSendContinued(SOCKET sockfd, unsigned value, const char* szFormat, ...) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%u-", value);
  va_list ap;
  va_start(ap, szFormat);
  const int r = SendReplyLine(sockfd, prefix, szFormat, ap);
  va_end(ap);
  return r;
}

int popSendPacket(SOCKET sockfd, int kind, const char* szFormat, ...) {
  const char* prefix = kind == 4444 ? "+OK " : kind == 5555 ? "-ERR " : "";
  va_list ap;
  va_start(ap, szFormat);
  const int r = SendReplyLine(sockfd, prefix, szFormat, ap);
  va_end(ap);
  return r;
}

int Finishup() {
  if (WSAIsBlocking()) WSACancelBlockingCall();
  return WSACleanup();
}

LRESULT SERVERPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_LISTEN_EVENT:
      HandleListenEvent((SOCKET)wParam, lParam);
      return 0;
    case WM_CONNECT_EVENT:
      HandleConnectEvent((SOCKET)wParam, lParam);
      return 0;
    case WM_LINE_EVENT:
      if (def->onLine) def->onLine((int)wParam, (char*)lParam);
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case CMD_START_LISTEN:
          StartListening();
          return 0;
        case CMD_STOP_LISTEN:
          StopListening();
          return 0;
        case CMD_STATUS:
          if (def->onStatus) def->onStatus(hWnd);
          return 0;
        default:
          break;
      }
      break;
    case WM_CLOSE:
      CloseListenSocket();
      if (def->bCloseConnectsOnClose)
        for (int k = 0; k < MAX_CONNECTS; k++) CloseConnection(k);
      ReleaseWindowMem();
      break;
    default:
      break;
  }
  return CallWindowProc(lpfnOldProc, hWnd, msg, wParam, lParam);
}

}  // namespace server
