// Start-up of every program (the configuration file, the mail directory
// tree, the first-start setup), the configuration-file operations, the lock
// files that keep the programs out of each other's way, and the system log.
// Lock files and log lines name the calling program instance by its process
// id, which is what identifies a program on this machine.
#include "common/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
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

unsigned nLockPollMicros = 1000;

namespace {

constexpr const char* kIniName = "WS_ORVEX.INI";
constexpr const char* kInstallIni = "INSTALL.INI";
constexpr const char* kSetupFailed =
    "Failed to create system directories and files.\nRefer to documentation.";

// ---- start-up --------------------------------------------------------------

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

// ---- locks -----------------------------------------------------------------

struct LOCKINFO {
  int hLockFile;
  long when;
  Text<200> lockname;
  bool held;           // false while the attempt still waits for the file
  Text<200> filename;  // the locked file as the caller named it
};

constexpr int kLockSlots = 20;
constexpr int kLockPolls = 15000;
constexpr long kStaleSeconds = 3600;
LOCKINFO* mylocks[kLockSlots];

void FreeLockEntry(int n) {
  delete mylocks[n];
  mylocks[n] = nullptr;
}

// The last component of a path (after its last backslash, or slash for a
// path in POSIX form).
const char* LastComponent(const char* path) {
  const char* last = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') last = p + 1;
  }
  return last;
}

// True when the lock file names a process of this machine that no longer
// exists: its owner cannot release it any more.
bool LockOwnerIsGone(const char* lockname) {
  DFILE* f = dfopen(lockname, "rb");
  if (!f) return false;
  char line[32];
  const bool got = dfgets(line, sizeof line, f) != nullptr;
  dfclose(f);
  if (!got) return false;
  char* end = nullptr;
  const long pid = std::strtol(line, &end, 10);
  if (end == line || *end != '\n' || pid <= 0) return false;
  return kill((pid_t)pid, 0) == -1 && errno == ESRCH;
}

// A lock whose owner ended without releasing it may say what that owner was
// in the middle of: lines "cut SIZE PATH" (a file it was appending to, and
// its length before) and "remove PATH" (a file whose content it had already
// placed elsewhere). Doing them puts the files back as they were before the
// interrupted work, or as they are after it, before the next taker reads
// or writes them; mail added afterwards is never touched, since nobody can
// add any without taking this lock first.
void UndoInterruptedWork(HWND hWnd, const char* lockname) {
  DFILE* f = dfopen(lockname, "rb");
  if (!f) return;
  char line[400];
  for (int n = 0; dfgets(line, sizeof line, f); ++n) {
    if (n < 3) continue;
    line[std::strcspn(line, "\r\n")] = '\0';
    char msg[512];
    if (std::strncmp(line, "cut ", 4) == 0) {
      char* path = nullptr;
      const long size = std::strtol(line + 4, &path, 10);
      if (!path || *path != ' ' || size < 0) continue;
      ++path;
      const long now = FileSize(path);
      if (now <= size || FileTruncate(path, size) != 0) continue;
      std::snprintf(msg, sizeof msg, "[x] %s cut back from %ld to %ld bytes: its writer ended while writing",
                    path, now, size);
    } else if (std::strncmp(line, "remove ", 7) == 0) {
      const char* path = line + 7;
      if (!FileExists(path) || FileDelete(path) != 0) continue;
      std::snprintf(msg, sizeof msg, "[x] %s removed: its writer ended after writing it back", path);
    } else {
      continue;
    }
    DoAddWindowLine(hWnd, msg);
    WriteToLog(hWnd, msg, 1);
  }
  dfclose(f);
}

// Tells the user, then deletes a lock file that nobody holds any more.
// False when the file stays.
bool RemoveStaleLock(HWND hWnd, const char* lockname) {
  MessageBox(hWnd, "Removing old lock file!", lockname, MB_OK | MB_ICONINFORMATION);
  if (FileDelete(lockname) == 0) return true;
  MakeWritable(lockname);
  return FileDelete(lockname) == 0 || FileTime(lockname) == (std::time_t)-1;  // gone meanwhile
}

bool WriteLockContent(int fd, const LOCKINFO& lock, const char* filename) {
  char when[32];
  std::string text = std::to_string((unsigned)getpid());
  text += '\n';
  text += filename;
  text += '\n';
  text += CtimeText(lock.when, when);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t r = ::write(fd, text.data() + done, text.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += (std::size_t)r;
  }
  return true;
}

enum class Attempt { Taken, Failed, Again };

// One attempt of SetLocks on entry `n`. The absence test and the creation
// are one exclusive create, so two programs can never both take a lock.
Attempt TryLock(HWND hWnd, int n, const char* filename) {
  LOCKINFO& lock = *mylocks[n];
  lock.when = (long)std::time(nullptr);
  lock.lockname.printf("%s\\%s", szSysLockDir.c_str(), LastComponent(filename));

  // 15000 polls with a pause of nLockPollMicros (1000 us by default) between
  // them: a lock held by a live program is waited for about 15 to 20 seconds.
  for (int poll = 0; poll < kLockPolls; ++poll) {
    const int fd = CreateExclusive(lock.lockname);
    if (fd >= 0) {
      lock.hLockFile = fd;
      const bool written = WriteLockContent(fd, lock, filename);
      ::close(fd);
      lock.hLockFile = -1;
      if (!written) {
        FileDelete(lock.lockname);
        return Attempt::Failed;
      }
      lock.held = true;
      return Attempt::Taken;
    }
    if (errno != EEXIST) return Attempt::Failed;
    if (LockOwnerIsGone(lock.lockname)) {
      UndoInterruptedWork(hWnd, lock.lockname);
      if (!RemoveStaleLock(hWnd, lock.lockname)) return Attempt::Failed;
      continue;
    }
    DispatchPendingEvents();
    if (nLockPollMicros) usleep(nLockPollMicros);
  }

  const std::time_t stamp = FileTime(lock.lockname);
  if (stamp == (std::time_t)-1) return Attempt::Again;  // went away just now
  if (lock.when - (long)stamp > kStaleSeconds) {
    if (!RemoveStaleLock(hWnd, lock.lockname)) return Attempt::Failed;
    return Attempt::Again;
  }
  return Attempt::Failed;
}

}  // namespace

// ---- start-up ----------------------------------------------------------------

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
  LocateMailTree();

  if (FileExists(szSysUserFile) && FileExists(szSysAliasFile) && FileExists(szSysLogFile)) return 1;
  if (FirstStartSetup(hWnd)) return 1;
  MessageBox(hWnd, kSetupFailed, "WS_ORVEX", MB_OK);
  return 0;
}

// ---- configuration file ----------------------------------------------------

int IniGetText(const char* section, const char* key, const char* def, char* buf, int n) {
  return GetPrivateProfileString(section, key, def, buf, n, szSysIniFile);
}

unsigned IniGetInt(const char* section, const char* key, int def) {
  return GetPrivateProfileInt(section, key, def, szSysIniFile);
}

int IniWriteText(const char* section, const char* key, const char* value) {
  return WritePrivateProfileString(section, key, value ? value : "", szSysIniFile);
}

int IniDeleteKey(const char* section, const char* key) {
  return WritePrivateProfileString(section, key, nullptr, szSysIniFile);
}

int IniDeleteSection(const char* section) {
  return WritePrivateProfileString(section, nullptr, nullptr, szSysIniFile);
}

const char* CtimeText(long t, char* buf) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = (std::time_t)t;
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) {
    buf[0] = '\0';
    return buf;
  }
  std::snprintf(buf, 32, "%s %s %02d %02d:%02d:%02d %4d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

// ---- locks -------------------------------------------------------------------

int SetLocks(HWND hWnd, const char* filename) {
  if (!filename) return 0;
  for (;;) {
    int n = kLockSlots - 1;
    while (n > 0 && mylocks[n]) --n;
    if (n == 0) return 0;
    mylocks[n] = new (std::nothrow) LOCKINFO{-1, 0, {}, false, {}};
    if (!mylocks[n]) return 0;
    mylocks[n]->filename = filename;

    switch (TryLock(hWnd, n, filename)) {
      case Attempt::Taken:
        return n;
      case Attempt::Failed:
        FreeLockEntry(n);
        return 0;
      case Attempt::Again:
        FreeLockEntry(n);
        break;
    }
  }
}

int SetLockUndo(int lockval, const std::vector<LockUndo>& steps) {
  if (lockval <= 0 || lockval >= kLockSlots || !mylocks[lockval] || !mylocks[lockval]->held) return 0;
  const LOCKINFO& lock = *mylocks[lockval];
  std::string extra;
  for (const LockUndo& u : steps) {
    if (u.path.find_first_of("\r\n") != std::string::npos) return 0;
    extra += u.kind == LockUndo::Cut ? "cut " + std::to_string(u.size) + " " + u.path : "remove " + u.path;
    extra += '\n';
  }
  // The new content replaces the old in one rename: whoever finds the lock
  // reads either the old record or the new one, never half of one.
  Text<210> temp;
  temp.printf("%s\\~%u.LCK", szSysLockDir.c_str(), (unsigned)getpid());
  FileDelete(temp);
  const int fd = CreateExclusive(temp);
  if (fd < 0) return 0;
  bool ok = WriteLockContent(fd, lock, lock.filename);
  std::size_t done = 0;
  while (ok && done < extra.size()) {
    const ssize_t r = ::write(fd, extra.data() + done, extra.size() - done);
    if (r < 0 && errno == EINTR) continue;
    ok = r > 0;
    if (ok) done += (std::size_t)r;
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok || FileRename(temp, lock.lockname) != 0) {
    FileDelete(temp);
    return 0;
  }
  return 1;
}

void ReleaseLocks(int lockval) {
  if (lockval < 0 || lockval >= kLockSlots) return;
  const int first = lockval == 0 ? 1 : lockval;
  const int last = lockval == 0 ? kLockSlots - 1 : lockval;
  for (int n = first; n <= last; ++n) {
    // An entry whose attempt still waits holds no file: leave it alone.
    if (!mylocks[n] || !mylocks[n]->held) continue;
    MakeWritable(mylocks[n]->lockname);
    FileDelete(mylocks[n]->lockname);
    FreeLockEntry(n);
  }
}

// ---- system log ----------------------------------------------------------------

void WriteToLog(HWND /*hWnd*/, const char* szMsg, int nLevel) {
  if (nLevel > 3) return;
  // The log is a text file: every line end is CR LF on disk. The whole
  // entry goes out in one append, so lines of programs writing at the same
  // time never mix.
  char head[48];
  std::snprintf(head, sizeof head, "%s-%u (%u) ", szSysIdent.c_str(), (unsigned)nLevel, (unsigned)getpid());
  std::string line = head;
  for (const char* p = szMsg ? szMsg : ""; *p; ++p) {
    if (*p == '\n') line += '\r';
    line += *p;
  }
  line += "\r\n";

  const std::string path = NativePath(szSysLogFile);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t r;
  do {
    r = ::write(fd, line.data(), line.size());
  } while (r < 0 && errno == EINTR);
  ::close(fd);
}
