// ws_oxn: the SMTP listener. Takes mail for local users on port 25 into the
// spool and starts the delivery agent for each message and for queue runs.
#include "common/command_line.h"
#include "listener/listener_window.h"
#include "listener/smtp_session.h"
#include "server/skeleton.h"

namespace {
const ProgramUsage kUsage = {
    "ws_oxn",
    listener::szSmtpVersion,
    "usage: ws_oxn [--help | --version]\n"
    "Takes mail by SMTP (port 25, [_SMTP] of WS_ORVEX.INI) into the spool and\n"
    "starts ws_oxd to deliver it. Without a terminal on standard input it logs\n"
    "to standard output; SIGHUP reads the settings again, SIGUSR1 logs the\n"
    "status, SIGTERM stops it. ws_check checks the settings.\n",
};
}  // namespace

int main(int argc, char** argv) {
  const CommandLineVerdict verdict = CheckNoArguments(kUsage, argc, argv);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  int code = 0;
  if (!listener::StartListener(&code)) return code;
  code = RunMessageLoop();
  server::Finishup();
  server::LogServerStopped("WS_OXN", listener::szSmtpVersion, code);
  return code;
}
