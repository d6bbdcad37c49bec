// ws_user: keeps the local users without editing files by hand, with the
// same operations as the "SMTP Mailboxes" dialog (Save, Delete, Exit):
//   ws_user [-C DIR] add NAME [--full-name TEXT] [--address ADDR] [--no-password]
//       adds the user (the password is the first line of standard input)
//   ws_user [-C DIR] remove NAME [--keep-mailbox] [--yes]
//       removes the user; asks before it removes the mailbox
//   ws_user [-C DIR] list
//       one line per user: id, full name, return address, password or not
// The configuration file is found as the programs find it (WS_ORVEX.INI in
// the current directory, or in DIR, first).
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin_tool.h"
#include "common/command_line.h"
#include "common/startup.h"
#include "common/users.h"
#include "formats/mailbox.h"
#include "platform/files.h"

namespace {

constexpr const char* kProg = "ws_user";

const ProgramUsage kUsage = {
    kProg,
    WS_SUITE_VERSION,
    "usage: ws_user [-C DIR] add NAME [--full-name TEXT] [--address ADDR] [--no-password]\n"
    "       ws_user [-C DIR] remove NAME [--keep-mailbox] [--yes]\n"
    "       ws_user [-C DIR] list\n"
    "       ws_user --help | --version\n"
    "The password of a new user is the first line of standard input.\n",
};

int Usage() {
  return ExitStatusOf(RefuseCommandLine(kUsage, "missing or extra arguments"));
}

int UnknownOption(const std::string& word) {
  return ExitStatusOf(RefuseOption(kUsage, word));
}

int Add(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage();
  const std::string& name = args[2];
  std::string fullName, address = name, why;
  bool noPassword = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (admin::TakeOption(args, &i, "--full-name", &fullName) ||
        admin::TakeOption(args, &i, "--address", &address))
      continue;
    if (args[i] == "--no-password") {
      noPassword = true;
      continue;
    }
    if (args[i].rfind("--full-name", 0) == 0 || args[i].rfind("--address", 0) == 0)
      return ExitStatusOf(RefuseCommandLine(kUsage, args[i] + " needs a value"));
    return UnknownOption(args[i]);
  }
  if (!admin::IsValidUserId(name, &why)) {
    std::fprintf(stderr, "%s: \"%s\" is no user id: %s\n", kProg, name.c_str(), why.c_str());
    return 1;
  }
  if (fullName.size() > 78 || address.size() > 78) {
    std::fprintf(stderr, "%s: the full name and the address have at most 78 characters\n", kProg);
    return 1;
  }
  if (!admin::CreateMailTree(kProg)) return 1;
  std::vector<std::string> users = ReadNameTable(NameFile::Users);
  if (FindNameInTable(users, name) >= 0) {
    std::fprintf(stderr, "%s: %s is a user already (ws_passwd %s sets a new password)\n", kProg, name.c_str(),
                 name.c_str());
    return 1;
  }
  std::string password;
  if (!noPassword && (!admin::ReadPassword(&password) || password.empty())) {
    std::fprintf(stderr, "%s: no password given (--no-password adds a user without one)\n", kProg);
    return 1;
  }
  // As Save, then Exit: the section first, so that the user exists for the
  // servers only once it is complete.
  if (!SaveUserEntry(name.c_str(), fullName.c_str(), address.c_str(), password.c_str()) ||
      (!password.empty() && !CheckUserPassword(name.c_str(), password.c_str()))) {
    std::fprintf(stderr, "%s: cannot write section %s of %s\n", kProg, name.c_str(),
                 admin::ConfigPath().c_str());
    return 1;
  }
  users.push_back(name);
  if (!WriteNameTable(NameFile::Users, users)) {
    std::fprintf(stderr, "%s: cannot write %s\n", kProg, admin::Native(szSysUserFile).c_str());
    return 1;
  }
  std::printf("Added user %s (%s) to %s, section [%s] of %s.\n", name.c_str(),
              password.empty() ? "no password: POP3 refuses it until ws_passwd sets one" : "password set",
              admin::Native(szSysUserFile).c_str(), name.c_str(), admin::ConfigPath().c_str());
  return 0;
}

// Removes the mailbox of a user who is no longer listed, under its lock so
// that no delivery or POP3 session is cut.
int RemoveMailbox(const std::string& name) {
  char box[512], popBox[512];
  MailboxPathOf(name.c_str(), box, (int)sizeof box);
  PopBoxPathOf(name.c_str(), popBox, (int)sizeof popBox);
  const int lock = SetLocks(0, box);
  if (!lock) {
    std::fprintf(stderr, "%s: the mailbox %s is in use; it stays\n", kProg, admin::Native(box).c_str());
    return 1;
  }
  int rc = 0;
  if (FileExists(popBox)) {
    std::fprintf(stderr, "%s: a POP3 session works on %s; the mailbox stays\n", kProg,
                 admin::Native(popBox).c_str());
    rc = 1;
  } else if (FileExists(box) && FileDelete(box) != 0) {
    std::fprintf(stderr, "%s: cannot remove %s\n", kProg, admin::Native(box).c_str());
    rc = 1;
  } else {
    std::printf("Removed the mailbox %s.\n", admin::Native(box).c_str());
  }
  ReleaseLocks(lock);
  return rc;
}

int Remove(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage();
  const std::string& name = args[2];
  bool keepMailbox = false, yes = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--keep-mailbox") {
      keepMailbox = true;
    } else if (args[i] == "--yes") {
      yes = true;
    } else {
      return UnknownOption(args[i]);
    }
  }
  std::vector<std::string> users = ReadNameTable(NameFile::Users);
  const int at = FindNameInTable(users, NameFromText(NameFile::Users, name));
  if (name.size() > 8 || at < 0) {
    std::fprintf(stderr, "%s: %s is not a user of %s\n", kProg, name.c_str(),
                 admin::Native(szSysUserFile).c_str());
    return 1;
  }
  const std::string id = users[(std::size_t)at];
  char box[512], popBox[512];
  MailboxPathOf(id.c_str(), box, (int)sizeof box);
  PopBoxPathOf(id.c_str(), popBox, (int)sizeof popBox);
  const bool hasMailbox = FileExists(box) || FileExists(popBox);
  if (hasMailbox && !keepMailbox && !yes) {
    char question[700];
    std::snprintf(question, sizeof question, "Remove %s and the mailbox %s (%ld bytes)?", id.c_str(),
                  admin::Native(box).c_str(), FileSize(box) < 0 ? 0L : FileSize(box));
    if (!admin::Confirm(question)) {
      std::fprintf(stderr, "%s: nothing removed (--keep-mailbox removes the user and keeps the mailbox)\n",
                   kProg);
      return 1;
    }
  }
  // As Delete, then Exit.
  users.erase(users.begin() + at);
  if (!WriteNameTable(NameFile::Users, users)) {
    std::fprintf(stderr, "%s: cannot write %s\n", kProg, admin::Native(szSysUserFile).c_str());
    return 1;
  }
  DeleteUserEntry(id.c_str());
  std::printf("Removed user %s from %s and section [%s] of %s.\n", id.c_str(),
              admin::Native(szSysUserFile).c_str(), id.c_str(), admin::ConfigPath().c_str());
  if (!hasMailbox) return 0;
  if (keepMailbox) {
    std::printf("The mailbox %s stays.\n", admin::Native(box).c_str());
    return 0;
  }
  return RemoveMailbox(id);
}

int List() {
  for (const std::string& id : ReadNameTable(NameFile::Users)) {
    char full[79], addr[79];
    GetUserDetails(id.c_str(), full, sizeof full, addr, sizeof addr);
    std::printf("%s\t%s\t%s\t%s\n", id.c_str(), full, addr,
                UserHasPassword(id.c_str()) ? "password" : "no password");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const CommandLineVerdict verdict = AnswerHelpOrVersion(kUsage, args);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  if (!admin::OpenInstallation(kProg, &args)) return 1;
  if (args.size() < 2) return Usage();
  const std::string& cmd = args[1];
  if (cmd.size() > 1 && cmd[0] == '-') return UnknownOption(cmd);
  if (cmd == "add") return Add(args);
  if (cmd == "remove") return Remove(args);
  if (cmd == "list" && args.size() == 2) return List();
  return Usage();
}
