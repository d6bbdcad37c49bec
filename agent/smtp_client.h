// The SMTP client: one message to one recipient through one server, with
// every command and reply line shown in the log window.
#pragma once

#include "platform/winsock.h"

namespace agent {

// 1 when the server accepted the message for `recip`, 0 otherwise.
int RemoteDeliver(const char* body, const char* sender, const char* host, const char* recip);
// Formats a command, logs it as "[%u] OUT> \"%s\"" and sends it.
int smtpClientSendPacket(SOCKET s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Reads a whole (possibly multi-line) reply, logging each line; the first
// character of its last line, 0 when the socket is INVALID_SOCKET.
char smtpReadDisplayLine(SOCKET s);

}  // namespace agent
