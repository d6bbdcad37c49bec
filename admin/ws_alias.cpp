// ws_alias: keeps the system aliases without editing files by hand, with
// the same operations as the "System Aliases" dialog (Save, Delete, Exit):
//   ws_alias [-C DIR] add NAME TARGET    adds the alias, or gives it a new target
//   ws_alias [-C DIR] remove NAME        removes the alias
//   ws_alias [-C DIR] list               one line per alias: name, target
// The configuration file is found as the programs find it (WS_ORVEX.INI in
// the current directory, or in DIR, first).
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin_tool.h"
#include "common/command_line.h"
#include "common/startup.h"
#include "common/users.h"

namespace {

constexpr const char* kProg = "ws_alias";

const ProgramUsage kUsage = {
    kProg,
    WS_SUITE_VERSION,
    "usage: ws_alias [-C DIR] add NAME TARGET\n"
    "       ws_alias [-C DIR] remove NAME\n"
    "       ws_alias [-C DIR] list\n"
    "       ws_alias --help | --version\n",
};

int Add(const std::string& name, const std::string& target) {
  std::string why;
  if (!admin::IsValidAliasName(name, &why)) {
    std::fprintf(stderr, "%s: \"%s\" is no alias name: %s\n", kProg, name.c_str(), why.c_str());
    return 1;
  }
  if (target.empty() || target.size() > 78 || target.find_first_of("\r\n") != std::string::npos) {
    std::fprintf(stderr, "%s: the target is one address of 1 to 78 characters\n", kProg);
    return 1;
  }
  if (!admin::CreateMailTree(kProg)) return 1;
  // Mail for the alias must be able to arrive somewhere.
  const std::string refusal = AliasTargetRefusal(name, target);
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s: %s cannot be the target of %s: %s\n", kProg, target.c_str(), name.c_str(),
                 refusal.c_str());
    return 1;
  }
  std::vector<std::string> aliases = ReadNameTable(NameFile::Aliases);
  const bool known = FindNameInTable(aliases, name) >= 0;
  if (!SaveAliasEntry(name.c_str(), target.c_str())) {
    std::fprintf(stderr, "%s: cannot write [_aliases] of %s\n", kProg, admin::ConfigPath().c_str());
    return 1;
  }
  if (!known) {
    aliases.push_back(name);
    if (!WriteNameTable(NameFile::Aliases, aliases)) {
      std::fprintf(stderr, "%s: cannot write %s\n", kProg, admin::Native(szSysAliasFile).c_str());
      return 1;
    }
  }
  std::printf("%s alias %s = %s in %s and [_aliases] of %s.\n", known ? "Changed" : "Added", name.c_str(),
              target.c_str(), admin::Native(szSysAliasFile).c_str(), admin::ConfigPath().c_str());
  // A target that is no user or alias yet may become one later.
  const AliasResolution end = ResolveAlias(name.c_str());
  if (!end.CanTakeMail())
    std::fprintf(stderr, "%s: note: mail for %s is refused until %s is a user or an alias\n", kProg,
                 name.c_str(), end.target.c_str());
  return 0;
}

int Remove(const std::string& name) {
  std::vector<std::string> aliases = ReadNameTable(NameFile::Aliases);
  const int at = FindNameInTable(aliases, name);
  char target[79];
  if (at < 0 && !GetAliasTarget(name.c_str(), target, sizeof target)) {
    std::fprintf(stderr, "%s: %s is not an alias of %s\n", kProg, name.c_str(),
                 admin::Native(szSysAliasFile).c_str());
    return 1;
  }
  // As Delete, then Exit.
  if (at >= 0) {
    aliases.erase(aliases.begin() + at);
    if (!WriteNameTable(NameFile::Aliases, aliases)) {
      std::fprintf(stderr, "%s: cannot write %s\n", kProg, admin::Native(szSysAliasFile).c_str());
      return 1;
    }
  }
  DeleteAliasEntry(name.c_str());
  std::printf("Removed alias %s from %s and [_aliases] of %s.\n", name.c_str(),
              admin::Native(szSysAliasFile).c_str(), admin::ConfigPath().c_str());
  return 0;
}

int List() {
  for (const std::string& name : ReadNameTable(NameFile::Aliases)) {
    char target[79] = "";
    GetAliasTarget(name.c_str(), target, sizeof target);
    std::printf("%s\t%s\n", name.c_str(), target);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const CommandLineVerdict verdict = AnswerHelpOrVersion(kUsage, args);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  if (!admin::OpenInstallation(kProg, &args)) return 1;
  if (args.size() >= 2 && args[1].size() > 1 && args[1][0] == '-')
    return ExitStatusOf(RefuseOption(kUsage, args[1]));
  if (args.size() == 4 && args[1] == "add") return Add(args[2], args[3]);
  if (args.size() == 3 && args[1] == "remove") return Remove(args[2]);
  if (args.size() == 2 && args[1] == "list") return List();
  return ExitStatusOf(RefuseCommandLine(kUsage, "missing or extra arguments"));
}
