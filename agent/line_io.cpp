// The agent's blocking line layer. Receives ask for at most 82 bytes and a
// line is cut after 1005; bytes that arrive past the end of a line are kept
// in `overflow` for the next read. Every receive arms timer 10 of the main
// window; the main window's timer handler cancels a receive that hangs.
#include "agent/line_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/agent_state.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "tls/tls.h"

namespace agent {

int bCmdInProgress = 0;
char szSendPkt[4096];
char szMsgBuf[4096];
int iCode = 0;
unsigned nReadTimeoutMs = WATCHDOG_MS;

namespace {
char overflow[1024];
char* overflowptr = nullptr;
}  // namespace

void ResetLineInput() {
  overflowptr = nullptr;
}

int SendPacket(SOCKET s, const char* line) {
  if (s == INVALID_SOCKET) return -1;
  if (bCmdInProgress > 0) {
    DoWindowPrintf(hWndMain, "command in progress, ignored");
    return -1;
  }
  ++bCmdInProgress;
  std::size_t n = std::strlen(line);
  if (n > (std::size_t)SEND_LINE_MAX) n = SEND_LINE_MAX;
  std::memmove(szSendPkt, line, n);
  szSendPkt[n] = '\r';
  szSendPkt[n + 1] = '\n';
  szSendPkt[n + 2] = '\0';
  const int r = sendstr(s, szSendPkt, (int)n + 2);
  --bCmdInProgress;
  return r;
}

int SendMassFile(SOCKET s, DFILE* f, const char* endLine) {
  if (s == INVALID_SOCKET || !f) return 0;
  ++bCmdInProgress;
  // The file is read in pieces and sent in large writes; the end line goes
  // out in the write of the message's last bytes, so the peer gets the
  // whole end of the message at once and answers it at once.
  constexpr std::size_t kPiece = 8192;
  // Held bytes are sent once they may not take another piece (doubled at
  // worst) and still leave room for the line end and the end line.
  constexpr std::size_t kRoom = 2 * kPiece;
  constexpr std::size_t kOut = 2 * kRoom + 2 + SEND_LINE_MAX + 2;
  static char piece[kPiece];
  static char out[kOut];
  std::size_t n = 0;
  bool lineStart = true;
  bool any = false;
  char last = '\n';
  bool failed = false;
  std::size_t got;
  while (!failed && (got = dfread(piece, 1, kPiece, f)) > 0) {
    for (std::size_t i = 0; i < got; ++i) {
      const char c = piece[i];
      if (lineStart && c == '.') out[n++] = '.';
      out[n++] = c;
      lineStart = (c == '\n');
    }
    any = true;
    last = piece[got - 1];
    if (n > kRoom) {
      failed = sendstr(s, out, (int)n) != (int)n;  // reported by sendstr
      n = 0;
    }
  }
  if (!failed) {
    if (any && last != '\n') {
      out[n++] = '\r';
      out[n++] = '\n';
    }
    if (endLine) {
      std::size_t e = std::strlen(endLine);
      if (e > (std::size_t)SEND_LINE_MAX) e = SEND_LINE_MAX;
      for (std::size_t i = 0; i < e; ++i) out[n++] = endLine[i];
      out[n++] = '\r';
      out[n++] = '\n';
    }
    if (n > 0) sendstr(s, out, (int)n);
  }
  --bCmdInProgress;
  return 1;
}

int SendMass(SOCKET s, const char* path) {
  if (s == INVALID_SOCKET) return 0;
  DFILE* f = dfopen(path, "rb");
  if (!f) {
    DoWindowPrintf(hWndMain, "failed to open file %s (%u)", path, (unsigned)errno);
    return 0;
  }
  const int r = SendMassFile(s, f);
  dfclose(f);
  return r;
}

int ReadLine(SOCKET s) {
  if (s == INVALID_SOCKET) return 0;
  ++bCmdInProgress;
  KillTimer(hWndMain, WATCHDOG_TIMER);
  bAborted = 0;
  std::memset(szMsgBuf, 0, 1024);
  iCode = 0;
  int collected = 0;
  int last = 1;  // result of the last receive
  bool done = false;

  if (overflowptr) {
    while (*overflowptr && *overflowptr != '\n') szMsgBuf[collected++] = *overflowptr++;
    if (*overflowptr == '\n') {
      szMsgBuf[collected++] = *overflowptr++;
      done = true;
    } else {
      overflowptr = nullptr;
    }
  }

  bool closing = false;  // the program is asked to close: wait for nothing
  while (!done) {
    SetTimer(hWndMain, WATCHDOG_TIMER, nReadTimeoutMs);
    if (collected >= READ_COLLECT || bAborted) break;
    if (bCloseRequested) {
      closing = true;
      break;
    }
    last = tls::recv(s, szMsgBuf + collected, READ_PIECE, 0);
    if (last <= 0) break;
    KillTimer(hWndMain, WATCHDOG_TIMER);
    char* piece = szMsgBuf + collected;
    int end = 0;
    while (end < last && piece[end] != '\n' && piece[end] != '\0') ++end;
    if (end < last - 1) {
      // The line ends inside this piece: keep what follows for the next read.
      const int rest = last - end - 1;
      std::memcpy(overflow, piece + end + 1, rest);
      overflow[rest] = '\0';
      overflowptr = overflow;
      collected += end + 1;
      break;
    }
    collected += last;
    if (piece[last - 1] == '\n') break;
  }
  KillTimer(hWndMain, WATCHDOG_TIMER);
  if (closing) {
    bAborted = 1;
  } else if (!done) {
    if (last < 0) {
      ReportWindowWSError(hWndMain, "rl-recv", WSAGetLastError());
      bAborted = 1;
    } else if (last == 0) {
      bAborted = 1;
    }
  }

  szMsgBuf[collected] = '\0';
  iCode = std::atoi(szMsgBuf);
  if (szMsgBuf[0] < '0' || szMsgBuf[0] > '9') iCode = 0;
  if (bAborted) iCode = 421;
  int len = (int)std::strlen(szMsgBuf);
  while (len > 0 && (szMsgBuf[len - 1] == '\n' || szMsgBuf[len - 1] == '\r' || szMsgBuf[len - 1] == ' ')) {
    szMsgBuf[--len] = '\0';
  }
  --bCmdInProgress;
  return len;
}

}  // namespace agent
