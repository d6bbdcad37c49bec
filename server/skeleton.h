// The socket skeleton shared by the SMTP listener and the POP3 server: one
// listening TCP socket, a table of connection slots (100 unless the SLOTS
// setting says otherwise, at most PERHOST of them for one client address),
// readiness events delivered to the main window, per-slot assembly of input
// into lines, a per-slot output queue, idle timeouts (a shorter one until
// the client has answered the greeting), and the reply senders. Everything that differs between the two
// servers is data in a ServerDefinition; the protocol plugs in through its
// hooks.
//
// How a server uses it:
//   1. Declare its slot record, beginning with the common fields:
//        struct connect_info : connect_head { ...protocol fields... };
//        connect_info CONNECTS[MAX_CONNECTS];
//   2. Fill a ServerDefinition (port, log texts, send rule, hooks) and keep
//      it for the life of the program.
//   3. Startup() before the main window exists; once it exists and the
//      server's own settings are read: AttachConnectionTable(CONNECTS),
//      then StartServing(hWnd, &definition, section, ...). Its
//      SubClassWindow looks up the local host name, frees all slots and
//      posts command 7001 (start listening).
//   4. The hooks:
//        onAccept(k)     the slot is filled (s, sa; flags and inptr 0):
//                        set up the session and greet. May close the slot
//                        with CloseConnection(k).
//        onLine(k, line) one line of slot k without its line end, in place
//                        at the start of the slot's input buffer (writable,
//                        at most 510 characters). Lines of a slot arrive one
//                        at a time and in order, also when the handler
//                        re-enters the event loop; none after the slot is
//                        closed. LineContinuesPrevious(k) tells whether this
//                        piece continues a line longer than the buffer.
//        onClose(k)      the close path, before the socket is closed.
//        onStatus(hWnd)  command 7003.
//        idleLimit(k)    seconds slot k may stay silent (0: no limit).
//                        Until the protocol calls GreetingAnswered(k), the
//                        slot has nGreetSeconds at most.
//        onTimeout(k)    the slot is about to be closed for idleness: the
//                        protocol's farewell reply and log line.
//   5. Replies: smtpSendPacket (reply code) or popSendPacket (reply kind
//      4444 "+OK ", 5555 "-ERR "); both use the definition's send rule.
//      Everything sent on a slot's socket goes through the slot's output
//      queue (QueueOutput, QueueSource): it never blocks the server. While
//      a slot's output waits, its input is neither read nor handed over, so
//      a client that does not read holds only its own slot.
//   6. Finishup() after the message loop has ended.
// Events: WM_USER+1 listening socket, WM_USER+2 connection, WM_USER+3 line
// (wParam slot, lParam the line). Commands 7001 listen, 7002 stop, 7003
// status. Every other message goes on to the main window procedure.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "platform/text.h"
#include "platform/winsock.h"

namespace server {

// Slot tables are this large; nSlots of them are used (SLOTS, 100 by
// default, as many processes as a larger mail server runs by default).
constexpr int MAX_CONNECTS = 128;
constexpr int DEFAULT_SLOTS = 100;
// Connections of one client address served at once (PERHOST), so that one
// address cannot take every slot.
constexpr int DEFAULT_PER_HOST = 10;
// Seconds a connection may stay silent before it has answered the greeting
// (GREETTIMEOUT).
constexpr unsigned DEFAULT_GREET_SECONDS = 30;
constexpr int INBUF_SIZE = 512;
constexpr int INBUF_READ_LIMIT = 510;  // bytes the input buffer takes at most
constexpr int LONG_LINE_LIMIT = 504;   // more waiting without a line end: handed over as a line
constexpr unsigned SLOT_TIMER = 7010;  // timer of the idle and hold checks
constexpr unsigned SLOT_TIMER_MS = 250;

constexpr UINT WM_LISTEN_EVENT = WM_USER + 1;
constexpr UINT WM_CONNECT_EVENT = WM_USER + 2;
constexpr UINT WM_LINE_EVENT = WM_USER + 3;

constexpr unsigned CMD_START_LISTEN = 7001;
constexpr unsigned CMD_STOP_LISTEN = 7002;
constexpr unsigned CMD_STATUS = 7003;
constexpr unsigned CMD_RELOAD = 7004;  // SIGHUP when headless

// The listening socket that accepted a connection: the server's port, its
// port whose connections begin with TLS, or its second plain port.
enum class ListenerKind : unsigned char { Main, TlsPort, SecondPort };

// The fields every slot record of either server begins with.
struct connect_head {
  SOCKET s = INVALID_SOCKET;  // INVALID_SOCKET marks a free slot
  SOCKADDR_IN sa{};           // client address, filled by accept
  short flags = 0;            // protocol state; 0 after accept
  short inptr = 0;            // bytes waiting in the slot's input buffer
  // A client that came over IPv6 (not an IPv4 address mapped into IPv6):
  // sa holds family AF_INET6, the port and the IPv4 address 255.255.255.255,
  // and this its address as text.
  char szAddr6[46] = "";
  ListenerKind via = ListenerKind::Main;  // set at accept
};

// The client's address as text: dotted IPv4, or the IPv6 address.
const char* ClientAddressText(const connect_head& c);

// How a server's sendstr treats a send that cannot go on at once.
enum class SendRule {
  // Every failure is reported as "send" with its error and ends the call.
  // A full send buffer (would-block) is first waited out, up to
  // nSendWaitSeconds, without dispatching events, so no reply is lost and
  // no other reply can interleave.
  ReportFailure,
  // A would-block send yields and tries again (up to nSendWaitSeconds);
  // other failures are reported as "[E] didn't send \"%s\"" with the text
  // not yet sent.
  RetryWouldBlock,
};

// Written with designated initializers; a member left out is nullptr or
// false (no log text, no hook).
struct ServerDefinition {
  unsigned short port = 0;
  // Log texts; nullptr where the server logs nothing.
  const char* szAlreadyListening = nullptr;  // 7001 while listening
  const char* szStarting = nullptr;          // "(socket, address, port)" before bind
  const char* szNowAsync = nullptr;          // "(socket)" after the accept events are asked for
  const char* szStarted = nullptr;           // "(socket, address, port)" when listening
  const char* szStopped = nullptr;           // "(socket)" after command 7002 closed the socket
  const char* szErrorFrom = nullptr;         // "(socket)" of a connection error event
  const char* szAsyncErr = nullptr;          // label of that error
  const char* szNotInTable = nullptr;        // "(event, socket)" of an event for an unknown socket
  const char* szOob = nullptr;               // "(socket, slot)" before the read of out-of-band data
  const char* szWrite = nullptr;             // "(socket, slot)"
  const char* szAccept = nullptr;            // "(socket, slot)" of an accept event on a connection
  const char* szUnknown = nullptr;           // "(socket, slot, event)"
  // The reply line (without its line end) a client gets when its address
  // has PERHOST connections already; it is closed then.
  const char* szTooManyFromHost = nullptr;
  // Local host name failures: message box text and caption; whether an
  // unresolvable name gets the box too.
  const char* szHostBoxText = nullptr;
  const char* szHostBoxCaption = nullptr;
  bool bHostBoxWhenUnresolved = false;
  bool bClearSlotAtAccept = false;     // the whole record is zeroed before accept
  bool bCloseConnectsOnClose = false;  // the close request ends every connection
  bool bLogReplies = false;            // replies are logged as "[%u]>\"%s\""
  SendRule sendRule = SendRule::ReportFailure;
  void (*onAccept)(int slot) = nullptr;
  void (*onLine)(int slot, char* line) = nullptr;
  void (*onClose)(int slot) = nullptr;
  void (*onStatus)(HWND hWnd) = nullptr;
  unsigned (*idleLimit)(int slot) = nullptr;  // nullptr: nIdleSeconds for every slot
  void (*onTimeout)(int slot) = nullptr;
  void (*onListening)() = nullptr;  // the port is open: this is the server that runs
  void (*onReload)() = nullptr;     // the settings are read again: the protocol's own
};

// Skeleton state, one set per program.
extern SOCKET listen_skt;       // INVALID_SOCKET when not listening
extern HWND hWndServer;         // the main window; log lines go there
extern WindowProc lpfnOldProc;  // the main window procedure
extern char inbuf[MAX_CONNECTS][INBUF_SIZE];
extern Text<128> szLocalHost;
extern int bCmdInProgress;  // a reply is being formatted and sent
extern short nConnects;     // open connections
extern WSADATA WSAData;
extern unsigned nSendWaitSeconds;  // limit of a would-block wait of a socket outside the table (default 60)
extern int nSlots;                 // slots in use, 1 to MAX_CONNECTS (default 100)
extern int nPerHost;               // connections of one client address at once; 0: no limit (default 10)
extern unsigned nIdleSeconds;      // idle limit when the definition has no idleLimit; 0: none
extern unsigned nGreetSeconds;     // idle limit until the greeting is answered; 0: none (default 30)
// A headless program whose listening socket cannot be opened ends with
// this exit code (a service manager sees the failure); 0 keeps it running.
extern int nExitCodeIfNoListener;

// The number of slots, held within 1 and MAX_CONNECTS.
void SetSlotCount(long n);
// SLOTS, PERHOST and GREETTIMEOUT of the server's section of the
// configuration file.
void ReadSlotSettings(const char* section);
// Slot k's client has answered the greeting (HELO or EHLO; USER): from now
// on the protocol's own idle limit counts.
void GreetingAnswered(int k);
// The seconds slot k may stay silent now (0: no limit).
unsigned SlotIdleLimit(int k);
// Open connections from the address of slot k's record, slot k left out.
int ConnectionsFromSameAddress(int k);

// The table of slot records; each must begin with connect_head.
void AttachConnectionHeads(connect_head* heads[MAX_CONNECTS]);
template <typename Record>
void AttachConnectionTable(Record (&table)[MAX_CONNECTS]) {
  static_assert(std::is_base_of_v<connect_head, Record>, "slot records begin with connect_head");
  connect_head* heads[MAX_CONNECTS];
  for (int k = 0; k < MAX_CONNECTS; k++) heads[k] = &table[k];
  AttachConnectionHeads(heads);
}
connect_head& ConnectSlot(int k);
const ServerDefinition* ServerDef();
// Installs `def` without a window (tests of the protocol logic).
void SetServerDefinition(const ServerDefinition* def);

// Where the server listens: BINDADDR and PORT of its section of the
// configuration file (the listener "_SMTP", the POP3 server "_POP3"), read
// at start. An empty BINDADDR is every IPv4 address; an IPv6 address (such
// as "::", every address of both families) makes an IPv6 socket. An empty
// PORT is the definition's port.
extern Text<64> szBindAddr;
extern Text<16> szBindPort;
void ReadListenSettings(const char* section);
// The socket address for `addr` and `port` (texts as in the settings);
// false when the address is no numeric IPv4 or IPv6 address or the port no
// number from 1 to 65535.
bool MakeListenAddress(const char* addr, const char* port, unsigned short defPort, sockaddr_storage* out,
                       int* len);

// The log lines that say the server has started (once it is set up) and
// stopped (after its message loop), with the program's version and the
// suite's: "WS_OXN 94.02.07 (WS_ORVEX 1.0.0) started, process 123" and
// "... stopped, exit status 0".
void LogServerStarted(const char* program, const char* version);
void LogServerStopped(const char* program, const char* version, int code);

int Startup();
// Before StartServing, once the main window exists (the mail directory is
// set up): the settings a server cannot serve without (CheckServerSettings
// of `section`). Each problem is one line "program: FILE:LINE: [SECTION]
// KEY: what" on standard error and in the log; false when there was one,
// and the server then ends with status 1.
bool ServerSettingsUsable(HWND hWnd, const char* section, const char* program);
int GetLocalInfo(HWND hWnd, Text<128>& host);
int SubClassWindow(HWND hWnd, const ServerDefinition* def);
// The start both servers share, once the main window exists and the
// program's own settings are read: the listen settings of `section`, the
// skeleton on the window (listening begins in the event loop), the TLS
// settings, the "started" line; then the window is shown, with Status as
// its SIGUSR1 command. Headless, a server that cannot listen has nothing to
// do: it ends with status 1 for whoever started it.
void StartServing(HWND hWnd, const ServerDefinition* def, const char* section, const char* program,
                  const char* version);
// Command 7004 (SIGHUP): the settings are read again. When they pass the
// start's checks (and a configured certificate loads), the TLS settings,
// the protocol's own (onReload: limits, timeouts) take effect for what
// comes next, and a changed BINDADDR or PORT is logged as waiting for a
// restart; otherwise each problem is logged and the settings in use stay.
// Open connections go on.
void ReloadSettings();
// Slot of socket `s`, -1 when none; with INVALID_SOCKET the first free slot.
int FindConnect(SOCKET s);
// The close path of slot k: the protocol's clean-up, then the socket is
// closed and the slot freed; a connection waiting in the listen queue is
// then picked up.
void CloseConnection(int k);
// True while the line being handled continues a piece of input that had no
// line end (a line longer than the input buffer).
bool LineContinuesPrevious(int k);
// The length of the line being handled (it may hold NUL bytes), and how it
// ended: LINE_OPEN for a piece without a line end (a line longer than the
// buffer goes on in the next piece), LINE_LF for a bare line feed,
// LINE_CRLF for CR LF.
enum LineEnd { LINE_OPEN, LINE_LF, LINE_CRLF };
int LineLength(int k);
LineEnd LineEnding(int k);

// ---- TLS --------------------------------------------------------------
// The settings _TLS CERTFILE and KEYFILE (PEM; the key may be in the
// certificate's file) and PLAINLOGIN, read at start by ReadTlsSettings.
// TLS is configured when either file is named (bTlsConfigured), and
// offered only when both load (bTlsOffered). bPlainLogin tells whether
// passwords may be given without TLS from anywhere: PLAINLOGIN (default 0)
// whenever TLS is configured, also when its files cannot be used, so that a
// broken certificate never opens plain logins to the network; always
// without TLS settings.
extern bool bTlsConfigured;
extern bool bTlsOffered;
extern bool bPlainLogin;
void ReadTlsSettings(HWND hWnd);
// Whether the client of `c` may log on with a password in the clear: TLS
// is not configured, or PLAINLOGIN allows it, or the connection runs TLS,
// or the client is on this machine.
bool PlainLoginAllowed(const connect_head& c);
// A second port whose connections begin with TLS (POP3 995; 0: none). It
// listens beside the first when TLS is offered; its connections are greeted
// once their handshake is done.
extern unsigned short nTlsPort;
extern SOCKET tls_listen_skt;
void StartTlsListening();
// A second port whose connections begin in the clear, like the first (SMTP
// submission 587; 0: none). It listens beside the first on BINDADDR; a
// port that cannot be opened is logged and the server goes on without it.
extern unsigned short nSecondPort;
extern SOCKET second_listen_skt;
void StartSecondListening();
void TakeTlsSlot(int k, SOCKET s);
// The protocol has answered the command that starts TLS (STLS, STARTTLS):
// slot k's input after that command is dropped and the next bytes are the
// client's handshake. False when no session could be made.
bool StartTlsOnSlot(int k);
bool ConnectionUsesTls(SOCKET s);
// The client is on this machine (127.0.0.0/8 or ::1).
bool ClientIsLoopback(const connect_head& c);

// Sends `len` bytes on `s`. For a slot's socket they go into the slot's
// output queue and the call returns `len` (-1 when the connection failed);
// for any other socket the bytes are sent at once.
int ServerSendStr(SOCKET s, const char* buf, int len);

// A producer of output that is too large to queue at once (a message): the
// queue asks for more whenever it runs low.
class OutputSource {
 public:
  virtual ~OutputSource() = default;
  // Appends the next bytes to `out` (about 64 KiB); false once nothing is
  // left (what it appended last still goes out).
  virtual bool Fill(std::string& out) = 0;
};
// Queues bytes for slot k; what the socket takes now is sent at once, the
// rest as it becomes writable. Returns `len`, or -1 when the send failed.
int QueueOutput(int k, const char* buf, int len);
// Queues everything `src` produces, after what is queued already.
void QueueSource(int k, std::unique_ptr<OutputSource> src);
// True while slot k has output waiting (or is held).
bool OutputPending(int k);
// Bytes waiting in slot k's queue.
std::size_t QueuedBytes(int k);
// Holds slot k for `ms` milliseconds: its output waits, its input is not
// read. Other slots go on.
void HoldSlot(int k, unsigned ms);
// Holding a slot's lines for work that finishes later (a message being
// synced) and whose reply must come before the next line's: after
// HoldLines(k) no further line of slot k is handed over and nothing more is
// read from it, until ReleaseLines(k), which goes on with the lines
// waiting. A client that closed meanwhile is closed after those lines.
void HoldLines(int k);
void ReleaseLines(int k);
bool LinesHeld(int k);
// One round of the slot timer: ends held waits that are over and closes
// slots idle past their limit (called every SLOT_TIMER_MS).
void CheckSlots();
int smtpSendPacket(SOCKET sockfd, unsigned value, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
int popSendPacket(SOCKET sockfd, int kind, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
// A line of a multi-line SMTP reply that more lines follow: the code and a
// hyphen ("250-"), then the text; sent and logged like smtpSendPacket.
int smtpSendContinued(SOCKET sockfd, unsigned value, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
int Finishup();

// The socket procedure (SMTPPROC / POPPROC).
LRESULT SERVERPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Handlers of the events, callable directly by tests.
void StartListening();
void StopListening();
void HandleListenEvent(SOCKET s, LPARAM lParam);
void HandleConnectEvent(SOCKET s, LPARAM lParam);
// Puts accepted socket `s` (address already in the slot's sa) into free
// slot k and runs the accept hook.
void TakeSlot(int k, SOCKET s);
// Line assembly for slot k: one receive (of up to 16 KiB, kept ahead of
// the line buffer), or the bytes read ahead by an earlier one, then every
// complete line. Returns the number of bytes taken into the line buffer (0
// when the client has closed), -1 when the receive failed.
int AssembleLines(int k);

// Socket calls the skeleton makes; tests replace them.
struct SkeletonIo {
  int (*recv)(SOCKET s, char* buf, int len, int flags);
  int (*send)(SOCKET s, const char* buf, int len, int flags);
  int (*closesocket)(SOCKET s);
};
extern SkeletonIo skeletonIo;

}  // namespace server
