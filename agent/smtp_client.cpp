// RemoteDeliver walks the fixed RFC 821 sequence - greeting, HELO, MAIL,
// RCPT, DATA, the body, "." - each step with the reply class it needs, and
// ends every connected exchange with QUIT. The body file is opened before
// the connection, so a missing body never turns into an empty message.
#include "agent/smtp_client.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/line_io.h"
#include "agent/local_delivery.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace agent {

namespace {
char szCommand[256];

// One step of the exchange: the command to send (none for the greeting, the
// body for the end of data) and the first digit its reply must have.
enum class Step { Greeting, Helo, Mail, Rcpt, Data, Body };
struct StepRule {
  Step step;
  char want;
};
constexpr StepRule kSteps[] = {
    {Step::Greeting, '2'}, {Step::Helo, '2'}, {Step::Mail, '2'},
    {Step::Rcpt, '2'},     {Step::Data, '3'}, {Step::Body, '2'},
};
}  // namespace

int smtpClientSendPacket(SOCKET s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = std::vsnprintf(szCommand, sizeof szCommand, fmt, ap);
  va_end(ap);
  if (r < 0) return -1;
  DoWindowPrintf(hWndMain, "[%u] OUT> \"%s\"", (unsigned)s, szCommand);
  return SendPacket(s, szCommand);
}

char smtpReadDisplayLine(SOCKET s) {
  if (s == INVALID_SOCKET) return 0;
  ++bCmdInProgress;
  do {
    ReadLine(s);
    DoAddWindowLine(hWndMain, szMsgBuf);
  } while (std::strlen(szMsgBuf) > 3 && szMsgBuf[3] == '-');
  --bCmdInProgress;
  return szMsgBuf[0];
}

int RemoteDeliver(const char* body, const char* sender, const char* host, const char* recip) {
  DoWindowPrintf(hWndMain, "Remote delivery to %s at %s from %s", recip, host, sender);
  AddId(recip);
  int result = 1;
  DFILE* bf = dfopen(body, "rb");
  if (!bf) {
    DoWindowPrintf(hWndMain, "failed to open file %s (%u)", body, (unsigned)errno);
    result = 0;
  } else {
    smtp_client_skt = connectTCP(host, "SMTP");
    if (smtp_client_skt == INVALID_SOCKET) {
      result = 0;
    } else {
      ResetLineInput();
      for (const StepRule& rule : kSteps) {
        int sent = 0;
        switch (rule.step) {
          case Step::Greeting:
            sent = 1;
            break;
          case Step::Helo:
            sent = smtpClientSendPacket(smtp_client_skt, "HELO %s", szLocalHost.c_str());
            break;
          case Step::Mail:
            sent = smtpClientSendPacket(smtp_client_skt, "MAIL From:%s", sender);
            break;
          case Step::Rcpt:
            sent = smtpClientSendPacket(smtp_client_skt, "RCPT To:<%s>", recip);
            break;
          case Step::Data:
            sent = smtpClientSendPacket(smtp_client_skt, "DATA");
            break;
          case Step::Body:
            SendMassFile(smtp_client_skt, bf);
            sent = smtpClientSendPacket(smtp_client_skt, ".");
            break;
        }
        const char reply = sent > 0 ? smtpReadDisplayLine(smtp_client_skt) : 0;
        if (reply != rule.want) {
          DoWindowPrintf(hWndMain, "errexit %c", reply);
          result = 0;
          break;
        }
      }
      smtpClientSendPacket(smtp_client_skt, "QUIT");
      smtpReadDisplayLine(smtp_client_skt);
      smtp_client_skt = MyClose(hWndMain, smtp_client_skt);
    }
    dfclose(bf);
  }
  DoWindowPrintf(hWndMain, "Remote %s to %s at %s from %s", result ? "successful" : "failed", recip, host,
                 sender);
  return result;
}

}  // namespace agent
