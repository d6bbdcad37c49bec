// The skeleton's set-up and its socket procedure: the state of a server
// (one set per program), the start (WinSock, the local host name, the
// subclassed main window, the settings checks), the reload of the settings
// at SIGHUP, and SERVERPROC, which hands each event to its concern:
// listen_socket.cpp (the listening sockets and accepts), slots.cpp (the
// connection slots, line assembly and the close path), output_queue.cpp
// (the per-slot output queue and the idle timeouts), tls_handover.cpp (TLS
// on a slot) and replies.cpp (the reply senders). Per-server differences
// come from the ServerDefinition the program installs.
#include "server/skeleton.h"

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/settings_check.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "server/slot_state.h"
#include "tls/tls.h"

namespace server {

// Window messages drive the server, and the globals here are the state its handlers share.
// StartServing reads the listen settings, puts SERVERPROC in front of the window's own procedure
// and posts the command that opens the listener. From then on socket events, timer ticks and
// commands arrive at SERVERPROC, which hands on what it does not finish to the former procedure.
// The connection heads must be attached and a definition installed before that, since handlers use
// both without further set-up.
SOCKET listen_skt = INVALID_SOCKET;
HWND hWndServer = 0;
WindowProc lpfnOldProc = nullptr;
char inbuf[MAX_CONNECTS][INBUF_SIZE];
Text<128> szLocalHost;
int bCmdInProgress = 0;
short nConnects = 0;
WSADATA WSAData;
// Bounds the retries of ServerSendStr on a full socket that belongs to no slot.
unsigned nSendWaitSeconds = 60;
int nSlots = DEFAULT_SLOTS;
// At 0 or below, HandleListenEvent applies no limit per address.
int nPerHost = DEFAULT_PER_HOST;
unsigned nIdleSeconds = 0;
unsigned nGreetSeconds = DEFAULT_GREET_SECONDS;
// With 0 a failed listen is only logged; otherwise a headless server ends with this status.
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

// Slot traffic goes through this table, so the same calling code serves plain and TLS sockets.
SkeletonIo skeletonIo = {tls::recv, tls::send, tls::closesocket};

const ServerDefinition* def = nullptr;
connect_head* heads[MAX_CONNECTS] = {};

// A definition may leave a log format null, which drops that line.
void LogIf(const char* fmt, unsigned a) {
  if (fmt) DoWindowPrintf(hWndServer, fmt, a);
}
void LogIf(const char* fmt, unsigned a, unsigned b) {
  if (fmt) DoWindowPrintf(hWndServer, fmt, a, b);
}

// Copies the pointers only: the heads stay the caller's and must outlive the server's use of them.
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

// Gives 1 on success and 0 on failure, the reverse of WSAStartup's own convention.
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

// Gives 1 on every path: without a host name the server goes on as "unknown". `def` must be set,
// as the boxes take their texts from it.
int GetLocalInfo(HWND hWnd, Text<128>& host) {
  // One byte more than gethostname may fill, and zeroed, so the name stays terminated.
  char name[65] = {};
  if (winsock::gethostname(name, 64) != 0) {
    ReportWindowWSError(hWnd, "gethostname", WSAGetLastError());
    host = "unknown";
    MessageBox(hWnd, def->szHostBoxText, def->szHostBoxCaption, MB_OK);
    return 1;
  }
  host = name;
  std::vector<in_addr> addrs;
  // The addresses are not used; the lookup only shows whether the name resolves, and the name is
  // kept either way.
  if (!winsock::gethostbyname(host, &addrs)) {
    ReportWindowWSError(hWnd, "gethostbyname", WSAGetLastError());
    if (def->bHostBoxWhenUnresolved) MessageBox(hWnd, def->szHostBoxText, def->szHostBoxCaption, MB_OK);
  }
  return 1;
}

// `def` and hWndServer are set before the procedure is swapped, because SERVERPROC and its
// handlers rely on them from the first message.
int SubClassWindow(HWND hWnd, const ServerDefinition* d) {
  def = d;
  hWndServer = hWnd;
  lpfnOldProc = SetWindowProc(hWnd, SERVERPROC);
  GetLocalInfo(hWnd, szLocalHost);
  // INVALID_SOCKET marks a slot as free; FindConnect is later asked for that value to find one.
  for (int k = 0; k < MAX_CONNECTS; k++)
    if (heads[k]) heads[k]->s = INVALID_SOCKET;
  SetTimer(hWnd, SLOT_TIMER, SLOT_TIMER_MS);
  // Posted, not called, so StartServing can read the TLS settings first: StartListening looks at
  // nTlsPort and bTlsOffered to decide on the TLS port.
  PostMessage(hWnd, WM_COMMAND, CMD_START_LISTEN, 0);
  return 1;
}

// Reports every problem, not just the first, so that one look at the output is enough to correct
// them all.
bool ServerSettingsUsable(HWND hWnd, const char* section, const char* program) {
  const std::vector<SettingProblem> problems = CheckServerSettings(section);
  if (problems.empty()) return true;
  std::string name(program);
  // The cast matters: tolower is undefined for a negative char.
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
// Kept from StartServing because the reload command carries no section name.
Text<16> szServerSection;  // the server's section of the configuration file
}  // namespace

void StartServing(HWND hWnd, const ServerDefinition* d, const char* section, const char* program,
                  const char* version) {
  szServerSection = section;
  ReadListenSettings(section);
  // Must be set before the posted listen command runs, or a headless server that cannot listen
  // would stay up doing nothing.
  nExitCodeIfNoListener = 1;
  SubClassWindow(hWnd, d);
  ReadTlsSettings(hWnd);
  LogServerStarted(program, version);
  SetMainWindow(hWnd, CMD_STATUS);
  SetReloadCommand(CMD_RELOAD);
  ShowWindow(hWnd, SW_SHOWNORMAL);
}

// Everything is checked before anything is applied, so a rejected reload leaves the running
// settings whole.
void ReloadSettings() {
  const HWND hWnd = hWndServer;
  DoAddWindowLine(hWnd, "[I] reading the settings again");
  const std::vector<SettingProblem> problems = CheckServerSettings(szServerSection);
  Text<160> cert, key;
  IniGetText("_TLS", "CERTFILE", "", cert);
  IniGetText("_TLS", "KEYFILE", "", key);
  // Without KEYFILE the private key is looked for in the certificate's file.
  if (key.empty()) key = cert;
  std::string why;
  // No certificate at all counts as usable; the credentials are then not examined.
  const bool tlsUsable =
      cert.empty() || tls::CheckServerCredentials(NativePath(cert).c_str(), NativePath(key).c_str(), &why);
  // A bad certificate stops the reload only while TLS is being offered. If it is not, the other
  // settings are still taken over.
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
  // The comparison is with the values read at the start, which stay as they are, so each later
  // reload repeats the notice while they differ.
  if (std::strcmp(addr, szBindAddr) != 0 || std::strcmp(port, szBindPort) != 0)
    DoWindowPrintf(hWnd, "[I] BINDADDR \"%s\" PORT \"%s\" take effect when the server is restarted",
                   addr.c_str(), port.c_str());
  char dir[79];
  IniGetText("_GLOBAL", "MAILDIR", "C:\\MAIL", dir, (int)sizeof dir);
  if (std::strcmp(dir, szMailDir) != 0)
    DoWindowPrintf(hWnd, "[I] MAILDIR \"%s\" takes effect when the server is restarted", dir);
  ReadTlsSettings(hWnd);
  // Opens the TLS port if the new settings brought one. A TLS listener already open is left alone,
  // and with the main listener closed none is opened.
  if (nTlsPort != 0 && bTlsOffered && listen_skt != INVALID_SOCKET) StartTlsListening();
  if (def && def->onReload) def->onReload();
  DoAddWindowLine(hWnd, "[I] settings read again");
}

int Finishup() {
  if (WSAIsBlocking()) WSACancelBlockingCall();
  return WSACleanup();
}

// Returning 0 ends a message here; a break passes it to the former procedure, as happens with
// other timers and unknown commands.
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
      // The listeners close before the slots: a freed slot asks for the accept event again, and an
      // open listener could fill it with a new client.
      CloseListenSocket();
      if (def->bCloseConnectsOnClose)
        for (int k = 0; k < MAX_CONNECTS; k++) CloseConnection(k);
      ReleaseWindowMem();
      // The former procedure still has to see WM_CLOSE.
      break;
    default:
      break;
  }
  return CallWindowProc(lpfnOldProc, hWnd, msg, wParam, lParam);
}

}  // namespace server
