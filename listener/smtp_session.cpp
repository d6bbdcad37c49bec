// The SMTP session: the accept, line and close hooks of the skeleton, one
// handler per SMTP command, and the spool entry every message becomes (the
// recipient and sender checks are in smtp_addresses.cpp). A message is
// saved (synced, renamed into the queue) before the client hears 250;
// anything unfinished is removed.
#include "listener/smtp_session.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "common/base64.h"
#include "common/mail_date.h"
#include "common/startup.h"
#include "common/users.h"
#include "listener/agent_starter.h"
#include "listener/commit_queue.h"
#include "listener/relaynets.h"
#include "logwindow/logwindow.h"
#include "platform/starter.h"

namespace listener {

connect_info CONNECTS[MAX_CONNECTS];
const char* szSmtpVersion = "94.02.07";
unsigned nWindowNumber = (unsigned)getpid() % 100000u;
unsigned (*pfnStartProgram)(const char* cmdLine, int nCmdShow) = StartProgramInBackground;
unsigned long lMaxMessageSize = 0;
long nEntryFreshSeconds = 60;
unsigned nIdleTimeout = 300;
unsigned nDataTimeout = 600;
unsigned nMaxRcpt = 1000;
unsigned nMaxHops = 50;
unsigned short nSubmissionPort = 587;
unsigned short nSubmissionsPort = 465;
unsigned nAuthFailDelay = 2;

namespace {
unsigned short PortSetting(const char* key, unsigned short def) {
  const unsigned long n = IniGetInt("_SMTP", key, def);
  return n > 65535 ? def : (unsigned short)n;
}
}  // namespace

void ReadSmtpLimits() {
  nSubmissionPort = PortSetting("SUBMISSIONPORT", 587);
  nSubmissionsPort = PortSetting("SUBMISSIONSPORT", 465);
  nAuthFailDelay = IniGetInt("_POP3", "FAILDELAY", 2);
  nIdleTimeout = IniGetInt("_SMTP", "IDLETIMEOUT", 300);
  nDataTimeout = IniGetInt("_SMTP", "DATATIMEOUT", 600);
  nMaxRcpt = IniGetInt("_SMTP", "MAXRCPT", 1000);
  nMaxHops = IniGetInt("_SMTP", "MAXHOPS", 50);
  ReadSlotSettings("_SMTP");
}

namespace {

// Which connection a slot holds: a commit's result is answered only on the
// connection that sent the message.
unsigned sessionOf[MAX_CONNECTS] = {};

const char* PeerAddress(const connect_info& c) {
  return ClientAddressText(c);
}

// A session that is still writing its entry keeps the entry's times fresh,
// however long the client takes and however much of the data still waits
// in the files' buffers.
void KeepEntryFresh(connect_info& c) {
  const std::time_t now = std::time(nullptr);
  if (now - c.tFresh < nEntryFreshSeconds) return;
  c.tFresh = now;
  TouchSpoolEntry(&c.spool);
}

// An entry in memory that outgrows the bound goes to its files.
void KeepEntryBounded(connect_info& c) {
  if (c.spool.inMemory && SpoolEntryBytes(&c.spool) > SPOOL_MEMORY_LIMIT && !SpillSpoolEntry(&c.spool)) {
    DoWindowPrintf(hWndServer, "[E] can't create queue files in %s", szSysSpoolDir.c_str());
    c.bWriteFailed = true;
  }
}

bool Put(connect_info& c, DFILE* fp, const char* prefix, const char* text) {
  if (!fp || dfputs(prefix, fp) < 0 || dfputs(text, fp) < 0 || dfputc('\n', fp) < 0) {
    c.bWriteFailed = true;
    return false;
  }
  KeepEntryFresh(c);
  KeepEntryBounded(c);
  return true;
}

// Creates the slot's spool entry: both files, the Received record, the Q
// record. 0 when the files cannot be created (nothing is left behind).
int OpenEntry(connect_info& c) {
  c.bWriteFailed = false;
  c.nRcpts = 0;
  c.recorded.clear();
  // With the journal the entry is kept in memory until its end.
  const long now = (long)std::time(nullptr);
  if (!(CommitJournalInUse() ? OpenMemorySpoolEntry("SMT", now, &c.spool)
                             : OpenSpoolEntry("SMT", now, &c.spool)))
    return 0;
  c.tFresh = std::time(nullptr);  // new files, or spares given the time when linked
  Put(c, c.spool.hdrfp, "Q", c.spool.bdyname);
  return 1;
}

// ---- the Received record -------------------------------------------------

// The name a client greeted with, as a header may show it: the characters
// of a domain name or an address literal, anything else as "?".
void NoteHelo(connect_info& c, const char* line, bool ehlo) {
  const char* arg = line + std::min<std::size_t>(4, std::strlen(line));
  while (*arg == ' ' || *arg == '\t') ++arg;
  std::string name;
  for (const char* p = arg; *p && *p != ' ' && *p != '\t' && name.size() < 64; ++p) {
    const unsigned char ch = (unsigned char)*p;
    name += (std::isalnum(ch) || std::strchr(".-_[]:", ch)) ? (char)ch : '?';
  }
  c.szHeloName = name.c_str();
  c.bEhlo = ehlo;
}

// The protocol the message came with, as the Received record names it
// (RFC 3848: ESMTPS for ESMTP under TLS, ESMTPA and ESMTPSA once the client
// authenticated). The user's name is not shown.
const char* ReceivedProtocol(const connect_info& c) {
  const bool tls = ConnectionUsesTls(c.s);
  if (!c.szAuthUser.empty()) return tls ? "ESMTPSA" : "ESMTPA";
  if (!c.bEhlo) return "SMTP";
  return tls ? "ESMTPS" : "ESMTP";
}

// The Received record, the first lines of the body, written when the
// message itself begins: where it came from (the greeting name and the
// address), who took it, how, the entry's id, the recipient when there is
// only one, and when.
bool WriteReceivedRecord(connect_info& c) {
  const std::string addr = PeerAddress(c);
  const std::string literal = addr.find(':') != std::string::npos ? "[IPv6:" + addr + "]" : "[" + addr + "]";
  const std::string from = c.szHeloName.empty() ? literal : std::string(c.szHeloName.c_str());
  char zone[8] = "UTC";
  if (!SystemKnowsTimeZone()) IniGetText("_GLOBAL", "TZ", "EST", zone, 6);
  char date[48];
  FormatMailDate(std::time(nullptr), zone, date, (int)sizeof date);
  std::string forClause;
  if (c.nRcpts == 1) forClause = std::string(" for ") + c.szFirstRcpt.c_str();
  if (dfprintf(c.spool.bdyfp, "Received: from %s (%s) by %s (WS_ORVEX-%s)\n  with %s id AA%05u.%04X%s; %s\n",
               from.c_str(), literal.c_str(), szLocalHost.c_str(), szSmtpVersion, ReceivedProtocol(c),
               nWindowNumber, c.spool.number, forClause.c_str(), date) < 0) {
    c.bWriteFailed = true;
    return false;
  }
  return true;
}

// The path of a recipient as the Received record names it: from the "<"
// through the ">".
void NoteRecipient(connect_info& c, const char* given) {
  if (c.nRcpts++ > 0) return;
  std::string path = given;
  const std::size_t gt = path.find('>');
  if (gt != std::string::npos) path.resize(gt + 1);
  for (char& ch : path)
    if ((unsigned char)ch < ' ') ch = '?';
  c.szFirstRcpt = path.c_str();
}

// A record needs an open entry: after a saved message the next MAIL (or
// RCPT) starts a new one. False, with a 451 sent, when it cannot be made.
bool EnsureEntry(int k) {
  connect_info& c = CONNECTS[k];
  if (c.spool.hdrfp) return true;
  if (!OpenEntry(c)) {
    DoWindowPrintf(hWndServer, "[E] can't create queue files in %s", szSysSpoolDir.c_str());
    smtpSendPacket(c.s, 451, "can't create queue files, try again later");
    return false;
  }
  DoWindowPrintf(hWndServer, "[%u] next message \n H%s B%s", c.s, c.spool.hdrname.c_str(),
                 c.spool.bdyname.c_str());
  return true;
}

void EndMessage(int k) {
  connect_info& c = CONNECTS[k];
  c.flags = SMTP_COMMAND;
  if (nMaxHops > 0 && c.nHops > nMaxHops) {
    // A mail loop, most likely: refused, and nothing is stored.
    AbandonSpoolEntry(&c.spool);
    DoWindowPrintf(hWndServer, "[E] message with %u Received lines refused (limit %u)", c.nHops, nMaxHops);
    smtpSendPacket(c.s, 554, "too many hops");
    return;
  }
  if (lMaxMessageSize > 0 && c.lDataBytes > lMaxMessageSize) {
    AbandonSpoolEntry(&c.spool);
    DoWindowPrintf(hWndServer, "[E] message of %lu bytes over the limit of %lu", c.lDataBytes,
                   lMaxMessageSize);
    smtpSendPacket(c.s, 552, "message size exceeds fixed maximum message size");
    return;
  }
  if (c.bWriteFailed) {
    AbandonSpoolEntry(&c.spool);
    DoWindowPrintf(hWndServer, "[E] failed to save %s", c.spool.hdrname.c_str());
    smtpSendPacket(c.s, 451, "message not saved, try again later");
    return;
  }
  // The reply waits for the sync; the next line of this client waits for
  // the reply.
  HoldLines(k);
  SubmitCommit(k, sessionOf[k], &c.spool, MessageCommitted);
}

// Writes `len` bytes of a data line to the body file.
void PutBytes(connect_info& c, const char* p, std::size_t len) {
  if (!c.spool.bdyfp || (len > 0 && dfwrite(p, 1, len, c.spool.bdyfp) != len)) c.bWriteFailed = true;
  KeepEntryFresh(c);
  KeepEntryBounded(c);
}

// One line of the data phase, or one piece of a line longer than the input
// buffer. Every byte is stored as received (NUL bytes and bare CRs too),
// a long line as one line; each line ends with one line end in the body
// file. Only a "." line that ends in CR LF after a line that ended in CR LF
// ends the message; a bare LF is data, so "\r\n.\n" cannot end it early
// and have the rest taken for commands.
void DataLine(int k, char* line) {
  connect_info& c = CONNECTS[k];
  // A piece that continues a line longer than the input buffer is text in
  // the middle of a line: never the end of the message, never unstuffed,
  // never escaped.
  const bool continued = LineContinuesPrevious(k);
  LineEnd ending = LineEnding(k);
  std::size_t len = (std::size_t)LineLength(k);
  const char* text = line;
  if (c.bPendingCr) {
    // The CR that ended the last piece: with an LF right after it, the
    // line ended in CR LF; otherwise it was data.
    c.bPendingCr = false;
    if (continued && len == 0 && ending == LINE_LF)
      ending = LINE_CRLF;
    else
      PutBytes(c, "\r", 1);
  }
  if (ending == LINE_OPEN && len > 0 && text[len - 1] == '\r') {
    c.bPendingCr = true;
    len--;
  }
  const bool afterCrlf = c.bAfterCrlf;
  if (ending != LINE_OPEN) c.bAfterCrlf = ending == LINE_CRLF;
  if (!continued && len == 1 && text[0] == '.' && ending == LINE_CRLF && afterCrlf) {
    EndMessage(k);
    return;
  }
  if (!continued && len > 1 && text[0] == '.') {
    text++;
    len--;
  }
  if (!continued && c.bInHeader) {
    if (len == 0 && ending != LINE_OPEN)
      c.bInHeader = false;
    else if (len >= 9 && strncasecmp(text, "Received:", 9) == 0)
      c.nHops++;
  }
  // A message over a limit is read to its end but no longer stored.
  c.lDataBytes += len + (ending != LINE_OPEN ? 2 : 0);
  if (lMaxMessageSize > 0 && c.lDataBytes > lMaxMessageSize) return;
  if (nMaxHops > 0 && c.nHops > nMaxHops) return;
  if (!continued && len >= 5 && std::memcmp(text, "From ", 5) == 0) PutBytes(c, ">", 1);
  PutBytes(c, text, len);
  if (ending != LINE_OPEN && (!c.spool.bdyfp || dfputc('\n', c.spool.bdyfp) < 0)) c.bWriteFailed = true;
}

}  // namespace

namespace {

// ---- one handler per command ---------------------------------------------

void CmdQuit(int k, char*) {
  smtpSendPacket(CONNECTS[k].s, 221, "Goodbye");
  CloseConnection(k);
}
void CmdNotImplemented(int k, char*) {
  smtpSendPacket(CONNECTS[k].s, 500, "not implemented");
}
// RSET, and HELO or EHLO in the middle of a transaction (RFC 5321
// 4.1.4): the sender and recipients so far are forgotten.
void ResetTransaction(connect_info& c) {
  c.flags = SMTP_COMMAND;
  c.nRcpts = 0;
  c.recorded.clear();
  if (c.spool.hdrfp && !TruncateSpoolHeaderToQ(&c.spool)) c.bWriteFailed = true;
}

void CmdHelo(int k, char* line) {
  ResetTransaction(CONNECTS[k]);
  NoteHelo(CONNECTS[k], line, false);
  GreetingAnswered(k);
  smtpSendPacket(CONNECTS[k].s, 250, "pleased to meet you");
}

// EHLO: the greeting line, then one line per service extension. The
// listener answers pipelined commands in order, keeps 8-bit bytes, and
// knows its size limit; STARTTLS while the connection is in the clear, AUTH
// where a submission client may use it.
void CmdEhlo(int k, char* line) {
  connect_info& c = CONNECTS[k];
  ResetTransaction(c);
  NoteHelo(c, line, true);
  GreetingAnswered(k);
  const SOCKET s = c.s;
  std::vector<std::string> ext = {"PIPELINING"};
  ext.push_back(lMaxMessageSize > 0 ? "SIZE " + std::to_string(lMaxMessageSize) : std::string("SIZE"));
  ext.emplace_back("8BITMIME");
  if (bTlsOffered && !ConnectionUsesTls(s)) ext.emplace_back("STARTTLS");
  if (AuthAllowed(c) && c.szAuthUser.empty()) ext.emplace_back("AUTH PLAIN LOGIN");
  smtpSendContinued(s, 250, "%s pleased to meet you", szLocalHost.c_str());
  for (std::size_t i = 0; i + 1 < ext.size(); i++) smtpSendContinued(s, 250, "%s", ext[i].c_str());
  smtpSendPacket(s, 250, "%s", ext.back().c_str());
}

// ---- AUTH (RFC 4954), mechanisms PLAIN and LOGIN ---------------------------

// A user name as a log line may show it: printable characters only, cut.
std::string LoggedName(const std::string& name) {
  std::string out;
  for (char ch : name.substr(0, 64)) out += ((unsigned char)ch < ' ' || (unsigned char)ch > '~') ? '?' : ch;
  return out;
}

// The check of a user name and password against the POP3 logon's hashes.
// A failure is logged with the client's address and answered only after
// the failure delay (this slot alone waits).
void FinishAuth(int k, const std::string& user, std::string& password) {
  connect_info& c = CONNECTS[k];
  c.authStep = AuthStep::None;
  // A user id is a plain file name of at most 8 characters; neither it nor
  // the password may hold a NUL byte, which the checks below would cut at.
  bool plainName = !user.empty() && user.size() <= 8 && user.find_first_of("\\/:.") == std::string::npos;
  for (char ch : user) plainName = plainName && (unsigned char)ch > ' ';
  const bool ok = plainName && password.find('\0') == std::string::npos && IsLocalUser(user.c_str()) &&
                  UserHasPassword(user.c_str()) && CheckUserPassword(user.c_str(), password.c_str());
  explicit_bzero(password.data(), password.size());
  if (!ok) {
    DoWindowPrintf(hWndServer, "Failed password for %s from %s", LoggedName(user).c_str(), PeerAddress(c));
    if (nAuthFailDelay > 0) HoldSlot(k, nAuthFailDelay * 1000);
    smtpSendPacket(c.s, 535, "5.7.8 Authentication credentials invalid");
    return;
  }
  c.szAuthUser = user.c_str();
  DoWindowPrintf(hWndServer, "Logon %s from %s", c.szAuthUser.c_str(), PeerAddress(c));
  smtpSendPacket(c.s, 235, "2.7.0 Authentication successful");
}

// A response line of an AUTH exchange (or an initial response): "*" ends
// the exchange.
void AuthResponse(int k, const char* text) {
  connect_info& c = CONNECTS[k];
  const AuthStep step = c.authStep;
  if (std::strcmp(text, "*") == 0) {
    c.authStep = AuthStep::None;
    explicit_bzero(c.authName.data(), c.authName.size());
    c.authName.clear();
    smtpSendPacket(c.s, 501, "5.0.0 Authentication cancelled");
    return;
  }
  std::string decoded;
  if (std::strcmp(text, "=") != 0 && !DecodeBase64(text, &decoded)) {
    c.authStep = AuthStep::None;
    c.authName.clear();
    smtpSendPacket(c.s, 501, "5.5.2 Cannot decode response");
    return;
  }
  if (step == AuthStep::LoginUser) {
    c.authName = decoded;
    c.authStep = AuthStep::LoginPassword;
    smtpSendPacket(c.s, 334, "UGFzc3dvcmQ6");  // "Password:"
    return;
  }
  if (step == AuthStep::LoginPassword) {
    const std::string user = c.authName;
    c.authName.clear();
    FinishAuth(k, user, decoded);
    explicit_bzero(decoded.data(), decoded.size());
    return;
  }
  std::string user, password;
  if (!SplitPlainResponse(decoded, &user, &password)) {
    explicit_bzero(decoded.data(), decoded.size());
    c.authStep = AuthStep::None;
    DoWindowPrintf(hWndServer, "Failed password for ? from %s", PeerAddress(c));
    if (nAuthFailDelay > 0) HoldSlot(k, nAuthFailDelay * 1000);
    smtpSendPacket(c.s, 535, "5.7.8 Authentication credentials invalid");
    return;
  }
  explicit_bzero(decoded.data(), decoded.size());
  FinishAuth(k, user, password);
}

void CmdUnknown(int k, char*);

void CmdAuth(int k, char* line) {
  connect_info& c = CONNECTS[k];
  // The listener's own port takes mail as it always did: no AUTH there.
  if (!c.bSubmission) {
    CmdUnknown(k, line);
    return;
  }
  if (!AuthAllowed(c)) {
    DoWindowPrintf(hWndServer, "No login without TLS from %s", PeerAddress(c));
    smtpSendPacket(c.s, 538, "5.7.11 Encryption required for requested authentication mechanism");
    return;
  }
  if (!c.szAuthUser.empty()) {
    smtpSendPacket(c.s, 503, "5.5.1 Already authenticated");
    return;
  }
  if (c.flags & SMTP_HAVE_SENDER) {
    smtpSendPacket(c.s, 503, "5.5.1 AUTH not permitted during a mail transaction");
    return;
  }
  const char* p = line + 4;
  while (*p == ' ') p++;
  const char* mechEnd = p;
  while (*mechEnd && *mechEnd != ' ') mechEnd++;
  const std::string mech(p, (std::size_t)(mechEnd - p));
  const char* initial = mechEnd;
  while (*initial == ' ') initial++;
  if (strcasecmp(mech.c_str(), "PLAIN") == 0) {
    c.authStep = AuthStep::PlainResponse;
    if (*initial)
      AuthResponse(k, initial);
    else
      smtpSendPacket(c.s, 334, " ");
  } else if (strcasecmp(mech.c_str(), "LOGIN") == 0) {
    c.authStep = AuthStep::LoginUser;
    if (*initial)
      AuthResponse(k, initial);
    else
      smtpSendPacket(c.s, 334, "VXNlcm5hbWU6");  // "Username:"
  } else {
    smtpSendPacket(c.s, 504, "5.5.4 Unrecognized authentication type");
  }
}

// STARTTLS (RFC 3207): only when offered; the conversation then starts
// over under TLS, as after RSET, and the client greets again.
void CmdStartTls(int k, char* line) {
  connect_info& c = CONNECTS[k];
  if (!bTlsOffered || strncasecmp(line, "STARTTLS", 8) != 0) {
    smtpSendPacket(c.s, 500, "UNKNOWN CMD");
    return;
  }
  if (line[8] != '\0') {
    smtpSendPacket(c.s, 501, "Syntax error (no parameters allowed)");
    return;
  }
  if (ConnectionUsesTls(c.s)) {
    smtpSendPacket(c.s, 503, "TLS already active");
    return;
  }
  // What the client said in the clear counts for nothing under TLS: the
  // transaction (its recipients too) and the logon.
  ResetTransaction(c);
  c.szAuthUser.clear();
  if (smtpSendPacket(c.s, 220, "Ready to start TLS") <= 0) return;
  if (!StartTlsOnSlot(k)) {
    DoWindowPrintf(hWndServer, "[E] TLS with %s failed: no session", PeerAddress(c));
    CloseConnection(k);
  }
}

void CmdRset(int k, char*) {
  connect_info& c = CONNECTS[k];
  ResetTransaction(c);
  smtpSendPacket(c.s, 250, "ok its done");
}

void CmdVrfy(int k, char* line) {
  const char* p = std::strchr(line, '<');
  if (!p) {
    smtpSendPacket(CONNECTS[k].s, 503, "don't know him");
    return;
  }
  RcptText out;
  VerifyUser(CONNECTS[k].s, p, out);
}

// The S or R value must come back from the header file as one line.
bool FitsRecord(SOCKET s, const char* value) {
  if (std::strlen(value) <= SPOOL_VALUE_MAX) return true;
  smtpSendPacket(s, 501, "path too long");
  return false;
}

// The MAIL parameters of the extensions the EHLO reply offers (SIZE=n,
// BODY=7BIT or 8BITMIME) are taken out of the line: they are answered
// here and not handed on in the S record, where a next hop that knows no
// extensions would refuse them. Other text stays as it was. False, with
// the reply sent, when SIZE is no number (501) or over the limit (552).
bool TakeMailParameters(SOCKET s, char* address) {
  char* close = std::strchr(address, '>');
  if (!close) return true;
  std::string kept;
  bool taken = false;
  for (const char* p = close + 1; *p;) {
    const char* gap = p;
    while (*p == ' ') p++;
    const char* word = p;
    while (*p && *p != ' ') p++;
    const std::size_t len = (std::size_t)(p - word);
    if (len >= 5 && strncasecmp(word, "SIZE=", 5) == 0) {
      // RFC 1870: one to twenty digits, nothing else.
      const std::string digits(word + 5, len - 5);
      if (digits.empty() || digits.size() > 20 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        smtpSendPacket(s, 501, "5.5.4 Syntax error in SIZE parameter");
        return false;
      }
      errno = 0;
      unsigned long declared = std::strtoul(digits.c_str(), nullptr, 10);
      if (errno == ERANGE) declared = ~0UL;
      if (lMaxMessageSize > 0 && declared > lMaxMessageSize) {
        smtpSendPacket(s, 552, "message size exceeds fixed maximum message size");
        return false;
      }
      taken = true;
    } else if (len > 5 && strncasecmp(word, "BODY=", 5) == 0) {
      taken = true;
    } else {
      kept.append(gap, (std::size_t)(p - gap));
    }
  }
  // What is left is never longer than what was there.
  if (taken) std::memcpy(close + 1, kept.c_str(), kept.size() + 1);
  return true;
}

void CmdMail(int k, char* line) {
  connect_info& c = CONNECTS[k];
  if (c.bSubmission && c.szAuthUser.empty()) {
    smtpSendPacket(c.s, 530, "5.7.0 Authentication required");
    return;
  }
  char* p = std::strchr(line, '<');
  if (!p) {
    smtpSendPacket(c.s, 500, "invalid syntax for <me>");
    return;
  }
  if (!TakeMailParameters(c.s, p)) return;
  if (c.bSubmission && !SenderBelongsTo(c.szAuthUser, p)) {
    DoWindowPrintf(hWndServer, "[E] %s from %s may not send as %s", c.szAuthUser.c_str(), PeerAddress(c), p);
    smtpSendPacket(c.s, 553, "5.7.1 %s: sender address not owned by user %s", p, c.szAuthUser.c_str());
    return;
  }
  if (!FitsRecord(c.s, p) || !EnsureEntry(k)) return;
  Put(c, c.spool.hdrfp, "S", p);
  c.flags |= SMTP_HAVE_SENDER;
  smtpSendPacket(c.s, 250, "great, its from %s", p);
}

void CmdData(int k, char*) {
  connect_info& c = CONNECTS[k];
  if (c.flags != SMTP_READY) {
    smtpSendPacket(c.s, 503, "Must have recipient and sender first!");
    return;
  }
  WriteReceivedRecord(c);
  c.flags = SMTP_DATA;
  c.lDataBytes = 0;
  c.bAfterCrlf = true;
  c.bPendingCr = false;
  c.bInHeader = true;
  c.nHops = 0;
  smtpSendPacket(c.s, 354, "ok, send it");
}

void CmdRcpt(int k, char* line) {
  connect_info& c = CONNECTS[k];
  if (c.bSubmission && c.szAuthUser.empty()) {
    smtpSendPacket(c.s, 530, "5.7.0 Authentication required");
    return;
  }
  const char* p = std::strchr(line, '<');
  if (!p) {
    smtpSendPacket(c.s, 550, "invalid syntax for <me>");
    return;
  }
  // The entry must be there before the check accepts: a recipient that
  // was answered 250 is always recorded. An alias target or a rewritten
  // address is never longer than the record's limit when the given text
  // is within it.
  if (!FitsRecord(c.s, p) || !EnsureEntry(k)) return;
  if (nMaxRcpt > 0 && c.recorded.size() >= nMaxRcpt) {
    smtpSendPacket(c.s, 452, "too many recipients");
    return;
  }
  // The listener offers no extension with RCPT parameters (such as DSN's
  // NOTIFY): one is refused, and never stored with the address.
  if (const char* gt = std::strchr(p, '>'); gt && gt[1 + std::strspn(gt + 1, " \t")] != '\0') {
    smtpSendPacket(c.s, 555, "5.5.4 RCPT TO parameters not recognized");
    return;
  }
  RcptText out;
  if (!VerifyUser(c.s, p, out)) return;
  // A recipient given twice is delivered once: its record is written once.
  std::string key = out.c_str();
  for (char& ch : key) ch = (char)std::tolower((unsigned char)ch);
  if (!c.recorded.insert(key).second) {
    NoteRecipient(c, p);
    c.flags |= SMTP_HAVE_RCPT;
    return;
  }
  Put(c, c.spool.hdrfp, "R", out);
  NoteRecipient(c, p);
  c.flags |= SMTP_HAVE_RCPT;
}

void CmdNoop(int k, char*) {
  smtpSendPacket(CONNECTS[k].s, 200, "OK");
}
void CmdUnknown(int k, char*) {
  smtpSendPacket(CONNECTS[k].s, 500, "UNKNOWN CMD");
}

struct SmtpCommand {
  const char* word;
  void (*handler)(int slot, char* line);
};

// In the order they are compared; the first match decides.
const SmtpCommand kCommands[] = {
    {"QUIT", CmdQuit},           {"HELP", CmdNotImplemented}, {"TURN", CmdNotImplemented},
    {"EXPN", CmdNotImplemented}, {"HELO", CmdHelo},           {"RSET", CmdRset},
    {"EHLO", CmdEhlo},           {"VRFY", CmdVrfy},           {"STAR", CmdStartTls},
    {"MAIL", CmdMail},           {"DATA", CmdData},           {"RCPT", CmdRcpt},
    {"NOOP", CmdNoop},           {"AUTH", CmdAuth},
};

}  // namespace

void MessageCommitted(const CommitResult& r) {
  const int k = r.slot;
  connect_info& c = CONNECTS[k];
  const bool sameClient = c.s != INVALID_SOCKET && sessionOf[k] == r.session;
  if (r.reply) {
    if (!r.ok) {
      DoWindowPrintf(hWndServer, "[E] failed to save %s", r.hdrname.c_str());
      if (sameClient) smtpSendPacket(c.s, 451, "message not saved, try again later");
    } else if (sameClient) {
      // A client that went away before its reply still had its message
      // saved: the entry is queued and delivered like any other.
      smtpSendPacket(c.s, 250, "Ok, message saved");
    }
    if (sameClient) ReleaseLines(k);
  }
  // The agent only once the entry is in the queue (with the journal that
  // comes after the reply).
  if (r.queue && r.ok) {
    Text<200> cmd;
    cmd.printf("ws_oxd %s", r.hdrname.c_str());
    pfnStartProgram(cmd, SW_SHOWNORMAL);
  }
}

void SmtpAccept(int k) {
  connect_info& c = CONNECTS[k];
  ++sessionOf[k];
  c.szHeloName.clear();
  c.bEhlo = false;
  c.bSubmission = c.via != ListenerKind::Main;
  c.szAuthUser.clear();
  c.authStep = AuthStep::None;
  c.authName.clear();
  if (!OpenEntry(c)) {
    DoWindowPrintf(hWndServer, "[E] can't create queue files in %s", szSysSpoolDir.c_str());
    smtpSendPacket(c.s, 421, "%s can't create queue files, closing connection", szLocalHost.c_str());
    CloseConnection(k);
    return;
  }
  DoWindowPrintf(hWndServer, "[%u] accept from %s port %u \n H%s B%s", c.s, PeerAddress(c),
                 (unsigned)ntohs(c.sa.sin_port), c.spool.hdrname.c_str(), c.spool.bdyname.c_str());
  DoWindowPrintf(hWndServer, "connect from %s", PeerAddress(c));
  smtpSendPacket(c.s, 220, "%s WS_ORVEX (%s) SMTP server ready for fun", szLocalHost.c_str(), szSmtpVersion);
}

void SmtpLine(int k, char* line) {
  connect_info& c = CONNECTS[k];
  if (c.s == INVALID_SOCKET) return;
  if (c.flags == SMTP_DATA) {
    DataLine(k, line);
    return;
  }
  // A command is one line: the rest of a line longer than the input buffer
  // is no command of its own, and the line gets one reply.
  if (LineContinuesPrevious(k)) return;
  if (LineEnding(k) == LINE_OPEN) {
    DoWindowPrintf(hWndServer, "[%u]< command line longer than %d bytes", (unsigned)k, LONG_LINE_LIMIT);
    c.authStep = AuthStep::None;
    smtpSendPacket(c.s, 500, "line too long");
    return;
  }
  // A line of an AUTH exchange is a response, never a command, and never
  // shown in the log.
  if (c.authStep != AuthStep::None) {
    AuthResponse(k, line);
    return;
  }
  char cmd[5] = {};
  std::strncpy(cmd, line, 4);
  {
    // The echo is cut so that the closing quote stays within the log line.
    char head[16];
    const int hlen = std::snprintf(head, sizeof head, "[%u]<\"", (unsigned)k);
    // An initial AUTH response carries the password: only the mechanism
    // is shown.
    int shown = 255 - hlen - 1;
    if (strcasecmp(cmd, "AUTH") == 0) {
      const char* mech = line + std::min<std::size_t>(5, std::strlen(line));
      shown = std::min(shown, (int)(mech - line + std::strcspn(mech, " \t")));
    }
    DoWindowPrintf(hWndServer, "%s%.*s\"", head, shown, line);
  }
  for (const SmtpCommand& row : kCommands) {
    if (strcasecmp(cmd, row.word) == 0) {
      row.handler(k, line);
      return;
    }
  }
  CmdUnknown(k, line);
}

void SmtpClose(int k) {
  connect_info& c = CONNECTS[k];
  DoWindowPrintf(hWndServer, "[%u]-%u FD_CLOSE", c.s, (unsigned)k);
  if (c.spool.bdyfp) DoAddWindowLine(hWndServer, "[x] forced close of bdyfp");
  if (c.spool.hdrfp) DoAddWindowLine(hWndServer, "[x] forced close of hdrfp");
  // A message without its final "." is not kept.
  AbandonSpoolEntry(&c.spool);
  c.flags = SMTP_COMMAND;
}

unsigned SmtpIdleLimit(int k) {
  return CONNECTS[k].flags == SMTP_DATA ? nDataTimeout : nIdleTimeout;
}

void SmtpTimeout(int k) {
  connect_info& c = CONNECTS[k];
  DoWindowPrintf(hWndServer, "timeout: closing connection from %s after %u seconds idle", PeerAddress(c),
                 SlotIdleLimit(k));
  smtpSendPacket(c.s, 421, "%s timeout, closing connection", szLocalHost.c_str());
}

void AbandonOpenEntries() {
  for (connect_info& c : CONNECTS) AbandonSpoolEntry(&c.spool);
}

}  // namespace listener
