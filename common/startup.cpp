// Start-up of every program: finds the configuration file, fixes the path
// values of the mail directory tree and, at the first start, creates the
// tree and its default files and settings.
#include "common/startup.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "common/users.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/profile.h"

HWND hWndMain = 0;

Text<10> szSysIdent;
Text<155> szSysIniFile;
Text<80> szMailDir;
Text<100> szSysUserFile;
Text<100> szSysAliasFile;
Text<100> szSysLogFile;
Text<100> szSysLockDir;
Text<100> szSysSpoolDir;

namespace {

constexpr const char* kIniName = "WS_ORVEX.INI";
constexpr const char* kInstallIni = "INSTALL.INI";
constexpr const char* kSetupFailed =
    "Failed to create system directories and files.\nRefer to documentation.";

// Creates `path` with the given lines (text mode). 1 on success.
int CreateListFile(const char* path, const char* const* lines, int count) {
  DFILE* f = dfopen(path, "w");
  if (!f) return 0;
  int ok = 1;
  for (int i = 0; i < count; ++i) {
    if (dfprintf(f, "%s\n", lines[i]) < 0) ok = 0;
  }
  if (dfclose(f) != 0) ok = 0;
  return ok;
}

// Writes a first-start value, but never over a key already stored, even an
// empty one (an empty PASSWORD means "no password"): a setup that runs
// because one file went missing keeps every setting.
void WriteDefault(const char* section, const char* key, const char* value) {
  for (const std::string& k : GetProfileKeys(section, szSysIniFile))
    if (strcasecmp(k.c_str(), key) == 0) return;
  IniWriteText(section, key, value);
}

// The initial password of root from the installation file, in stored form;
// empty when the installation gives none. A value that is already in the
// stored form is taken as it is, so the installation file need not hold
// the password in the clear.
std::string InitialRootPassword() {
  char pw[256];
  GetPrivateProfileString("install", "ROOTPASSWORD", "", pw, sizeof pw, kInstallIni);
  if (pw[0] == '\0') return std::string();
  if (std::strncmp(pw, "{CRYPT}", 7) == 0) return pw;
  return HashPassword(pw);
}

int FirstStartSetup(HWND hWnd) {
  MakeDir(szMailDir);
  Text<100> sub;
  for (const char* name : {"CFG", "SPOOL", "LOCKS"}) {
    sub.printf("%s\\%s", szMailDir.c_str(), name);
    MakeDir(sub);
  }

  if (!FileExists(szSysUserFile)) {
    const char* const users[] = {"root"};
    if (!CreateListFile(szSysUserFile, users, 1)) return 0;
  }
  if (!FileExists(szSysAliasFile)) {
    const char* const aliases[] = {"author", "postmaster"};
    if (!CreateListFile(szSysAliasFile, aliases, 2)) return 0;
  }

  char author[79];
  GetPrivateProfileString("install", "AUTHOR", "root", author, sizeof author, kInstallIni);
  WriteDefault("_aliases", "author", author);
  WriteDefault("_aliases", "postmaster", "root");
  const std::string rootPassword = InitialRootPassword();
  if (!rootPassword.empty()) WriteDefault("root", "PASSWORD", rootPassword.c_str());
  WriteDefault("root", "FULLNAME", "System Administrator");
  WriteDefault("root", "MAILADDR", "root");
  WriteDefault("_MAIL", "USERID", "root");
  WriteDefault("_GLOBAL", "MAILDIR", szMailDir);
  WriteDefault("_GLOBAL", "LOGFILE", szSysLogFile);
  WriteDefault("_GLOBAL", "TZ", "EST");
  WriteDefault("_SMTP", "DIRECT", "1");
  WriteDefault("_SMTP", "LISTEN", "1");

  WriteToLog(hWnd, "Created directories and files.", 3);
  return 1;
}

}  // namespace

void LocateMailTree() {
  const std::string cwd = GetCurrentDir();
  Text<156> local;  // one more than the value, to see whether the path fits
  local.printf("%s\\%s", cwd.c_str(), kIniName);
  if (local.size() < szSysIniFile.capacity() && FileExists(local))
    szSysIniFile = local;
  else
    szSysIniFile = kIniName;

  char dir[79];  // MAILDIR: at most 78 characters
  IniGetText("_GLOBAL", "MAILDIR", "C:\\MAIL", dir, sizeof dir);
  szMailDir = dir;

  szSysUserFile.printf("%s\\CFG\\USERS.SYS", szMailDir.c_str());
  szSysAliasFile.printf("%s\\CFG\\ALIASES.SYS", szMailDir.c_str());
  szSysLogFile.printf("%s\\SPOOL\\SYSLOG", szMailDir.c_str());
  szSysLockDir.printf("%s\\LOCKS", szMailDir.c_str());
  szSysSpoolDir.printf("%s\\SPOOL", szMailDir.c_str());
  // No mailbox, spool or lock file is opened through a symbolic link.
  SetNoFollowDir(NativePath(szMailDir));
  // The log window's lines are copied to the system log from now on.
  SetSystemLogCopy(WriteToLog);
}

int InitializeMail(HWND hWnd, const char* szIdent) {
  szSysIdent.assign(szIdent, 3);
  // The tree is looked at as it is now, and a repair below makes files anew.
  ForgetFileLooks();
  LocateMailTree();

  if (FileExists(szSysUserFile) && FileExists(szSysAliasFile) && FileExists(szSysLogFile)) return 1;
  if (FirstStartSetup(hWnd)) return 1;
  MessageBox(hWnd, kSetupFailed, "WS_ORVEX", MB_OK);
  return 0;
}
