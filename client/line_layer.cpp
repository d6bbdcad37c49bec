// The client line layer. Receives ask for at most 82 bytes and a line is cut
// after about 1005; bytes that arrive past the end of a line are kept in the
// channel for the next read. Every receive arms timer 10 of the main window,
// whose handler cancels a receive that waits longer than the channel's
// time-out. On a TLS connection the receives go through the session (tls/).
#include "client/line_layer.h"

#include <cstdlib>
#include <cstring>

#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "tls/tls.h"

namespace client {

void ResetInput(Channel& ch) {
  ch.next = nullptr;
}

int SendLine(Channel& ch, SOCKET s, const char* line, char* pkt) {
  if (s == INVALID_SOCKET) return -1;
  if (ch.busy()) {
    DoWindowPrintf(hWndMain, "%scommand in progress, ignored", ch.errorPrefix);
    return -1;
  }
  ch.raise();
  std::size_t n = std::strlen(line);
  if (n > (std::size_t)SEND_LINE_MAX) n = SEND_LINE_MAX;
  std::memmove(pkt, line, n);
  pkt[n] = '\r';
  pkt[n + 1] = '\n';
  pkt[n + 2] = '\0';
  const int r = sendstr(s, pkt, (int)n + 2);
  ch.lower();
  return r;
}

RawLine ReadRawLine(Channel& ch, SOCKET s, char* buf) {
  KillTimer(hWndMain, WATCHDOG_TIMER);
  bAborted = 0;
  std::memset(buf, 0, 1024);
  RawLine line;
  int collected = 0;
  int last = 1;  // result of the last receive

  if (ch.next) {
    while (*ch.next && *ch.next != '\n') buf[collected++] = *ch.next++;
    if (*ch.next == '\n') {
      buf[collected++] = *ch.next++;
      line.ended = true;
    } else {
      ch.next = nullptr;
    }
  }

  bool stopped = false;  // the program is asked to close: wait for nothing
  while (!line.ended) {
    SetTimer(hWndMain, WATCHDOG_TIMER, *ch.timeoutMs);
    if (collected >= READ_COLLECT || bAborted) break;
    if (ch.stop && *ch.stop) {
      stopped = true;
      break;
    }
    last = tls::recv(s, buf + collected, READ_PIECE, 0);
    if (last <= 0) break;
    KillTimer(hWndMain, WATCHDOG_TIMER);
    char* piece = buf + collected;
    int end = 0;
    while (end < last && piece[end] != '\n' && piece[end] != '\0') ++end;
    if (end < last - 1) {
      // The line ends inside this piece: keep what follows for the next read.
      const int rest = last - end - 1;
      std::memcpy(ch.overflow, piece + end + 1, (std::size_t)rest);
      ch.overflow[rest] = '\0';
      ch.next = ch.overflow;
      collected += end + 1;
      line.ended = piece[end] == '\n';
      break;
    }
    collected += last;
    if (piece[last - 1] == '\n') line.ended = true;
    if (line.ended) break;
  }
  KillTimer(hWndMain, WATCHDOG_TIMER);
  buf[collected] = '\0';
  line.length = collected;
  if (stopped) {
    line.aborted = true;
  } else if (!line.ended && (last <= 0 || bAborted)) {
    if (last < 0) {
      const std::string label = std::string(ch.errorPrefix) + "rl-recv";
      ReportWindowWSError(hWndMain, label.c_str(), WSAGetLastError());
    }
    line.aborted = true;
  }
  if (line.aborted) bAborted = 1;
  return line;
}

int ReplyCode(const char* line) {
  return (line[0] >= '0' && line[0] <= '9') ? std::atoi(line) : 0;
}

int TrimLine(char* buf, int len) {
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r' || buf[len - 1] == ' ')) --len;
  buf[len] = '\0';
  return len;
}

bool StartTls(Channel& ch, SOCKET s, const char* host, bool verify, std::string* why) {
  ResetInput(ch);
  // The handshake's receives are cut short like a line's: a peer that
  // stalls in it does not hold the program.
  bAborted = 0;
  SetTimer(hWndMain, WATCHDOG_TIMER, *ch.timeoutMs);
  const bool ok = verify ? tls::StartVerifiedClient(s, host, why) : tls::StartClient(s, nullptr, why);
  KillTimer(hWndMain, WATCHDOG_TIMER);
  return ok;
}

}  // namespace client
