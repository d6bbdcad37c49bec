// The reader's blocking line layer. Receives ask for at most 82 bytes and a
// line is cut after about 1005; bytes that arrive past the end of a line are
// kept for the next read. Every receive arms timer 10 of the main window,
// whose handler cancels a receive that waits longer than nReadTimeout. The
// raw socket calls of the POP3 client are the Conn functions; on a TLS
// connection they go through the session (tls/).
#include "reader/line_io.h"

#include <cstdlib>
#include <cstring>

#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "tls/tls.h"

namespace reader {

int bCmdInProgress = 0;
char szSendPkt[4096];
char szMsgBuf[4096];
char szRawLine[1024];
int nRawLength = 0;
bool bLineEnded = false;
int iCode = 0;
int nReplyStatus = REPLY_NEGATIVE;
unsigned nReadTimeout = 30000;

BusyHook pfnBusyChanged = nullptr;

void RaiseBusy() {
  if (bCmdInProgress++ == 0 && pfnBusyChanged) pfnBusyChanged(true);
}

void LowerBusy() {
  if (--bCmdInProgress == 0 && pfnBusyChanged) pfnBusyChanged(false);
}

namespace {
char overflow[1024];
char* overflowptr = nullptr;
}  // namespace

SOCKET ConnOpen(const char* host, const char* service) {
  overflowptr = nullptr;
  return connectTCP(host, service);
}

bool ConnStartTls(SOCKET s, const char* host, std::string* why) {
  overflowptr = nullptr;
  // The handshake's receives are cut short like a line's: a host that
  // stalls in it does not hold the reader.
  bAborted = 0;
  SetTimer(hWndMain, WATCHDOG_TIMER, nReadTimeout);
  const bool ok = tls::StartVerifiedClient(s, host, why);
  KillTimer(hWndMain, WATCHDOG_TIMER);
  return ok;
}

SOCKET ConnClose(SOCKET s) {
  overflowptr = nullptr;
  return MyClose(hWndMain, s);
}

int ConnSend(SOCKET s, const char* buf, int n) {
  return sendstr(s, buf, n);
}

int ConnRecv(SOCKET s, char* buf, int n) {
  return tls::recv(s, buf, n, 0);
}

int SendPacket(SOCKET s, const char* line) {
  if (s == INVALID_SOCKET) return -1;
  if (bCmdInProgress > 0) {
    DoWindowPrintf(hWndMain, "[E] command in progress, ignored");
    return -1;
  }
  RaiseBusy();
  std::size_t n = std::strlen(line);
  if (n > (std::size_t)SEND_LINE_MAX) n = SEND_LINE_MAX;
  std::memmove(szSendPkt, line, n);
  szSendPkt[n] = '\r';
  szSendPkt[n + 1] = '\n';
  szSendPkt[n + 2] = '\0';
  int r = ConnSend(s, szSendPkt, (int)n + 2);
  if (r <= 0) r = -1;
  LowerBusy();
  return r;
}

int ReadLine(SOCKET s) {
  if (s == INVALID_SOCKET) return 0;
  RaiseBusy();
  KillTimer(hWndMain, WATCHDOG_TIMER);
  bAborted = 0;
  std::memset(szMsgBuf, 0, 1024);
  iCode = 0;
  int collected = 0;
  int last = 1;
  bool ended = false;

  if (overflowptr) {
    while (*overflowptr && *overflowptr != '\n') szMsgBuf[collected++] = *overflowptr++;
    if (*overflowptr == '\n') {
      szMsgBuf[collected++] = *overflowptr++;
      ended = true;
    } else {
      overflowptr = nullptr;
    }
  }

  while (!ended) {
    SetTimer(hWndMain, WATCHDOG_TIMER, nReadTimeout);
    if (collected >= READ_COLLECT || bAborted) break;
    last = ConnRecv(s, szMsgBuf + collected, READ_PIECE);
    if (last <= 0) break;
    KillTimer(hWndMain, WATCHDOG_TIMER);
    char* piece = szMsgBuf + collected;
    int end = 0;
    while (end < last && piece[end] != '\n' && piece[end] != '\0') ++end;
    if (end < last - 1) {
      // The line ends inside this piece: keep what follows for the next read.
      const int rest = last - end - 1;
      std::memcpy(overflow, piece + end + 1, (std::size_t)rest);
      overflow[rest] = '\0';
      overflowptr = overflow;
      collected += end + 1;
      ended = piece[end] == '\n';
      break;
    }
    collected += last;
    if (piece[last - 1] == '\n') {
      ended = true;
      break;
    }
  }
  KillTimer(hWndMain, WATCHDOG_TIMER);
  szMsgBuf[collected] = '\0';
  if (!ended && (last <= 0 || bAborted)) {
    if (last < 0) ReportWindowWSError(hWndMain, "[E] rl-recv", WSAGetLastError());
    bAborted = 1;
    iCode = 421;
    nRawLength = collected;
    std::memcpy(szRawLine, szMsgBuf, (std::size_t)collected);
    bLineEnded = false;
    LowerBusy();
    return 1;
  }
  bLineEnded = ended;
  iCode = (szMsgBuf[0] >= '0' && szMsgBuf[0] <= '9') ? std::atoi(szMsgBuf) : 0;
  int len = (int)std::strlen(szMsgBuf);
  if (len > 0 && szMsgBuf[len - 1] == '\n') --len;
  if (len > 0 && szMsgBuf[len - 1] == '\r') --len;
  nRawLength = len;
  std::memcpy(szRawLine, szMsgBuf, (std::size_t)len);
  while (len > 0 && (szMsgBuf[len - 1] == '\n' || szMsgBuf[len - 1] == '\r' || szMsgBuf[len - 1] == ' '))
    --len;
  szMsgBuf[len] = '\0';
  if (szMsgBuf[0] == '+') {
    nReplyStatus = REPLY_POSITIVE;
  } else if (szMsgBuf[0] == '-') {
    nReplyStatus = REPLY_NEGATIVE;
  } else if (std::strcmp(szMsgBuf, ".") == 0) {
    nReplyStatus = REPLY_END;
  } else {
    nReplyStatus = REPLY_OTHER;
  }
  LowerBusy();
  return len;
}

}  // namespace reader
