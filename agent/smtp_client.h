// The SMTP client: one message to one recipient through one server (or the
// first of a domain's mail hosts that answers), with every command and
// reply line shown in the log window.
#pragma once

#include <string>
#include <vector>

#include "platform/winsock.h"

namespace agent {

// What the server said to the greeting of EHLO: whether it speaks ESMTP,
// and the keywords of its extensions as sent (after the first line).
struct SmtpServerInfo {
  bool esmtp = false;
  std::vector<std::string> extensions;
};

// 1 when the server accepted the message for `recip`, 0 otherwise.
int RemoteDeliver(const char* body, const char* sender, const char* host, const char* recip);
// The same through the first of `hosts` (a domain's mail hosts, in order)
// that can be reached: each host's addresses are tried in turn, and the
// next address or host is tried while none answers with a greeting. `shown`
// names the destination in the log lines. A failure is recorded in
// lastFailure, permanent when a server refused with a 5xx reply.
int RemoteDeliverTo(const char* body, const char* sender, const char* shown,
                    const std::vector<std::string>& hosts, const char* recip);
// Formats a command, logs it as "[%u] OUT> \"%s\"" and sends it.
int smtpClientSendPacket(SOCKET s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Reads a whole (possibly multi-line) reply, logging each line; the first
// character of its last line, 0 when the socket is INVALID_SOCKET.
char smtpReadDisplayLine(SOCKET s);
// The lines of the reply read last, joined by blanks (for a bounce).
const std::string& LastReplyText();
// Greets the server: EHLO with the host's name, and HELO when the server
// refuses EHLO with a 5xx reply. The reply character ('2' when greeted).
char SmtpClientHello(SOCKET s, SmtpServerInfo* info);
// The MAIL FROM path for an envelope sender: the address between its
// angle brackets (text after the ">" dropped), qualified with `host` when it
// has no domain; "<>" stays empty.
std::string MailFromPath(const char* sender, const char* host);

}  // namespace agent
