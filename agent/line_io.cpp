// The agent's line layer: its channel of the client line layer (client/),
// which also stops a read when the program is asked to close, and the SMTP
// data sender, which doubles leading dots and sends in large writes.
#include "agent/line_io.h"

#include <cerrno>
#include <cstring>

#include "agent/agent_state.h"
#include "client/line_layer.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace agent {

int bCmdInProgress = 0;
char szSendPkt[4096];
char szMsgBuf[4096];
int iCode = 0;
unsigned nReadTimeoutMs = WATCHDOG_MS;

namespace {
client::Channel channel{[] { ++bCmdInProgress; },
                        [] { --bCmdInProgress; },
                        [] { return bCmdInProgress > 0; },
                        &nReadTimeoutMs,
                        &bCloseRequested,
                        "",
                        {},
                        nullptr};
}  // namespace

void ResetLineInput() {
  client::ResetInput(channel);
}

int SendPacket(SOCKET s, const char* line) {
  return client::SendLine(channel, s, line, szSendPkt);
}

bool ConnStartTls(SOCKET s, const char* host, bool verify, std::string* why) {
  return client::StartTls(channel, s, host, verify, why);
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
  iCode = 0;
  client::ReadRawLine(channel, s, szMsgBuf);
  iCode = bAborted ? 421 : client::ReplyCode(szMsgBuf);
  const int len = client::TrimLine(szMsgBuf, (int)std::strlen(szMsgBuf));
  --bCmdInProgress;
  return len;
}

}  // namespace agent
