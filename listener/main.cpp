// ws_oxn: the SMTP listener. Takes mail for local users on port 25 into the
// spool and starts the delivery agent for each message and for queue runs.
#include "listener/listener_window.h"
#include "listener/smtp_session.h"
#include "server/skeleton.h"

int main() {
  int code = 0;
  if (!StartListener(&code)) return code;
  code = RunMessageLoop();
  Finishup();
  LogServerStopped("WS_OXN", szSmtpVersion, code);
  return code;
}
