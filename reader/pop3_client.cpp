// The reader's POP3 client on its line layer. Every exchange is one command
// and its reply, traced in the log as "[I]>" and "[I]<" (a PASS command as
// "PASS xxxx": the password never reaches the log or a file). A message is
// deleted on the host only after it was appended to the local mailbox and
// synced there; a failure part-way keeps what was fetched and leaves the
// rest on the host for the next check. Before the logon the client asks for
// the host's capabilities and speaks TLS when the host offers STLS (or from
// the first byte on the pop3s port, as the user's POP_TLS says); the host's
// certificate must then be trusted before the password goes out.
#include "reader/pop3_client.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/tcp_client.h"
#include "formats/mailbox.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "reader/headers.h"
#include "reader/line_io.h"
#include "reader/mailbox_index.h"
#include "reader/reader_state.h"
#include "tls/tls.h"

namespace reader {

SOCKET sktPop = INVALID_SOCKET;
SOCKET sktPopList = INVALID_SOCKET;
int bConnected = 0;
int bCheckInProgress = 0;
unsigned nLastListed = 0;

namespace {

constexpr const char* kReaderVersion = "94.02.10";

// Asks until something is entered; false when the prompt was cancelled (a
// person who closes the prompt gives up the logon, and a headless reader
// never waits for one).
bool AskUntilGiven(const char* prompt, bool password, char* value, std::size_t cap) {
  while (*value == '\0') {
    std::string answer;
    if (!AskInput(prompt, password, &answer)) return false;
    std::snprintf(value, cap, "%s", answer.c_str());
  }
  return true;
}

// The messages of a listing run: one list line per message whose header
// TOP returns. False when a command or read failed (the rest is drained).
bool ListOne(SOCKET s, unsigned i, unsigned* count) {
  if (PopCommand(s, "TOP %u 2", i) == REPLY_POSITIVE && ReadMass(s, RetrievalFile().c_str(), 0) == 0) {
    AddListLine(i, nHdrLines, 0);
    nLastListed = i;
    ++*count;
    return true;
  }
  DrainReplies(s);
  return false;
}

// The first number after the first space of the last reply; 0 without one.
unsigned FirstNumberOfReply() {
  const char* p = std::strchr(szMsgBuf, ' ');
  if (!p) return 0;
  while (*p == ' ') ++p;
  return (unsigned)std::strtoul(p, nullptr, 10);
}

// Writes one data line of a multi-line reply as it was sent: the extra "."
// of a line that begins with "." comes off, a line that begins with "From "
// gets ">" in front (the mailbox escaping rule), blanks at its end stay.
bool WriteDataLine(DFILE* f, const char* raw, int len, bool lineStart, bool ended) {
  if (lineStart && len > 0 && raw[0] == '.') {
    ++raw;
    --len;
  }
  bool ok = true;
  if (lineStart && len >= 5 && IsMessageSeparator(raw)) ok = dfputc('>', f) != EOF;
  if (ok && len > 0) ok = dfwrite(raw, 1, (std::size_t)len, f) == (std::size_t)len;
  if (ok && ended) ok = dfputc('\n', f) != EOF;
  return ok;
}

// TLS on the connection with the host's certificate checked; the log
// tells the outcome.
bool StartTls(SOCKET s, const char* host) {
  std::string why;
  if (!ConnStartTls(s, host, &why)) {
    DoWindowPrintf(hWndMain, "[E] TLS with %s failed: %s", host, why.c_str());
    // The logon failure that follows says why, not only that TLS failed.
    std::snprintf(szMsgBuf, sizeof szMsgBuf, "TLS: %s", why.c_str());
    return false;
  }
  DoWindowPrintf(hWndMain, "TLS with %s: %s", host, tls::Describe(s).c_str());
  return true;
}

// Asks for the host's capabilities and begins TLS when it offers STLS. A
// host without CAPA or STLS is served in the clear unless TLS is required.
// Once STLS was accepted there is no way back to the clear: a failed
// handshake (or a certificate that is not trusted) ends the logon before
// the password is sent. False: no logon (szMsgBuf tells why).
bool NegotiateStls(SOCKET s, const char* host) {
  bool offered = false;
  if (PopTransact(s, "CAPA") == REPLY_POSITIVE) {
    for (;;) {
      ReadLine(s);
      if (bAborted) return false;
      if (nReplyStatus == REPLY_END) break;
      if (strcasecmp(szMsgBuf, "STLS") == 0) offered = true;
    }
  }
  if (bAborted) return false;
  if (!offered) {
    if (nPopTls != POP_TLS_REQUIRED) return true;
    DoWindowPrintf(hWndMain, "[E] %s offers no STLS, and TLS is required", host);
    std::snprintf(szMsgBuf, sizeof szMsgBuf, "%s", "TLS is required and the host offers no STLS");
    return false;
  }
  if (PopTransact(s, "STLS") != REPLY_POSITIVE) {
    if (bAborted || nPopTls == POP_TLS_REQUIRED) return false;
    return true;
  }
  return StartTls(s, host);
}

}  // namespace

SOCKET PopLogon(const char* host) {
  if (bConnected) {
    DoWindowPrintf(hWndMain, "[E] Already connected!");
    return INVALID_SOCKET;
  }
  RaiseBusy();
  std::string why;
  SOCKET s = ConnOpen(host, nPopTls == POP_TLS_PORT ? "pop3s" : "pop3", &why);
  if (s == INVALID_SOCKET) {
    DoWindowPrintf(hWndMain, "[E] connection failed: %s", why.c_str());
    LowerBusy();
    return INVALID_SOCKET;
  }
  if (nPopTls == POP_TLS_PORT && !StartTls(s, host)) {
    LowerBusy();
    ConnClose(s);
    return INVALID_SOCKET;
  }
  sockaddr_storage local{};
  int len = (int)sizeof local;
  if (winsock::getsockname(s, &local, &len) != 0) {
    ReportWindowWSError(hWndMain, "[E] getsockname", WSAGetLastError());
    LowerBusy();
    ConnClose(s);
    return INVALID_SOCKET;
  }
  nReplyStatus = REPLY_NEGATIVE;
  const int greeting = PopReadReply(s);
  LowerBusy();
  bool ok = greeting == REPLY_POSITIVE && !bAborted;
  if (ok && nPopTls != POP_TLS_PORT) ok = NegotiateStls(s, host);
  if (ok) {
    ok = AskUntilGiven("Must have userid for POP host!", false, szPopUserID.data(), szPopUserID.capacity()) &&
         AskUntilGiven("Must have password for POP host!", true, szPopPassword.data(),
                       szPopPassword.capacity());
    szDlgEdit.clear();  // the next prompt must not offer the password
    if (!ok) std::snprintf(szMsgBuf, sizeof szMsgBuf, "%s", "no user id or password given");
  }
  if (ok) {
    DoWindowPrintf(hWndMain, "Logging on...");
    ok = PopCommand(s, "USER %s", szPopUserID.c_str()) == REPLY_POSITIVE &&
         PopCommand(s, "PASS %s", szPopPassword.c_str()) == REPLY_POSITIVE;
  }
  if (!ok) {
    DoWindowPrintf(hWndMain, "[E] logon failure (%s), so quitting", szMsgBuf);
    ConnClose(s);
    return INVALID_SOCKET;
  }
  bConnected = 1;
  DoWindowPrintf(hWndMain, "Logged on %s", host);
  return s;
}

int PopTransact(SOCKET s, const char* command) {
  nReplyStatus = REPLY_NEGATIVE;
  if (strncasecmp(command, "PASS ", 5) == 0) {
    DoWindowPrintf(hWndMain, "[I]>PASS xxxx");
  } else {
    DoWindowPrintf(hWndMain, "[I]>%s", command);
  }
  if (s == INVALID_SOCKET) {
    DoWindowPrintf(hWndMain, "[E] Not connected!");
    return REPLY_NEGATIVE;
  }
  if (SendPacket(s, command) == -1) return REPLY_NEGATIVE;
  return PopReadReply(s);
}

int PopCommand(SOCKET s, const char* fmt, ...) {
  char cmd[90];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(cmd, sizeof cmd, fmt, ap);
  va_end(ap);
  const int r = PopTransact(s, cmd);
  std::memset(cmd, 0, sizeof cmd);
  return r;
}

int PopReadReply(SOCKET s) {
  if (s == INVALID_SOCKET) return REPLY_POSITIVE;
  RaiseBusy();
  ReadLine(s);
  DoWindowPrintf(hWndMain, "[I]<%s", szMsgBuf);
  LowerBusy();
  return nReplyStatus;
}

int ReadMass(SOCKET s, const char* path, int save) {
  if (s == INVALID_SOCKET || !bConnected) return 1;
  RaiseBusy();
  ClearHeaderFields();
  nHdrLines = 0;
  int inHeader = 1;
  nReplyStatus = REPLY_NEGATIVE;
  long total = 0;
  DFILE* f = nullptr;
  if (save) {
    f = dfopen(path, "w");
    if (!f) DoWindowPrintf(hWndMain, "[E] failed to open file %s (%u)", path, (unsigned)errno);
  }
  bool written = true;
  bool lineStart = true;
  const std::time_t t0 = std::time(nullptr);
  for (;;) {
    const int len = ReadLine(s);
    if (bAborted || nReplyStatus == REPLY_END) break;
    if (f && written) written = WriteDataLine(f, szRawLine, nRawLength, lineStart, bLineEnded);
    if (inHeader && lineStart) {
      std::string line(szMsgBuf[0] == '.' ? szMsgBuf + 1 : szMsgBuf);
      inHeader = ParseHeaderLine(line.data(), inHeader);
      ++nHdrLines;
    }
    lineStart = bLineEnded;
    total += len;
    nReplyStatus = REPLY_NEGATIVE;
  }
  const bool failedRead = bAborted != 0;
  const std::time_t t1 = std::time(nullptr);
  int result = 0;
  if (save) {
    if (!f) {
      result = 1;
    } else {
      if (dferror(f)) written = false;
      if (dfclose(f) != 0) written = false;
      if (!written) {
        DoWindowPrintf(hWndMain, "[E] failed to write file %s", path);
        result = 1;
      }
    }
  }
  if (failedRead) {
    DoWindowPrintf(hWndMain, "[E] readmass: %s", ReturnWSError(WSAGetLastError(), nullptr));
    if (total == 0) {
      LowerBusy();
      return 1;
    }
    result = 1;
  }
  DoWindowPrintf(hWndMain, "[I] Received %ld characters in %ld seconds, transfer %s", total, (long)(t1 - t0),
                 result == 0 ? "succeeded" : "failed");
  LowerBusy();
  return result;
}

void DrainReplies(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  bAborted = 0;
  while (!bAborted) {
    const unsigned saved = nReadTimeout;
    nReadTimeout = 1000;
    ReadLine(s);
    nReadTimeout = saved;
  }
}

unsigned PopStat(SOCKET s) {
  if (PopCommand(s, "STAT") != REPLY_POSITIVE) return 0;
  return FirstNumberOfReply();
}

unsigned PopLast(SOCKET s) {
  if (PopCommand(s, "LAST") != REPLY_POSITIVE) return 0;
  return FirstNumberOfReply();
}

int PopRset(SOCKET s) {
  return PopCommand(s, "RSET");
}

int PopNoop(SOCKET s) {
  return PopCommand(s, "NOOP");
}

int PopDele(SOCKET s, unsigned n) {
  return PopCommand(s, "DELE %u", n);
}

SOCKET PopQuit(SOCKET s) {
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  DoWindowPrintf(hWndMain, "updating and closing remote mailbox");
  if (PopCommand(s, "QUIT") == REPLY_POSITIVE) return ConnClose(s);
  return s;
}

int RetrieveMessage(SOCKET s, unsigned n, const char* path, int del) {
  int status = PopCommand(s, "RETR %u", n);
  bool appended = false;
  if (status == REPLY_POSITIVE) status = ReadMass(s, path, 1);
  if (status == 0) {
    const int lock = SetLocks(hWndMain, szMailboxPath);
    if (lock != 0) {
      char when[40];
      CtimeText((long)std::time(nullptr), when);
      // The separator names the sender as the message has it (not the
      // value decoded for the screen), cut as the field is.
      const std::string from = szRawFrom.substr(0, szHdrFrom.capacity() - 1);
      char head[600];
      std::snprintf(head, sizeof head,
                    "From %s %s\r\nReceived: from %s by %s (WS_ORVEX-%s)\r\n  id %s%05u; %s\r\n",
                    from.c_str(), when, szPopHost.c_str(), szLocalHost.c_str(), kReaderVersion, "PA",
                    nInstanceId, when);
      bool bodyError = false;
      appended = AppendToMailbox(szMailboxPath, head, path, &bodyError) == 1;
      ReleaseLocks(lock);
      if (!appended)
        DoWindowPrintf(hWndMain, "[E] failed to append message %u to %s", n, szMailboxPath.c_str());
    }
  }
  FileDelete(path);
  if (appended && del) return PopCommand(s, "DELE %u", n);
  return status;
}

namespace {

// Holds bCheckInProgress for the length of one check; a check asked for
// while another runs is refused with a log line.
class CheckGuard {
 public:
  CheckGuard() : taken_(!bCheckInProgress) {
    if (taken_) {
      bCheckInProgress = 1;
    } else {
      DoWindowPrintf(hWndMain, "[E] check already in progress");
    }
  }
  ~CheckGuard() {
    if (taken_) bCheckInProgress = 0;
  }
  CheckGuard(const CheckGuard&) = delete;
  CheckGuard& operator=(const CheckGuard&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  bool taken_;
};

// Lists the host's messages first..last in the message list, then removes
// the retrieval file; returns how many were listed.
unsigned ListRange(SOCKET s, unsigned first, unsigned last) {
  unsigned count = 0;
  for (unsigned i = first; i <= last; ++i) {
    DoWindowPrintf(hWndMain, "processing msg %u of %u", i - first + 1, last - first + 1);
    if (!ListOne(s, i, &count)) break;
  }
  FileDelete(RetrievalFile().c_str());
  return count;
}

}  // namespace

unsigned CheckPopMail(const char* host) {
  const CheckGuard check;
  if (!check) return 0;
  const SOCKET s = PopLogon(host);
  if (s == INVALID_SOCKET) return 0;
  sktPop = s;
  const unsigned n = PopStat(sktPop);
  for (unsigned i = 1; i <= n; ++i) {
    if (RetrieveMessage(sktPop, i, RetrievalFile().c_str(), bPopDelete) != 0) {
      DrainReplies(sktPop);
      break;
    }
  }
  const SOCKET left = PopQuit(sktPop);
  if (left != INVALID_SOCKET) ConnClose(left);
  sktPop = INVALID_SOCKET;
  bConnected = 0;
  return n;
}

unsigned PopReadAll(SOCKET s) {
  if (s == INVALID_SOCKET) return 0;
  const unsigned n = PopStat(s);
  unsigned count = 0;
  for (unsigned i = 1; i <= n; ++i) {
    if (RetrieveMessage(s, i, RetrievalFile().c_str(), bPopDelete) != 0) {
      DrainReplies(s);
    } else {
      ++count;
    }
  }
  DoWindowPrintf(hWndMain, "Retrieved %u messages", count);
  return count;
}

unsigned ListHostMessages(SOCKET s) {
  const CheckGuard check;
  if (!check) return 0;
  const unsigned n = PopStat(s);
  const unsigned count = ListRange(s, 1, n);
  if (count > 0) DoWindowPrintf(hWndMain, "processed %u messages", count);
  return n;
}

unsigned CheckNewHostMessages(SOCKET s) {
  const CheckGuard check;
  if (!check) return 0;
  const unsigned n = PopStat(s);
  if (n > nLastListed) {
    const unsigned count = ListRange(s, nLastListed + 1, n);
    if (count > 0) DoWindowPrintf(hWndMain, "processed %u new messages", count);
  } else {
    DoWindowPrintf(hWndMain, "no new messages");
  }
  return n;
}

}  // namespace reader
