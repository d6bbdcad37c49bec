// ws_passwd [-C DIR] USER: sets the POP3 password of a local user. The
// password is the first line of standard input (typed without echo when
// standard input is a terminal) and is stored in its hashed form in the
// PASSWORD key of the user's section of the suite's configuration file,
// which is found as the programs find it: WS_ORVEX.INI in the current
// directory (or DIR) first, else the one in the settings directory.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin_tool.h"
#include "common/command_line.h"
#include "common/startup.h"
#include "common/users.h"

int main(int argc, char** argv) {
  const ProgramUsage usage = {
      "ws_passwd",
      WS_SUITE_VERSION,
      "usage: ws_passwd [-C DIR] USER  (the password is read from standard input)\n"
      "       ws_passwd --help | --version\n",
  };
  std::vector<std::string> args(argv, argv + argc);
  const CommandLineVerdict verdict = AnswerHelpOrVersion(usage, args);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  if (!admin::OpenInstallation("ws_passwd", &args)) return 1;
  if (args.size() >= 2 && args[1].size() > 1 && args[1][0] == '-')
    return ExitStatusOf(RefuseOption(usage, args[1]));
  if (args.size() != 2 || args[1].empty())
    return ExitStatusOf(RefuseCommandLine(usage, "one user id, please"));
  const char* user = args[1].c_str();
  if (!IsLocalUser(user)) {
    std::fprintf(stderr, "ws_passwd: %s is not a user of %s\n", user, admin::Native(szSysUserFile).c_str());
    return 1;
  }

  std::string password;
  if (!admin::ReadPassword(&password) || password.empty()) {
    std::fprintf(stderr, "ws_passwd: no password given\n");
    return 1;
  }
  const std::string stored = HashPassword(password.c_str());
  if (stored.empty() || !IniWriteText(user, "PASSWORD", stored.c_str()) ||
      !CheckUserPassword(user, password.c_str())) {
    std::fprintf(stderr, "ws_passwd: cannot store the password in %s\n", admin::ConfigPath().c_str());
    return 1;
  }
  std::printf("Password of %s set.\n", user);
  return 0;
}
