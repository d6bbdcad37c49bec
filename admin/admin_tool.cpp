// The shared part of the administration tools: opening the installation
// (with "-C DIR" and the switch to its owner when run as root), reading a
// password or an answer, and the rules for names typed on a command line.
#include "admin/admin_tool.h"

#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/startup.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/winapi.h"

namespace admin {

namespace {

// The owner of the installation: of its configuration file, else of its
// mail directory. False when neither exists.
bool InstallationOwner(uid_t* uid, gid_t* gid) {
  struct stat st {};
  if (stat(ConfigPath().c_str(), &st) != 0 && stat(Native(szMailDir).c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

bool ActAsOwner(const char* prog) {
  if (geteuid() != 0) return true;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!InstallationOwner(&uid, &gid) || uid == 0) return true;
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    std::fprintf(stderr, "%s: cannot act as the owner (uid %u) of %s: %s\n", prog, (unsigned)uid,
                 ConfigPath().c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool AllowedChar(char c, const char* extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr(extra, c) != nullptr);
}

}  // namespace

bool OpenInstallation(const char* prog, std::vector<std::string>* args) {
  if (args->size() >= 3 && (*args)[1] == "-C") {
    const std::string dir = (*args)[2];
    if (chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "%s: cannot change into %s: %s\n", prog, dir.c_str(), std::strerror(errno));
      return false;
    }
    args->erase(args->begin() + 1, args->begin() + 3);
  }
  // Message boxes of the shared code (a stale lock, a failed first start)
  // are written out, never drawn.
  SetHeadless(true);
  LocateMailTree();
  return ActAsOwner(prog);
}

bool CreateMailTree(const char* prog) {
  if (InitializeMail(0, "ADM")) return true;
  std::fprintf(stderr, "%s: cannot create the mail directory %s\n", prog, Native(szMailDir).c_str());
  return false;
}

std::string Native(const char* suitePath) {
  return NativePath(suitePath);
}

std::string ConfigPath() {
  return ProfilePath(szSysIniFile);
}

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
  // The POP3 server drops trailing blanks from a PASS argument, so they are
  // no part of a stored password either.
  while (!out->empty() &&
         (out->back() == '\r' || out->back() == '\n' || out->back() == ' ' || out->back() == '\t'))
    out->pop_back();
  return got;
}

bool Confirm(const char* question) {
  std::fprintf(stderr, "%s [y/N] ", question);
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::fputs("\n", stderr);
    return false;
  }
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

bool IsValidUserId(const std::string& name, std::string* why) {
  if (name.empty() || name.size() > 8) {
    *why = "a user id has 1 to 8 characters (it names the mailbox file)";
    return false;
  }
  if (!AllowedChar(name[0], "")) {
    *why = "a user id begins with a letter or a digit";
    return false;
  }
  for (char c : name) {
    if (!AllowedChar(c, "-_")) {
      *why = "a user id holds only letters, digits, \"-\" and \"_\"";
      return false;
    }
  }
  for (const char* reserved : {"CFG", "SPOOL", "LOCKS"}) {
    if (strcasecmp(name.c_str(), reserved) == 0) {
      *why = "the mail directory uses that name itself";
      return false;
    }
  }
  return true;
}

bool IsValidAliasName(const std::string& name, std::string* why) {
  if (name.empty() || name.size() > 19) {
    *why = "an alias name has 1 to 19 characters";
    return false;
  }
  for (char c : name) {
    if (!AllowedChar(c, ".-_+")) {
      *why = "an alias name holds only letters, digits, \".\", \"-\", \"_\" and \"+\"";
      return false;
    }
  }
  return true;
}

bool TakeOption(const std::vector<std::string>& args, std::size_t* i, const char* name, std::string* value) {
  const std::string& a = args[*i];
  const std::size_t n = std::strlen(name);
  if (a.compare(0, n, name) != 0) return false;
  if (a.size() > n && a[n] == '=') {
    *value = a.substr(n + 1);
    return true;
  }
  if (a.size() == n && *i + 1 < args.size()) {
    *value = args[++*i];
    return true;
  }
  return false;
}

}  // namespace admin
