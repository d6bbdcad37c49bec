// ws_oxn: the SMTP listener. Takes mail for local users on port 25 into the
// spool and starts the delivery agent for each message and for queue runs.
#include "listener/listener_window.h"
#include "listener/smtp_session.h"
#include "server/skeleton.h"

int main() {
  int code = 0;
  if (!listener::StartListener(&code)) return code;
  code = RunMessageLoop();
  server::Finishup();
  server::LogServerStopped("WS_OXN", listener::szSmtpVersion, code);
  return code;
}
