// The listener skeleton of the two servers: listening socket, the
// connection slots, readiness events, line assembly per slot, the per-slot
// output queue, idle timeouts, the close path and the reply senders.
// Per-server differences come from the ServerDefinition the program
// installs.
#include "server/skeleton.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/settings_check.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "tls/tls.h"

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
int nSlots = DEFAULT_SLOTS;
int nPerHost = DEFAULT_PER_HOST;
unsigned nIdleSeconds = 0;
unsigned nGreetSeconds = DEFAULT_GREET_SECONDS;
int nExitCodeIfNoListener = 0;
Text<64> szBindAddr;
Text<16> szBindPort;

SOCKET tls_listen_skt = INVALID_SOCKET;
unsigned short nTlsPort = 0;
SOCKET second_listen_skt = INVALID_SOCKET;
unsigned short nSecondPort = 0;
bool bTlsConfigured = false;
bool bTlsOffered = false;
bool bPlainLogin = true;

SkeletonIo skeletonIo = {tls::recv, tls::send, tls::closesocket};

namespace {

const ServerDefinition* def = nullptr;
connect_head* heads[MAX_CONNECTS] = {};

// Per-slot line state: a generation number that changes whenever the slot
// is closed or reused, the generation whose lines are being handed over
// (0: none), whether a receive was left out because the buffer was full,
// and whether the piece being handled continues one without a line end.
struct generations {
  unsigned v[MAX_CONNECTS];
  generations() {
    for (unsigned& g : v) g = 1;
  }
  unsigned& operator[](int k) { return v[k]; }
} slotGeneration;
unsigned lineInProgress[MAX_CONNECTS] = {};
bool readDeferred[MAX_CONNECTS] = {};
bool pieceOpen[MAX_CONNECTS] = {};
bool continuing[MAX_CONNECTS] = {};
int lineLength[MAX_CONNECTS] = {};
LineEnd lineEnding[MAX_CONNECTS] = {};
// TLS per slot: the connection came to the TLS port and is greeted once
// its handshake is done; the protocol started TLS on the line being
// handled, so the input after that line (sent before the handshake) goes.
bool greetAfterHandshake[MAX_CONNECTS] = {};
bool dropRest[MAX_CONNECTS] = {};
// While the lines of one receive are handed over, their replies collect in
// the slot's output and go out in one send at the end (a client that sends
// several commands at once gets their replies at once); a close or a TLS
// start sends what was collected first.
bool collectReplies[MAX_CONNECTS] = {};
bool tlsLogged[MAX_CONNECTS] = {};  // the session's protocol and cipher are in the log
// The client has answered the greeting: the protocol's idle limit alone
// counts from then on.
bool greetingAnswered[MAX_CONNECTS] = {};

void LogTlsEstablished(int k, const connect_head& c) {
  tlsLogged[k] = true;
  DoWindowPrintf(hWndServer, "[I] TLS with %s: %s", ClientAddressText(c), tls::Describe(c.s).c_str());
}

// Per-slot output: bytes not yet sent (from `sentUpTo` on), a producer of
// more, whether write events are asked for, a hold, and the time of the
// last sign of life (bytes received or sent) for the idle limit.
struct slot_output {
  std::string queue;
  std::size_t sentUpTo = 0;
  std::unique_ptr<OutputSource> source;
  std::string after;  // queued while the source still makes bytes: goes after them
  bool writeSelected = false;
  long long holdUntil = 0;  // steady milliseconds; 0: not held
  long long lastActive = 0;
};
slot_output output[MAX_CONNECTS];
// Lines held by the protocol (HoldLines), and a close from the client that
// waits for their release.
bool held[MAX_CONNECTS] = {};
bool closeAfterRelease[MAX_CONNECTS] = {};

constexpr long kConnectEvents = FD_READ | FD_OOB | FD_CLOSE;
constexpr std::size_t kLowWater = 65536;  // the source is asked for more below this

// Events of a connection socket; TLS needs to hear when a send that had to
// wait can go on.
long ConnectEvents(SOCKET s) {
  return tls::Active(s) ? kConnectEvents | FD_WRITE : kConnectEvents;
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ResetOutput(int k) {
  slot_output& o = output[k];
  o.queue.clear();
  o.queue.shrink_to_fit();
  o.sentUpTo = 0;
  o.source.reset();
  o.after.clear();
  o.holdUntil = 0;
  o.lastActive = NowMs();
  if (o.writeSelected && heads[k] && heads[k]->s != INVALID_SOCKET)
    WSAAsyncSelect(heads[k]->s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(heads[k]->s));
  o.writeSelected = false;
}

bool Busy(int k) {
  const slot_output& o = output[k];
  return o.sentUpTo < o.queue.size() || o.source || o.holdUntil != 0 || held[k];
}

// Busy, but replies collected in this round (not sent yet, not held back
// by the socket) let the next line in.
bool BusyBeyondCollected(int k) {
  const slot_output& o = output[k];
  return (o.sentUpTo < o.queue.size() && !collectReplies[k]) || o.source || o.holdUntil != 0 || held[k];
}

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
  if (tls_listen_skt != INVALID_SOCKET) skeletonIo.closesocket(tls_listen_skt);
  tls_listen_skt = INVALID_SOCKET;
  if (second_listen_skt != INVALID_SOCKET) skeletonIo.closesocket(second_listen_skt);
  second_listen_skt = INVALID_SOCKET;
  return old;
}

// Decrypted input that waits inside a TLS session gets no readiness event
// of the socket: the read event is posted for it.
void PostPendingRead(SOCKET s) {
  if (s != INVALID_SOCKET && tls::Pending(s))
    PostMessage(hWndServer, WM_CONNECT_EVENT, (WPARAM)s, WSAMAKESELECTREPLY(FD_READ, 0));
}

void LogTlsFailure(const connect_head& c) {
  DoWindowPrintf(hWndServer, "[E] TLS with %s failed: %s", ClientAddressText(c), tls::Failure(c.s).c_str());
}

// Waits until `s` can take more bytes, without dispatching events, so that
// no other handler runs while a reply is half sent. False on time-out.
bool WaitWritable(SOCKET s, int ms) {
  pollfd p{(int)s, POLLOUT, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLOUT);
}

// Hands every complete line waiting in slot k to the protocol, one at a
// time; stops when the slot is closed or given to another connection.
bool Pump(int k);
void HandOverCollected(int k, unsigned gen);

void HandOverLines(int k, unsigned gen) {
  connect_head& c = *heads[k];
  const bool outer = !collectReplies[k];
  collectReplies[k] = true;
  HandOverCollected(k, gen);
  if (!outer) return;
  collectReplies[k] = false;
  if (slotGeneration[k] == gen && c.s != INVALID_SOCKET) Pump(k);
}

void HandOverCollected(int k, unsigned gen) {
  connect_head& c = *heads[k];
  char* buf = inbuf[k];
  while (slotGeneration[k] == gen && c.s != INVALID_SOCKET && c.inptr > 0 && !BusyBeyondCollected(k)) {
    buf[c.inptr] = '\0';
    char* lf = (char*)std::memchr(buf, '\n', (size_t)c.inptr);
    int used;
    if (lf) {
      const bool crlf = lf > buf && lf[-1] == '\r';
      char* end = crlf ? lf - 1 : lf;
      *end = '\0';
      used = (int)(lf - buf) + 1;
      lineLength[k] = (int)(end - buf);
      lineEnding[k] = crlf ? LINE_CRLF : LINE_LF;
    } else if (c.inptr > LONG_LINE_LIMIT) {
      used = c.inptr;
      lineLength[k] = used;
      lineEnding[k] = LINE_OPEN;
    } else {
      break;
    }
    continuing[k] = pieceOpen[k];
    pieceOpen[k] = (lf == nullptr);
    SendMessage(hWndServer, WM_LINE_EVENT, (WPARAM)k, (LPARAM)buf);
    if (slotGeneration[k] != gen || c.s == INVALID_SOCKET) break;
    if (dropRest[k]) {
      // Bytes sent in the clear behind the command that started TLS are
      // no commands of the protected session.
      dropRest[k] = false;
      c.inptr = 0;
      break;
    }
    // Bytes that arrived while the line was handled were appended after
    // c.inptr; they move forward with the rest.
    const int rest = c.inptr - used;
    if (rest > 0) std::memmove(buf, buf + used, (size_t)rest);
    c.inptr = (short)(rest > 0 ? rest : 0);
  }
}

void ReportSendFailure(const char* buf, int len, int err) {
  if (def->sendRule == SendRule::RetryWouldBlock) {
    // Only the first line of what was not sent: the rest may be a whole
    // message, and its line ends would start lines of their own in the
    // log window and the system log.
    int shown = 0;
    while (shown < len && buf[shown] != '\r' && buf[shown] != '\n') ++shown;
    char msg[512];
    std::snprintf(msg, sizeof msg, "[E] didn't send \"%.*s\"", shown, buf);
    ReportWindowWSError(hWndServer, msg, err);
  } else {
    ReportWindowWSError(hWndServer, "send", err);
  }
}

// Sends what slot k's socket takes now. False when a send failed (the
// queue is dropped then: the connection is going away).
bool Pump(int k) {
  connect_head& c = *heads[k];
  slot_output& o = output[k];
  if (c.s == INVALID_SOCKET || o.holdUntil != 0) return true;
  for (;;) {
    if (o.sentUpTo >= o.queue.size()) {
      o.queue.clear();
      o.sentUpTo = 0;
    }
    if (o.source && o.queue.size() - o.sentUpTo < kLowWater) {
      if (o.sentUpTo > 0) {
        o.queue.erase(0, o.sentUpTo);
        o.sentUpTo = 0;
      }
      if (!o.source->Fill(o.queue)) {
        o.source.reset();
        o.queue += o.after;
        o.after.clear();
      }
      continue;
    }
    if (o.sentUpTo >= o.queue.size()) break;
    const int want = (int)std::min<std::size_t>(o.queue.size() - o.sentUpTo, 1 << 20);
    const int r = skeletonIo.send(c.s, o.queue.data() + o.sentUpTo, want, 0);
    if (r > 0) {
      o.sentUpTo += (std::size_t)r;
      o.lastActive = NowMs();
      continue;
    }
    const int err = WSAGetLastError();
    if (r < 0 && err == WSAEWOULDBLOCK) {
      // The rest goes when the socket can take more.
      if (!o.writeSelected) {
        o.writeSelected = true;
        WSAAsyncSelect(c.s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(c.s) | FD_WRITE);
      }
      return true;
    }
    ReportSendFailure(o.queue.data() + o.sentUpTo, want, err);
    o.queue.clear();
    o.sentUpTo = 0;
    o.source.reset();
    o.after.clear();
    return false;
  }
  if (o.writeSelected) {
    o.writeSelected = false;
    WSAAsyncSelect(c.s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(c.s));
  }
  return true;
}

// After slot k's output went out: lines that waited meanwhile are handed
// over, and reading goes on.
void ResumeInput(int k) {
  connect_head& c = *heads[k];
  const unsigned gen = slotGeneration[k];
  if (c.s == INVALID_SOCKET || Busy(k) || lineInProgress[k] == gen) return;
  lineInProgress[k] = gen;
  HandOverLines(k, gen);
  if (slotGeneration[k] != gen) return;
  lineInProgress[k] = 0;
  if (c.s != INVALID_SOCKET && !Busy(k)) {
    readDeferred[k] = false;
    WSAReenableEvent(c.s, FD_READ | FD_OOB);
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
  for (int k = 0; k < MAX_CONNECTS; k++)
    if (heads[k]) heads[k]->s = INVALID_SOCKET;
  SetTimer(hWnd, SLOT_TIMER, SLOT_TIMER_MS);
  PostMessage(hWnd, WM_COMMAND, CMD_START_LISTEN, 0);
  return 1;
}

bool ServerSettingsUsable(HWND hWnd, const char* section, const char* program) {
  const std::vector<SettingProblem> problems = CheckServerSettings(section);
  if (problems.empty()) return true;
  std::string name(program);
  for (char& ch : name) ch = (char)std::tolower((unsigned char)ch);
  std::string all;
  for (const SettingProblem& p : problems) {
    const std::string text = FormatProblem(p);
    std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
    DoWindowPrintf(hWnd, "[E] %s", text.c_str());
    all += text + "\n";
  }
  std::fflush(stderr);
  DoWindowPrintf(hWnd, "[E] %s cannot start with these settings", program);
  // On a terminal the screen is the program's and standard error goes
  // nowhere: the person there reads the problems in a box.
  if (!IsHeadless()) {
    all += "\n";
    all += program;
    all += " cannot start with these settings.";
    MessageBox(hWnd, all.c_str(), program, MB_OK | MB_ICONSTOP);
  }
  return false;
}

namespace {
Text<16> szServerSection;  // the server's section of the configuration file
}  // namespace

void StartServing(HWND hWnd, const ServerDefinition* d, const char* section, const char* program,
                  const char* version) {
  szServerSection = section;
  ReadListenSettings(section);
  nExitCodeIfNoListener = 1;
  SubClassWindow(hWnd, d);
  ReadTlsSettings(hWnd);
  LogServerStarted(program, version);
  SetMainWindow(hWnd, CMD_STATUS);
  SetReloadCommand(CMD_RELOAD);
  ShowWindow(hWnd, SW_SHOWNORMAL);
}

void ReloadSettings() {
  const HWND hWnd = hWndServer;
  DoAddWindowLine(hWnd, "[I] reading the settings again");
  const std::vector<SettingProblem> problems = CheckServerSettings(szServerSection);
  Text<160> cert, key;
  IniGetText("_TLS", "CERTFILE", "", cert);
  IniGetText("_TLS", "KEYFILE", "", key);
  if (key.empty()) key = cert;
  std::string why;
  const bool tlsUsable =
      cert.empty() || tls::CheckServerCredentials(NativePath(cert).c_str(), NativePath(key).c_str(), &why);
  if (!problems.empty() || (!tlsUsable && bTlsOffered)) {
    for (const SettingProblem& p : problems) DoWindowPrintf(hWnd, "[E] %s", FormatProblem(p).c_str());
    if (!tlsUsable)
      DoWindowPrintf(hWnd, "[E] TLS certificate %s cannot be used: %s", cert.c_str(), why.c_str());
    DoAddWindowLine(hWnd, "[E] settings not changed: the ones in use stay");
    return;
  }
  // Where the server listens is fixed while it runs.
  Text<64> addr;
  Text<16> port;
  IniGetText(szServerSection, "BINDADDR", "", addr);
  IniGetText(szServerSection, "PORT", "", port);
  if (std::strcmp(addr, szBindAddr) != 0 || std::strcmp(port, szBindPort) != 0)
    DoWindowPrintf(hWnd, "[I] BINDADDR \"%s\" PORT \"%s\" take effect when the server is restarted",
                   addr.c_str(), port.c_str());
  char dir[79];
  IniGetText("_GLOBAL", "MAILDIR", "C:\\MAIL", dir, (int)sizeof dir);
  if (std::strcmp(dir, szMailDir) != 0)
    DoWindowPrintf(hWnd, "[I] MAILDIR \"%s\" takes effect when the server is restarted", dir);
  ReadTlsSettings(hWnd);
  if (nTlsPort != 0 && bTlsOffered && listen_skt != INVALID_SOCKET) StartTlsListening();
  if (def && def->onReload) def->onReload();
  DoAddWindowLine(hWnd, "[I] settings read again");
}

void SetSlotCount(long n) {
  nSlots = (int)(n < 1 ? 1 : n > MAX_CONNECTS ? MAX_CONNECTS : n);
}

void ReadSlotSettings(const char* section) {
  SetSlotCount((long)IniGetInt(section, "SLOTS", DEFAULT_SLOTS));
  const long perHost = (long)IniGetInt(section, "PERHOST", DEFAULT_PER_HOST);
  nPerHost = (int)(perHost < 0 ? 0 : perHost > MAX_CONNECTS ? MAX_CONNECTS : perHost);
  nGreetSeconds = IniGetInt(section, "GREETTIMEOUT", DEFAULT_GREET_SECONDS);
}

void GreetingAnswered(int k) {
  greetingAnswered[k] = true;
}

unsigned SlotIdleLimit(int k) {
  const unsigned limit = def && def->idleLimit ? def->idleLimit(k) : nIdleSeconds;
  if (greetingAnswered[k] || nGreetSeconds == 0) return limit;
  return limit == 0 ? nGreetSeconds : std::min(limit, nGreetSeconds);
}

int ConnectionsFromSameAddress(int k) {
  const connect_head& me = *heads[k];
  int n = 0;
  for (int i = 0; i < MAX_CONNECTS; i++) {
    if (i == k || heads[i] == nullptr || heads[i]->s == INVALID_SOCKET) continue;
    const connect_head& c = *heads[i];
    if (c.sa.sin_family != me.sa.sin_family) continue;
    const bool same = me.sa.sin_family == AF_INET6 ? std::strcmp(c.szAddr6, me.szAddr6) == 0
                                                   : c.sa.sin_addr.s_addr == me.sa.sin_addr.s_addr;
    if (same) n++;
  }
  return n;
}

int FindConnect(SOCKET s) {
  // Only the slots in use are free for a new connection.
  const int last = s == INVALID_SOCKET ? nSlots : MAX_CONNECTS;
  for (int k = 0; k < last; k++)
    if (heads[k] && heads[k]->s == s) return k;
  return -1;
}

int LineLength(int k) {
  return lineLength[k];
}

LineEnd LineEnding(int k) {
  return lineEnding[k];
}

bool LineContinuesPrevious(int k) {
  return continuing[k];
}

namespace {
// A listening socket that could not be opened: a headless server has
// nothing to do and ends, so that whoever started it sees the failure.
void ListenFailed() {
  if (nExitCodeIfNoListener == 0 || !IsHeadless()) return;
  DoWindowPrintf(hWndServer, "[E] cannot listen on port %u, ending", (unsigned)def->port);
  PostQuitMessage(nExitCodeIfNoListener);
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
  // Replies and messages go out as soon as they are queued: with Nagle's
  // algorithm the short last piece of a message would wait for the
  // client's delayed acknowledgement (40 ms per message).
  const int one = 1;
  winsock::setsockopt(n, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), (int)sizeof one);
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

namespace {
void FillSlot(int k, SOCKET s);
}  // namespace

void TakeTlsSlot(int k, SOCKET s) {
  connect_head& c = *heads[k];
  FillSlot(k, s);
  greetAfterHandshake[k] = true;
  if (!tls::StartServer(s)) {
    DoWindowPrintf(hWndServer, "[E] TLS with %s failed: no session", ClientAddressText(c));
    CloseConnection(k);
    return;
  }
  WSAAsyncSelect(s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(s));
}

// One step of the handshake of a connection to the TLS port; when it is
// done the protocol greets.
void DriveHandshake(int k) {
  connect_head& c = *heads[k];
  const int r = tls::Handshake(c.s);
  if (r == 0) return;
  if (r < 0) {
    LogTlsFailure(c);
    CloseConnection(k);
    return;
  }
  greetAfterHandshake[k] = false;
  LogTlsEstablished(k, c);
  const unsigned gen = slotGeneration[k];
  if (def->onAccept) def->onAccept(k);
  if (slotGeneration[k] == gen) PostPendingRead(c.s);
}

bool StartTlsOnSlot(int k) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return false;
  // What was queued in the clear (the reply that starts TLS) must be out
  // before the session takes over the socket.
  slot_output& o = output[k];
  for (int i = 0; i < 50 && o.sentUpTo < o.queue.size(); i++) {
    if (!Pump(k)) return false;
    if (o.sentUpTo < o.queue.size()) WaitWritable(c.s, 100);
  }
  if (o.sentUpTo < o.queue.size() || o.source || !tls::StartServer(c.s)) return false;
  dropRest[k] = true;
  WSAAsyncSelect(c.s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(c.s));
  return true;
}

bool ConnectionUsesTls(SOCKET s) {
  return s != INVALID_SOCKET && tls::Active(s);
}

bool PlainLoginAllowed(const connect_head& c) {
  return bPlainLogin || ConnectionUsesTls(c.s) || ClientIsLoopback(c);
}

bool ClientIsLoopback(const connect_head& c) {
  if (c.sa.sin_family == AF_INET6) return std::strcmp(c.szAddr6, "::1") == 0;
  return (ntohl(c.sa.sin_addr.s_addr) >> 24) == 127;
}

void ReadTlsSettings(HWND hWnd) {
  Text<160> cert, key;
  IniGetText("_TLS", "CERTFILE", "", cert);
  IniGetText("_TLS", "KEYFILE", "", key);
  bTlsConfigured = false;
  bTlsOffered = false;
  bPlainLogin = true;
  tls::DropServerCredentials();
  if (cert.empty() && key.empty()) return;
  bTlsConfigured = true;
  bPlainLogin = IniGetInt("_TLS", "PLAINLOGIN", 0) != 0;
  // The key may sit in the certificate's file.
  if (key.empty()) key = cert;
  std::string why;
  if (cert.empty() || !tls::LoadServerCredentials(NativePath(cert).c_str(), NativePath(key).c_str(), &why)) {
    DoWindowPrintf(hWnd, "[E] TLS not offered: %s", cert.empty() ? "no CERTFILE" : why.c_str());
    if (!bPlainLogin) {
      // Said without a bracket, so that the system log has it too.
      const char* rule = "TLS is configured but not usable: plain logins only from this machine";
      DoAddWindowLine(hWnd, rule);
      std::fprintf(stderr, "%s\n", rule);
    }
    return;
  }
  bTlsOffered = true;
  DoWindowPrintf(hWnd, "[I] TLS offered with certificate %s", cert.c_str());
}

namespace {
// Puts socket `s` into slot k with every per-slot state fresh.
void FillSlot(int k, SOCKET s) {
  connect_head& c = *heads[k];
  c.s = s;
  c.flags = 0;
  c.inptr = 0;
  slotGeneration[k]++;
  lineInProgress[k] = 0;
  readDeferred[k] = false;
  pieceOpen[k] = continuing[k] = false;
  dropRest[k] = greetAfterHandshake[k] = tlsLogged[k] = false;
  held[k] = closeAfterRelease[k] = false;
  greetingAnswered[k] = false;
  ResetOutput(k);
  nConnects++;
}
}  // namespace

void TakeSlot(int k, SOCKET s) {
  FillSlot(k, s);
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
  if (room <= 0 || pieceBusy || Busy(k)) {
    // Full, or the end of the line being handled, while a line of this
    // slot is being handled: the receive waits until the handler is done.
    // While the slot's output waits, nothing more is read from it.
    readDeferred[k] = true;
  } else {
    n = skeletonIo.recv(c.s, inbuf[k] + c.inptr, room, 0);
    if (n < 0) {
      const int err = WSAGetLastError();
      // Nothing to read after all (the event was stale, or a TLS handshake
      // waits for the peer): not an error.
      if (err == WSAEWOULDBLOCK) return -1;
      // A TLS session that failed cannot carry the conversation on.
      if (tls::Active(c.s) && !tls::Failure(c.s).empty()) {
        LogTlsFailure(c);
        CloseConnection(k);
        return -1;
      }
      ReportWindowWSError(hWndServer, "recv", err);
      return -1;
    }
    c.inptr = (short)(c.inptr + n);
    if (n > 0 && !tlsLogged[k] && tls::Established(c.s)) LogTlsEstablished(k, c);
    if (n > 0) output[k].lastActive = NowMs();
  }
  const unsigned gen = slotGeneration[k];
  if (lineInProgress[k] == gen) return n;  // the running hand-over takes the new bytes
  lineInProgress[k] = gen;
  HandOverLines(k, gen);
  if (slotGeneration[k] != gen) return n;  // closed or reused meanwhile
  lineInProgress[k] = 0;
  if (readDeferred[k] && c.s != INVALID_SOCKET && !Busy(k)) {
    readDeferred[k] = false;
    WSAReenableEvent(c.s, FD_READ);
  }
  PostPendingRead(c.s);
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
  if (greetAfterHandshake[k]) {
    // A connection to the TLS port before its handshake is done.
    if (event == FD_CLOSE) {
      DoWindowPrintf(hWndServer, "[E] TLS with %s failed: closed during the handshake",
                     ClientAddressText(*heads[k]));
      CloseConnection(k);
    } else if (event == FD_READ || event == FD_OOB || event == FD_WRITE) {
      DriveHandshake(k);
    }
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
      if (!output[k].writeSelected) {
        // A TLS handshake that had to wait for room to send goes on.
        if (tls::Active(s))
          AssembleLines(k);
        else
          LogIf(def->szWrite, s, (unsigned)k);
        break;
      }
      Pump(k);
      ResumeInput(k);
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
      // Held lines are still answered: the close waits for their release.
      if (slotGeneration[k] == gen && held[k])
        closeAfterRelease[k] = true;
      else if (slotGeneration[k] == gen)
        CloseConnection(k);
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
  if (collectReplies[k]) {
    collectReplies[k] = false;  // the last replies go before the socket
    Pump(k);
  }
  // A connection that was never greeted has no session to clean up.
  if (def->onClose && !greetAfterHandshake[k]) def->onClose(k);
  if (c.s == INVALID_SOCKET) return;  // the hook closed it already
  const SOCKET s = c.s;
  c.s = INVALID_SOCKET;
  c.inptr = 0;
  slotGeneration[k]++;
  lineInProgress[k] = 0;
  readDeferred[k] = false;
  pieceOpen[k] = continuing[k] = false;
  dropRest[k] = greetAfterHandshake[k] = tlsLogged[k] = false;
  held[k] = closeAfterRelease[k] = false;
  output[k].writeSelected = false;  // the socket goes; nothing to deselect
  ResetOutput(k);
  skeletonIo.closesocket(s);
  if (nConnects > 0) nConnects--;
  // The window shows whether connections are open: it paints again.
  if (hWndServer) InvalidateRect(hWndServer);
  // A connection that waited in the listen queue while all slots were in
  // use is accepted now.
  if (listen_skt != INVALID_SOCKET) WSAReenableEvent(listen_skt, FD_ACCEPT);
  if (tls_listen_skt != INVALID_SOCKET) WSAReenableEvent(tls_listen_skt, FD_ACCEPT);
  if (second_listen_skt != INVALID_SOCKET) WSAReenableEvent(second_listen_skt, FD_ACCEPT);
}

int ServerSendStr(SOCKET s, const char* buf, int len) {
  if (s != INVALID_SOCKET) {
    const int k = FindConnect(s);
    if (k >= 0) return QueueOutput(k, buf, len);
  }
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
      WaitWritable(s, 1000);
      continue;
    }
    ReportSendFailure(buf + sent, len - sent, err);
    return r;
  }
  return sent;
}

int QueueOutput(int k, const char* buf, int len) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return -1;
  slot_output& o = output[k];
  // Behind a source, bytes wait for it to finish.
  if (len > 0) (o.source ? o.after : o.queue).append(buf, (std::size_t)len);
  if (collectReplies[k] && !o.source) return len;
  return Pump(k) ? len : -1;
}

void QueueSource(int k, std::unique_ptr<OutputSource> src) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET || !src) return;
  slot_output& o = output[k];
  if (o.source) {
    // One source at a time: what the first still makes comes first.
    std::string rest;
    while (o.source->Fill(rest)) {
    }
    o.queue += rest;
    o.queue += o.after;
    o.after.clear();
  }
  o.source = std::move(src);
  Pump(k);
}

bool OutputPending(int k) {
  return Busy(k);
}

std::size_t QueuedBytes(int k) {
  return output[k].queue.size() - output[k].sentUpTo;
}

void HoldLines(int k) {
  held[k] = true;
}

bool LinesHeld(int k) {
  return held[k];
}

void ReleaseLines(int k) {
  if (!held[k]) return;
  held[k] = false;
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return;
  const unsigned gen = slotGeneration[k];
  // Inside a hand-over of this slot (the work finished at once), that
  // hand-over goes on by itself.
  if (lineInProgress[k] == gen) return;
  if (Pump(k)) ResumeInput(k);
  if (slotGeneration[k] != gen || !closeAfterRelease[k] || held[k]) return;
  closeAfterRelease[k] = false;
  while (slotGeneration[k] == gen && !held[k] && lineInProgress[k] != gen && AssembleLines(k) > 0) {
  }
  if (slotGeneration[k] == gen && held[k])
    closeAfterRelease[k] = true;
  else if (slotGeneration[k] == gen)
    CloseConnection(k);
}

void HoldSlot(int k, unsigned ms) {
  if (heads[k] == nullptr || heads[k]->s == INVALID_SOCKET) return;
  output[k].holdUntil = NowMs() + (long long)ms;
}

void CheckSlots() {
  const long long now = NowMs();
  for (int k = 0; k < MAX_CONNECTS; k++) {
    if (heads[k] == nullptr || heads[k]->s == INVALID_SOCKET) continue;
    slot_output& o = output[k];
    if (o.holdUntil != 0) {
      if (now < o.holdUntil) continue;
      o.holdUntil = 0;
      o.lastActive = now;
      if (Pump(k)) ResumeInput(k);
      continue;
    }
    // A slot whose line is being handled is the server's own work, not
    // the client's silence.
    if (lineInProgress[k] == slotGeneration[k]) continue;
    const unsigned limit = SlotIdleLimit(k);
    if (limit == 0 || now - o.lastActive < (long long)limit * 1000) continue;
    // The farewell goes out only if the socket takes it now; a client that
    // stopped reading does not get to hold the slot any longer.
    o.queue.clear();
    o.sentUpTo = 0;
    o.source.reset();
    o.after.clear();
    // A connection still in its TLS handshake was never greeted: it goes
    // without a word.
    if (def->onTimeout && !greetAfterHandshake[k]) def->onTimeout(k);
    if (heads[k]->s != INVALID_SOCKET) CloseConnection(k);
  }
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
    case WM_TIMER:
      if (wParam == SLOT_TIMER) {
        CheckSlots();
        return 0;
      }
      break;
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
        case CMD_RELOAD:
          ReloadSettings();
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
