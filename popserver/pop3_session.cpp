// The POP3 command interpreter. Each command is one row of a table with its
// handler; the commands that touch the mailbox are answered only in the
// transaction state. Replies are single lines of "+OK " or "-ERR " and a
// text; multi-line answers end with a line holding ".".
#include "popserver/pop3_session.h"

#include <strings.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "common/startup.h"
#include "formats/mailbox.h"
#include "logwindow/logwindow.h"

namespace pop3 {

const ServerDefinition popServer = {
    .port = 110,
    .szAlreadyListening = "Already have a socket listening to port 110",
    .szStarted = "POP3 listener (%u) %s port %u",
    .szErrorFrom = "[E] from socket %u",
    .szAsyncErr = "[E] async err",
    .szTooManyFromHost = "-ERR [IN-USE] too many connections",
    // No box for a name that does not resolve; replies are not logged.
    .szHostBoxText = "you may have problems since I couldn't determine your local hostname",
    .szHostBoxCaption = "WS_ORVEX",
    .bClearSlotAtAccept = true,
    .bCloseConnectsOnClose = true,  // each connection's mailbox is written back
    .sendRule = SendRule::RetryWouldBlock,
    .onAccept = PopAccept,
    .onLine = PopLine,
    .onClose = PopClose,
    .onStatus = PopStatus,
    .idleLimit = PopIdleLimit,
    .onTimeout = PopTimeout,
    .onReload = ReloadPopSettings,
};

// Every record (a slot's and its spare) may hold its working copy's lock,
// and one session a mailbox's lock besides.
static_assert(LOCK_TABLE - 1 >= 2 * MAX_CONNECTS + 1, "a lock for every POP3 session");

unsigned nPopIdleTimeout = 600;
unsigned nFailDelay = 2;

void ReadPopLimits() {
  nPopIdleTimeout = IniGetInt("_POP3", "IDLETIMEOUT", 600);
  nFailDelay = IniGetInt("_POP3", "FAILDELAY", 2);
  ReadSlotSettings("_POP3");
  nMaxListed = ListLimit(IniGetInt("_POP3", "MAXLIST", MAX_LISTED));
}

void ReloadPopSettings() {
  ReadPopLimits();
  const unsigned tlsPort = IniGetInt("_POP3", "TLSPORT", 995);
  if (tlsPort != nTlsPort)
    DoWindowPrintf(hWndServer, "[I] TLSPORT %u takes effect when the server is restarted", tlsPort);
}

namespace {

// A decimal number with optional leading blanks and sign, read up to the
// first character that is not a digit, held within the signed 16-bit range.
short ReadNumber(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > SHRT_MAX + 1L) value = SHRT_MAX + 1L;
  }
  if (negative) value = -value;
  if (value > SHRT_MAX) value = SHRT_MAX;
  return static_cast<short>(value);
}

// The word after `skip` words separated by runs of spaces.
const char* WordAfter(const char* text, int skip) {
  const char* p = text;
  while (*p == ' ') p++;
  for (int i = 0; i < skip; i++) {
    while (*p != '\0' && *p != ' ') p++;
    while (*p == ' ') p++;
  }
  return p;
}
}  // namespace

short secondval(const char* text) {
  return ReadNumber(WordAfter(text, 1));
}
short thirdval(const char* text) {
  return ReadNumber(WordAfter(text, 2));
}

int PopReply(const connect_info* rec, int kind, const char* fmt, ...) {
  if (rec->s == INVALID_SOCKET) return -1;
  Text<256> text;
  va_list ap;
  va_start(ap, fmt);
  const bool ok = text.vprintf(fmt, ap);
  va_end(ap);
  if (!ok) return -1;
  return popSendPacket(rec->s, kind, "%s", text.c_str());
}

void PopGreet(HWND, connect_info* rec) {
  PopReply(rec, POP_OK, "%s WS_ORVEX (%s) POP server ready for fun", szLocalHost.c_str(), POP_VERSION);
}

namespace {
// The argument of USER, PASS and RPOP: the received line from its sixth
// character on, without trailing blanks (a client that pads the line still
// names the same user and password).
std::string_view ArgumentOf(const char* line) {
  std::string_view arg = std::strlen(line) > 5 ? std::string_view(line + 5) : std::string_view();
  while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.remove_suffix(1);
  return arg;
}

// A user id names a file in the mail directory: it must stay one plain
// file name there.
bool IsPlainName(const char* name) {
  if (name[0] == '\0' || name[0] == '.') return false;
  for (const char* p = name; *p; p++) {
    if (*p == '\\' || *p == '/' || *p == ':' || static_cast<unsigned char>(*p) < ' ') return false;
  }
  return true;
}

// A message number from the client as an engine index; -1 when it names
// no message that is listed and not deleted.
int MessageIndex(const connect_info* rec, short n) {
  return n >= 1 && IsMsgNotDeleted(rec, n - 1) ? n - 1 : -1;
}

// A multi-line answer as one send: its reply line, its lines and the final ".".
void SendListing(const connect_info* rec, const std::string& text) {
  if (rec->s != INVALID_SOCKET) ServerSendStr(rec->s, text.data(), static_cast<int>(text.size()));
}

// With TLS configured and plain logins not allowed, USER and PASS are
// refused on a connection without TLS, except from this machine; also when
// the certificate could not be used and TLS is not offered.
bool PlainLoginRefused(const connect_info* rec) {
  return !PlainLoginAllowed(*rec);
}

using Handler = int (*)(HWND, connect_info*, const char* line, const char* cmd);

int DoQuit(HWND hWnd, connect_info* rec, const char*, const char*) {
  DoWindowPrintf(hWnd, "Logoff %s", rec->szUserId.c_str());
  if (rec->nState == POP_TRANSACTION) ParseMailbox(hWnd, rec);
  CloseMailbox(hWnd, rec);
  // The session still holding its copy means the write-back failed; the
  // client must not take its deletions as done.
  if (rec->nLock != 0)
    PopReply(rec, POP_ERR, "some deleted messages not removed");
  else
    PopReply(rec, POP_OK, "%s WS_ORVEX (%s) POP3 server signing off", szLocalHost.c_str(), POP_VERSION);
  return 1;
}

int DoHelp(HWND, connect_info* rec, const char*, const char*) {
  PopReply(rec, POP_ERR, "not implemented");
  return 0;
}

int DoUser(HWND hWnd, connect_info* rec, const char* line, const char*) {
  if (rec->nState == POP_TRANSACTION) {
    PopReply(rec, POP_ERR, "Not in authorization state");
    return 0;
  }
  if (PlainLoginRefused(rec)) {
    DoWindowPrintf(hWnd, "No login without TLS from %s", ClientAddressText(*rec));
    if (bTlsOffered)
      PopReply(rec, POP_ERR, "[AUTH] USER and PASS only after STLS");
    else
      PopReply(rec, POP_ERR, "[AUTH] USER and PASS only over TLS, which is not available now");
    return 0;
  }
  if (const int k = FindConnect(rec->s); k >= 0) GreetingAnswered(k);
  // A user id has at most 8 characters; the rest of a longer one is cut.
  rec->szUserId = ArgumentOf(line).substr(0, USERID_CHARS);
  if (IsPlainName(rec->szUserId) && CheckFor(rec->szUserId)) {
    MailboxPathOf(rec->szUserId, rec->szMailBox.data(), static_cast<int>(rec->szMailBox.capacity()));
    PopBoxPathOf(rec->szUserId, rec->szPopBox.data(), static_cast<int>(rec->szPopBox.capacity()));
    rec->nState = POP_USER_ACCEPTED;
    PopReply(rec, POP_OK, "%s is welcome here", rec->szUserId.c_str());
  } else {
    DoWindowPrintf(hWnd, "No mailbox for %s", rec->szUserId.c_str());
    rec->nState = POP_AUTHORIZATION;
    PopReply(rec, POP_ERR, "no mailbox for %s here", rec->szUserId.c_str());
  }
  return 0;
}

int DoPass(HWND hWnd, connect_info* rec, const char* line, const char*) {
  if (rec->nState != POP_USER_ACCEPTED) {
    PopReply(rec, POP_ERR, "Not in proper state");
    return 0;
  }
  // The whole password counts, however long; ws_passwd stores it whole.
  Text<INBUF_SIZE> password(ArgumentOf(line));
  const int match = Verify(rec->szUserId, password);
  // The given password is of no further use; it is not kept in memory.
  explicit_bzero(password.data(), password.capacity());
  if (!match) {
    DoWindowPrintf(hWnd, "Failed password for %s from %s", rec->szUserId.c_str(), ClientAddressText(*rec));
    rec->nState = POP_AUTHORIZATION;
    // The answer waits FAILDELAY seconds, so passwords cannot be tried at
    // speed; only this slot waits (its input is not read meanwhile).
    const int k = FindConnect(rec->s);
    if (k >= 0 && nFailDelay > 0) HoldSlot(k, nFailDelay * 1000);
    PopReply(rec, POP_ERR, "invalid userid/password");
    return 0;
  }
  DoWindowPrintf(hWnd, "Logon %s", rec->szUserId.c_str());
  if (ParseMailbox(hWnd, rec)) {
    rec->nState = POP_TRANSACTION;
    PopReply(rec, POP_OK, "maildrop locked and ready");
  } else {
    DoWindowPrintf(hWnd, "Parse error for %s, check locks on %s", rec->szUserId.c_str(),
                   rec->szMailBox.c_str());
    rec->nState = POP_AUTHORIZATION;
    // The mailbox's path is in the log line only; the client learns nothing
    // of the server's files.
    PopReply(rec, POP_ERR, "failed to lock/parse mailbox");
  }
  return 0;
}

int DoStat(HWND hWnd, connect_info* rec, const char*, const char*) {
  if (!ParseMailbox(hWnd, rec))
    PopReply(rec, POP_ERR, "parse failure");
  else if (rec->nMsgs == 0)
    PopReply(rec, POP_OK, "0 0");
  else
    PopReply(rec, POP_OK, "%u %u", (unsigned)rec->nMsgs, (unsigned)rec->lSize);
  return 0;
}

// LIST and UIDL list every message without an argument; with one, it must
// name a message ("LIST 0" and "UIDL x" name none: RFC 1939).
bool HasArgument(const char* cmd) {
  return *WordAfter(cmd, 1) != '\0';
}

int DoList(HWND, connect_info* rec, const char*, const char* cmd) {
  const short n = secondval(cmd);
  if (HasArgument(cmd)) {
    const int i = MessageIndex(rec, n);
    if (i < 0)
      PopReply(rec, POP_ERR, "no such msg");
    else
      PopReply(rec, POP_OK, "%u %lu", (unsigned)n, GetMsgSize(rec, i));
    return 0;
  }
  // The whole listing goes out in one send.
  std::string text;
  char line[64];
  std::snprintf(line, sizeof line, "+OK %u messages (%u octets)\r\n", (unsigned)rec->nMsgs,
                (unsigned)rec->lSize);
  text += line;
  for (int i = 0; i < rec->nMsgs; i++) {
    if (!IsMsgNotDeleted(rec, i)) continue;
    std::snprintf(line, sizeof line, "%u %lu\r\n", (unsigned)(i + 1), GetMsgSize(rec, i));
    text += line;
  }
  text += ".\r\n";
  SendListing(rec, text);
  return 0;
}

// RETR and TOP: the reply line, the message's lines and the final ".".
void SendOneMessage(HWND hWnd, connect_info* rec, short n, int nLines) {
  const int i = MessageIndex(rec, n);
  if (i < 0) {
    PopReply(rec, POP_ERR, "no such msg");
    return;
  }
  char first[64];
  std::snprintf(first, sizeof first, "+OK %lu octets\r\n", GetMsgSize(rec, i));
  if (!SendMsg(hWnd, rec, i, nLines, first)) PopReply(rec, POP_ERR, "failed to read message");
}

int DoRetr(HWND hWnd, connect_info* rec, const char*, const char* cmd) {
  SendOneMessage(hWnd, rec, secondval(cmd), ALL_LINES);
  return 0;
}

int DoTop(HWND hWnd, connect_info* rec, const char*, const char* cmd) {
  const short k = thirdval(cmd);
  SendOneMessage(hWnd, rec, secondval(cmd), k < 0 ? 0 : k);
  return 0;
}

int DoDele(HWND, connect_info* rec, const char*, const char* cmd) {
  const short n = std::strlen(cmd) > 5 ? ReadNumber(cmd + 5) : 0;
  if (n >= 1 && DeleteMsg(rec, n - 1))
    PopReply(rec, POP_OK, "message deleted");
  else
    PopReply(rec, POP_ERR, "no such msg");
  return 0;
}

int DoNoop(HWND, connect_info* rec, const char*, const char*) {
  PopReply(rec, POP_OK, "%s", "");
  return 0;
}

int DoLast(HWND, connect_info* rec, const char*, const char*) {
  PopReply(rec, POP_OK, "%u", (unsigned)rec->nLastMsg);
  return 0;
}

int DoCapa(HWND, connect_info* rec, const char*, const char*) {
  std::string text = "+OK Capability list follows\r\n";
  if (!PlainLoginRefused(rec)) text += "USER\r\n";
  text += "TOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n";
  if (bTlsOffered && !ConnectionUsesTls(rec->s) && rec->nState != POP_TRANSACTION) text += "STLS\r\n";
  text += "IMPLEMENTATION WS_ORVEX-";
  text += POP_VERSION;
  text += "\r\n.\r\n";
  SendListing(rec, text);
  return 0;
}

int DoUidl(HWND hWnd, connect_info* rec, const char*, const char* cmd) {
  char uid[UID_TEXT];
  const short n = secondval(cmd);
  if (HasArgument(cmd)) {
    const int i = MessageIndex(rec, n);
    if (i < 0)
      PopReply(rec, POP_ERR, "no such msg");
    else if (!GetMsgUid(hWnd, rec, i, uid, sizeof uid))
      PopReply(rec, POP_ERR, "failed to read message");
    else
      PopReply(rec, POP_OK, "%u %s", (unsigned)n, uid);
    return 0;
  }
  std::string text = "+OK unique-id listing follows\r\n";
  for (int i = 0; i < rec->nMsgs; i++) {
    if (!IsMsgNotDeleted(rec, i)) continue;
    if (!GetMsgUid(hWnd, rec, i, uid, sizeof uid)) {
      PopReply(rec, POP_ERR, "failed to read message");
      return 0;
    }
    char line[64];
    std::snprintf(line, sizeof line, "%u %s\r\n", (unsigned)(i + 1), uid);
    text += line;
  }
  text += ".\r\n";
  SendListing(rec, text);
  return 0;
}

// STLS (RFC 2595): in the authorization state, when TLS is offered and not
// on yet. The session starts over under TLS: no user is kept.
int DoStls(HWND, connect_info* rec, const char*, const char*) {
  if (!bTlsOffered) {
    PopReply(rec, POP_ERR, "UNKNOWN CMD");
    return 0;
  }
  if (ConnectionUsesTls(rec->s)) {
    PopReply(rec, POP_ERR, "command not permitted when TLS active");
    return 0;
  }
  if (rec->nState == POP_TRANSACTION) {
    PopReply(rec, POP_ERR, "Not in authorization state");
    return 0;
  }
  const int k = FindConnect(rec->s);
  if (k < 0) return 0;
  if (PopReply(rec, POP_OK, "Begin TLS negotiation") <= 0) return 0;
  rec->nState = POP_AUTHORIZATION;
  rec->szUserId = "";
  if (!StartTlsOnSlot(k)) {
    DoWindowPrintf(hWndServer, "[E] TLS with %s failed: no session", ClientAddressText(*rec));
    return 1;  // the client now speaks TLS that nobody answers: the connection ends
  }
  return 0;
}

int DoRset(HWND, connect_info* rec, const char*, const char*) {
  for (int i = 0; i < rec->nMsgs; i++) rec->msgflags[i] = 0;
  rec->nLastMsg = 0;
  PopReply(rec, POP_OK, "%u", (unsigned)rec->nLastMsg);
  return 0;
}

struct pop_command {
  const char* szName;  // matched without regard to case over its length
  bool bTransaction;   // answered only in the transaction state
  Handler pfnHandler;
};

// In the order the commands are tried.
constexpr pop_command kCommands[] = {
    {"QUIT", false, DoQuit}, {"HELP", false, DoHelp}, {"USER", false, DoUser}, {"PASS", false, DoPass},
    {"RPOP", false, DoPass}, {"STAT", true, DoStat},  {"LIST", true, DoList},  {"RETR", true, DoRetr},
    {"DELE", true, DoDele},  {"NOOP", false, DoNoop}, {"LAST", true, DoLast},  {"RSET", true, DoRset},
    {"TOP", true, DoTop},    {"CAPA", false, DoCapa}, {"UIDL", true, DoUidl},  {"STLS", false, DoStls},
};
}  // namespace

int PopCommand(HWND hWnd, connect_info* rec, const char* line) {
  // The command words are compared in a 50-byte copy; a longer line is cut.
  const Text<50> cmd(line);
  for (const pop_command& c : kCommands) {
    if (strncasecmp(cmd, c.szName, std::strlen(c.szName)) != 0) continue;
    if (c.bTransaction && rec->nState != POP_TRANSACTION) {
      PopReply(rec, POP_ERR, "Not in proper state");
      return 0;
    }
    return c.pfnHandler(hWnd, rec, line, cmd);
  }
  PopReply(rec, POP_ERR, "UNKNOWN CMD");
  return 0;
}

void PopEnd(HWND hWnd, connect_info* rec) {
  // Deletions take effect only at QUIT: a session that ends any other way
  // (the connection drops, a timeout, the server is closed) keeps every
  // message, the ones marked deleted included.
  for (int i = 0; i < rec->nMsgs; i++) rec->msgflags[i] = 0;
  CloseMailbox(hWnd, rec);
  KeepCopyLock(rec);
}

// ---- slot records ---------------------------------------------------------

// A command may wait for a lock, and events are handled meanwhile: its
// connection may end and a new one take the slot while it runs. The running
// command keeps its record; the newcomer gets a spare one. A record that is
// attached to no slot and runs no command is free.
namespace {
connect_info records[2 * MAX_CONNECTS];
struct record_use {
  int slot = -1;       // slot whose record it is, -1: none
  bool busy = false;   // a command of its connection is running
  bool ended = false;  // the connection closed while the command ran
};
record_use uses[2 * MAX_CONNECTS];

record_use& UseOf(const connect_info* rec) {
  return uses[rec - records];
}

void Attach() {
  connect_head* heads[MAX_CONNECTS];
  for (int k = 0; k < MAX_CONNECTS; k++) heads[k] = nullptr;
  for (int i = 0; i < 2 * MAX_CONNECTS; i++)
    if (uses[i].slot >= 0) heads[uses[i].slot] = &records[i];
  AttachConnectionHeads(heads);
}

// Clears the session part of a record; the skeleton's fields stay.
void ResetSession(connect_info* rec) {
  const connect_head head = *rec;
  *rec = connect_info{};
  static_cast<connect_head&>(*rec) = head;
}

// The end of a session. When a command or another end of the same record
// is running (waiting for a lock), that finishes first and the end follows.
void EndSession(connect_info* rec) {
  record_use& use = UseOf(rec);
  if (use.busy) {
    use.ended = true;
    return;
  }
  use.busy = true;
  PopEnd(hWndServer, rec);
  use.busy = false;
  use.ended = false;
}
}  // namespace

void AttachPopRecords() {
  for (int i = 0; i < 2 * MAX_CONNECTS; i++) {
    uses[i] = record_use{};
    if (i < MAX_CONNECTS) uses[i].slot = i;
  }
  Attach();
}

connect_info& PopRecord(int k) {
  return static_cast<connect_info&>(ConnectSlot(k));
}

void PopAccept(int k) {
  connect_info* rec = &PopRecord(k);
  if (UseOf(rec).busy) {
    connect_info* spare = nullptr;
    for (int i = 0; i < 2 * MAX_CONNECTS && spare == nullptr; i++)
      if (uses[i].slot < 0 && !uses[i].busy) spare = &records[i];
    if (spare == nullptr) {
      CloseConnection(k);  // no record to spare: the newcomer is turned away
      return;
    }
    static_cast<connect_head&>(*spare) = *rec;
    rec->s = INVALID_SOCKET;  // the running command's replies go nowhere
    UseOf(rec).slot = -1;
    UseOf(spare).slot = k;
    Attach();
    rec = spare;
  }
  ResetSession(rec);
  DoWindowPrintf(hWndServer, "Accepting connection (%u) from %s port %u", (unsigned)rec->s,
                 ClientAddressText(*rec), (unsigned)ntohs(rec->sa.sin_port));
  PopGreet(hWndServer, rec);
}

void PopLine(int k, char* line) {
  // A command is one line: the rest of a line longer than the input buffer
  // is no command of its own and gets no reply.
  if (LineContinuesPrevious(k)) return;
  connect_info* rec = &PopRecord(k);
  record_use& use = UseOf(rec);
  use.busy = true;
  const int quit = PopCommand(hWndServer, rec, line);
  use.busy = false;
  if (use.ended) {
    // The connection closed while the command ran.
    use.ended = false;
    EndSession(rec);
  } else if (quit) {
    CloseConnection(k);
  }
}

void PopClose(int k) {
  connect_info* rec = &PopRecord(k);
  DoWindowPrintf(hWndServer, "Closing connection (%u)", (unsigned)rec->s);
  EndSession(rec);
}

unsigned PopIdleLimit(int) {
  return nPopIdleTimeout;
}

// The autologout timer: the session ends as any other that ends without
// QUIT (every message stays), and the client gets no reply.
void PopTimeout(int k) {
  const connect_info& rec = PopRecord(k);
  DoWindowPrintf(hWndServer, "timeout: closing connection from %s after %u seconds idle",
                 ClientAddressText(rec), SlotIdleLimit(k));
}

void PopStatus(HWND hWnd) {
  bool any = false;
  for (int k = 0; k < MAX_CONNECTS; k++) {
    const connect_info& rec = PopRecord(k);
    if (rec.s == INVALID_SOCKET) continue;
    any = true;
    DoWindowPrintf(hWnd, "SKT:%u IP:%s NAME:%s STATE:%u FILE:%s", (unsigned)rec.s, ClientAddressText(rec),
                   rec.szUserId.c_str(), (unsigned)rec.nState, rec.szMailBox.c_str());
  }
  if (!any) DoAddWindowLine(hWnd, "no connections");
}

}  // namespace pop3
