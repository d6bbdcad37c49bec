// ws_passwd USER: sets the POP3 password of a local user. The password is
// the first line of standard input (typed without echo when standard input
// is a terminal) and is stored in its hashed form in the PASSWORD key of
// the user's section of the suite's configuration file, which is found as
// the programs find it: WS_ORVEX.INI in the current directory first, else
// the one in the settings directory.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/startup.h"
#include "common/users.h"

namespace {

// The first line of standard input without its line end.
bool ReadPassword(std::string* out) {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  while (!out->empty() && (out->back() == '\r' || out->back() == '\n')) out->pop_back();
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: ws_passwd USER  (the password is read from standard input)\n");
    return 2;
  }
  const char* user = argv[1];
  LocateMailTree();
  if (!IsLocalUser(user)) {
    std::fprintf(stderr, "ws_passwd: %s is not a user of %s\n", user, szSysUserFile.c_str());
    return 1;
  }

  std::string password;
  if (!ReadPassword(&password) || password.empty()) {
    std::fprintf(stderr, "ws_passwd: no password given\n");
    return 1;
  }
  const std::string stored = HashPassword(password.c_str());
  if (stored.empty() || !IniWriteText(user, "PASSWORD", stored.c_str()) ||
      !CheckUserPassword(user, password.c_str())) {
    std::fprintf(stderr, "ws_passwd: cannot store the password in %s\n", szSysIniFile.c_str());
    return 1;
  }
  std::printf("Password of %s set.\n", user);
  return 0;
}
