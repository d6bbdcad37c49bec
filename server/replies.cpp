// The reply senders: one reply line (an SMTP code, or a POP3 "+OK " or
// "-ERR "), logged when the server logs its replies, into the slot's output
// queue.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logwindow/logwindow.h"
#include "server/skeleton.h"
#include "server/slot_state.h"

namespace server {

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

}  // namespace server
