// Lock files that keep the programs out of each other's way: one file per
// locked file in the lock directory, naming its owner by process id, the
// locked file and the time, and what to undo when the owner ends while
// holding it.
#include "common/locks.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "common/mail_date.h"
#include "common/startup.h"
#include "common/syslog.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/winapi.h"
#include "platform/work_pool.h"

unsigned nLockPollMicros = 1000;

namespace {

struct LOCKINFO {
  int hLockFile;
  long when;
  Text<200> lockname;
  bool held;           // false while the attempt still waits for the file
  Text<200> filename;  // the locked file as the caller named it
};

constexpr int kLockSlots = LOCK_TABLE;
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

// A lock file read whole through one descriptor, with the file's identity:
// what is decided from its content is done only while the lock's name
// still names that same file. A taker that opened a lock just before its
// owner released it and ended would otherwise take the owner for gone and
// undo the owner's finished work, or remove the fresh lock of the next
// taker, which may then be writing.
struct LockFileSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> lines;
};

bool ReadLockFile(const char* lockname, LockFileSeen* seen) {
  DFILE* f = dfopen(lockname, "rb");
  if (!f) return false;
  struct stat st {};
  const bool known = ::fstat(dfileno(f), &st) == 0;
  seen->dev = st.st_dev;
  seen->ino = st.st_ino;
  char line[400];
  while (dfgets(line, sizeof line, f)) seen->lines.emplace_back(line);
  dfclose(f);
  return known;
}

// True when `lockname` still names the file that was read.
bool StillTheFileSeen(const char* lockname, const LockFileSeen& seen) {
  struct stat st {};
  return ::stat(NativePath(lockname).c_str(), &st) == 0 && st.st_dev == seen.dev && st.st_ino == seen.ino;
}

// True when the lock file names a process of this machine that no longer
// exists: its owner cannot release it any more.
bool LockOwnerIsGone(const char* lockname, LockFileSeen* seen) {
  if (!ReadLockFile(lockname, seen) || seen->lines.empty()) return false;
  const char* line = seen->lines[0].c_str();
  char* end = nullptr;
  const long pid = std::strtol(line, &end, 10);
  if (end == line || *end != '\n' || pid <= 0) return false;
  if (!(kill((pid_t)pid, 0) == -1 && errno == ESRCH)) return false;
  // The owner may have released this lock and ended after it was read.
  return StillTheFileSeen(lockname, *seen);
}

// A lock whose owner ended without releasing it may say what that owner was
// in the middle of: lines "cut SIZE PATH" (a file it was appending to, and
// its length before) and "remove PATH" (a file whose content it had already
// placed elsewhere). Doing them puts the files back as they were before the
// interrupted work, or as they are after it, before the next taker reads
// or writes them; mail added afterwards is never touched, since nobody can
// add any without taking this lock first.
void UndoInterruptedWork(HWND hWnd, const LockFileSeen& seen) {
  for (std::size_t n = 3; n < seen.lines.size(); ++n) {
    char line[400];
    std::snprintf(line, sizeof line, "%s", seen.lines[n].c_str());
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
Attempt TryLock(HWND hWnd, int n, const char* filename, int polls) {
  LOCKINFO& lock = *mylocks[n];
  lock.when = (long)std::time(nullptr);
  lock.lockname.printf("%s\\%s", szSysLockDir.c_str(), LastComponent(filename));

  // 15000 polls with a pause of nLockPollMicros (1000 us by default) between
  // them: a lock held by a live program is waited for about 15 to 20 seconds.
  for (int poll = 0; poll < polls; ++poll) {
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
    LockFileSeen seen;
    if (LockOwnerIsGone(lock.lockname, &seen)) {
      UndoInterruptedWork(hWnd, seen);
      // Removed only while it is still the stale one.
      if (StillTheFileSeen(lock.lockname, seen) && !RemoveStaleLock(hWnd, lock.lockname))
        return Attempt::Failed;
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

// SetLocks with `polls` attempts.
int TakeLock(HWND hWnd, const char* filename, int polls) {
  if (!filename) return 0;
  for (;;) {
    int n = kLockSlots - 1;
    while (n > 0 && mylocks[n]) --n;
    if (n == 0) return 0;
    mylocks[n] = new (std::nothrow) LOCKINFO{-1, 0, {}, false, {}};
    if (!mylocks[n]) return 0;
    mylocks[n]->filename = filename;

    switch (TryLock(hWnd, n, filename, polls)) {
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

}  // namespace

int SetLocks(HWND hWnd, const char* filename) {
  return TakeLock(hWnd, filename, kLockPolls);
}

int TrySetLocks(HWND hWnd, const char* filename) {
  return TakeLock(hWnd, filename, 1);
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
    RemoveLockFile(mylocks[n]->lockname.c_str());
    FreeLockEntry(n);
  }
}

void ReleaseLocksTogether(const std::vector<int>& locks) {
  JobGroup removers;
  for (const int n : locks) {
    const std::string name = HandOverLockFile(n);
    if (!name.empty()) removers.Post([name] { RemoveLockFile(name); });
  }
  removers.Wait();
}

std::string HandOverLockFile(int lockval) {
  if (lockval <= 0 || lockval >= kLockSlots || !mylocks[lockval] || !mylocks[lockval]->held) return "";
  std::string name = mylocks[lockval]->lockname.c_str();
  FreeLockEntry(lockval);
  return name;
}

void RemoveLockFile(const std::string& lockname) {
  // A file made read-only meanwhile is made writable and tried again.
  if (FileDelete(lockname.c_str()) != 0 && MakeWritable(lockname.c_str()) == 0) FileDelete(lockname.c_str());
}
