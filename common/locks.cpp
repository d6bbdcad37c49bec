// Lock files that keep the programs out of each other's way: one file per
// locked file in the lock directory, naming its owner by process id, the
// locked file and the time, and what to undo when the owner ends while
// holding it.
#include "common/locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
// A lock file without a whole owner line is one whose writer ended between
// making it and writing it (a lock made by a program that places its locks
// whole never looks so, but one of a program that wrote them in place may):
// once it is this old nobody is still writing it.
constexpr long kIncompleteStaleSeconds = 5;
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
  std::time_t mtime = 0;
  std::vector<std::string> lines;
};

bool ReadLockFile(const char* lockname, LockFileSeen* seen) {
  DFILE* f = dfopen(lockname, "rb");
  if (!f) return false;
  struct stat st {};
  const bool known = ::fstat(dfileno(f), &st) == 0;
  seen->dev = st.st_dev;
  seen->ino = st.st_ino;
  seen->mtime = st.st_mtime;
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

// The process id on the first line of a file written by this module, 0
// when the line is not whole.
long OwnerPid(const std::vector<std::string>& lines) {
  if (lines.empty()) return 0;
  const char* line = lines[0].c_str();
  char* end = nullptr;
  const long pid = std::strtol(line, &end, 10);
  return end == line || *end != '\n' || pid <= 0 ? 0 : pid;
}

bool ProcessIsGone(long pid) {
  return kill((pid_t)pid, 0) == -1 && errno == ESRCH;
}

// True when the lock file names a process of this machine that no longer
// exists (its owner cannot release it any more), or names none at all and
// has not changed for a few seconds (its writer ended before it wrote it).
bool LockOwnerIsGone(const char* lockname, LockFileSeen* seen) {
  if (!ReadLockFile(lockname, seen)) return false;
  const long pid = OwnerPid(seen->lines);
  if (pid == 0) {
    if ((long)std::time(nullptr) - (long)seen->mtime < kIncompleteStaleSeconds) return false;
  } else if (!ProcessIsGone(pid)) {
    return false;
  }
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
//
// A line "unless PATH" makes the steps after it conditional: they are done
// only when no file PATH exists. The owner places PATH (a commit mark) once
// its work stands for good, elsewhere recorded as done: from then on the
// work must stay even though the owner ended before it gave the lock back.
void UndoInterruptedWork(HWND hWnd, const LockFileSeen& seen) {
  for (std::size_t n = 3; n < seen.lines.size(); ++n) {
    char line[400];
    std::snprintf(line, sizeof line, "%s", seen.lines[n].c_str());
    line[std::strcspn(line, "\r\n")] = '\0';
    char msg[512];
    if (std::strncmp(line, "unless ", 7) == 0) {
      if (FileExists(line + 7)) return;
      continue;
    }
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

// Held while a lock whose owner is gone is broken: its undo done and the file
// removed. Two takers that both found the lock stale would otherwise both
// do its undo, and the later one could cut back what the earlier one
// appended meanwhile under the lock it took. The kernel lock on the lock
// directory goes with its holder, also when that one is killed.
class BreakGuard {
 public:
  BreakGuard() : fd_(::open(NativePath(szSysLockDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~BreakGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  BreakGuard(const BreakGuard&) = delete;
  BreakGuard& operator=(const BreakGuard&) = delete;

 private:
  int fd_;
};

// Tells the user, then deletes a lock file that nobody holds any more.
// False when the file stays.
bool RemoveStaleLock(HWND hWnd, const char* lockname) {
  MessageBox(hWnd, "Removing old lock file!", lockname, MB_OK | MB_ICONINFORMATION);
  if (FileDelete(lockname) == 0) return true;
  MakeWritable(lockname);
  return FileDelete(lockname) == 0 || FileTime(lockname) == (std::time_t)-1;  // gone meanwhile
}

// The owner lines of a lock file: process id, locked file, time taken.
std::string LockContent(const LOCKINFO& lock, const char* filename) {
  char when[32];
  std::string text = std::to_string((unsigned)getpid());
  text += '\n';
  text += filename;
  text += '\n';
  text += CtimeText(lock.when, when);
  text += '\n';
  return text;
}

// The native path of a new file in the lock directory that is written
// before it is put in place; the process id in its name tells
// RemoveLeftLockFiles whose it is. Built from the directory's path: a name
// that does not exist yet is not looked up.
std::string TemporaryPath(const char* kind) {
  static std::atomic<unsigned> serial{0};
  char name[64];
  std::snprintf(name, sizeof name, "/~%s-%u-%u.LCK", kind, (unsigned)getpid(), serial.fetch_add(1) + 1);
  return NativePath(szSysLockDir) + name;
}

// A new file at native path `native`, made exclusively and open for writing
// (one left by an ended program of the same process id is replaced).
int CreateTemporary(const std::string& native) {
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(native.c_str());
    fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  return fd;
}

enum class Placed { Done, Exists, Failed };

// Writes `content` into a temporary file and links it as `path`, so that
// the file appears whole or not at all: a program killed while writing
// leaves no half file under `path`, only a temporary one. The link fails
// when `path` exists, which makes the placing exclusive. `syncDir`: the
// directory is synced after, so that the file's presence is on disk. Where
// the file system links no files the file is made in place, exclusively,
// and written there.
Placed PlaceWholeFile(const char* path, const std::string& content, bool syncDir) {
  const std::string temp = TemporaryPath("new");
  const int fd = CreateTemporary(temp);
  if (fd < 0) return Placed::Failed;
  bool ok = WriteAll(fd, content);
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return Placed::Failed;
  }
  if (::link(temp.c_str(), NativePath(path).c_str()) == 0) {
    ::unlink(temp.c_str());
    if (syncDir) SyncDirOf(path);
    return Placed::Done;
  }
  const int err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return Placed::Exists;
  if (err != EPERM && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) return Placed::Failed;
  const int direct = CreateExclusive(path);
  if (direct < 0) return errno == EEXIST ? Placed::Exists : Placed::Failed;
  ok = WriteAll(direct, content);
  ok = ::close(direct) == 0 && ok;
  if (!ok) {
    FileDelete(path);
    return Placed::Failed;
  }
  if (syncDir) SyncDirOf(path);
  return Placed::Done;
}

enum class Attempt { Taken, Failed, Again };

// One attempt of SetLocks on entry `n`. The absence test and the creation
// are one exclusive create, so two programs can never both take a lock.
Attempt TryLock(HWND hWnd, int n, const char* filename, int polls) {
  LOCKINFO& lock = *mylocks[n];
  lock.when = (long)std::time(nullptr);
  lock.lockname.printf("%s\\%s", szSysLockDir.c_str(), LastComponent(filename));

  // 15000 polls with a pause of nLockPollMicros (1000 us by default) between
  // them: a lock held by a live program is waited for about 15 seconds. The
  // wait ends at that time however long each poll takes on a loaded
  // machine (a pause oversleeps, the file operations and the events
  // dispatched meanwhile take their time), not only after the polls.
  const std::string content = LockContent(lock, filename);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds((long long)polls * (long long)nLockPollMicros);
  for (int poll = 0; poll < polls; ++poll) {
    if (poll > 0 && nLockPollMicros && std::chrono::steady_clock::now() >= deadline) break;
    const Placed placed = PlaceWholeFile(lock.lockname, content, false);
    if (placed == Placed::Done) {
      lock.held = true;
      return Attempt::Taken;
    }
    if (placed == Placed::Failed) return Attempt::Failed;
    LockFileSeen seen;
    if (LockOwnerIsGone(lock.lockname, &seen)) {
      // Looked at again by the one breaker: another may have broken it and
      // a new owner taken it since.
      const BreakGuard guard;
      LockFileSeen now;
      if (!LockOwnerIsGone(lock.lockname, &now)) continue;
      UndoInterruptedWork(hWnd, now);
      // Removed only while it is still the stale one.
      if (StillTheFileSeen(lock.lockname, now) && !RemoveStaleLock(hWnd, lock.lockname))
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

int SetLockUndo(int lockval, const std::vector<LockUndo>& steps, const std::string& unlessPresent) {
  if (lockval <= 0 || lockval >= kLockSlots || !mylocks[lockval] || !mylocks[lockval]->held) return 0;
  const LOCKINFO& lock = *mylocks[lockval];
  if (unlessPresent.find_first_of("\r\n") != std::string::npos) return 0;
  std::string extra = unlessPresent.empty() ? "" : "unless " + unlessPresent + "\n";
  for (const LockUndo& u : steps) {
    if (u.path.find_first_of("\r\n") != std::string::npos) return 0;
    extra += u.kind == LockUndo::Cut ? "cut " + std::to_string(u.size) + " " + u.path : "remove " + u.path;
    extra += '\n';
  }
  // The new content replaces the old in one rename: whoever finds the lock
  // reads either the old record or the new one, never half of one.
  const std::string temp = TemporaryPath("undo");
  const int fd = CreateTemporary(temp);
  if (fd < 0) return 0;
  bool ok = WriteAll(fd, LockContent(lock, lock.filename) + extra);
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), NativePath(lock.lockname).c_str()) != 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  return 1;
}

std::string LockFileName(int lockval) {
  if (lockval <= 0 || lockval >= kLockSlots || !mylocks[lockval] || !mylocks[lockval]->held) return "";
  return mylocks[lockval]->lockname.c_str();
}

std::string NewCommitMark() {
  static unsigned serial = 0;
  char name[240];
  std::snprintf(name, sizeof name, "%s\\~commit-%u-%ld-%u.LCK", szSysLockDir.c_str(), (unsigned)getpid(),
                (long)std::time(nullptr), ++serial);
  return name;
}

bool PlaceCommitMark(const std::string& mark, const std::vector<std::string>& referrers, bool syncDir) {
  std::string content = std::to_string((unsigned)getpid()) + "\n";
  for (const std::string& r : referrers) content += r + "\n";
  return PlaceWholeFile(mark.c_str(), content, syncDir) == Placed::Done;
}

void DropCommitMark(const std::string& mark) {
  if (!mark.empty()) FileDelete(mark.c_str());
}

std::vector<std::string> RemoveLeftLockFiles() {
  std::vector<std::string> removed;
  const std::string dir = szSysLockDir.c_str();
  for (const std::string& name : FindFiles((dir + "\\~*.LCK").c_str())) {
    std::string path = dir;
    path += '\\';
    path += name;
    unsigned pid = 0;
    const bool mark = std::sscanf(name.c_str(), "~commit-%u-", &pid) == 1;
    if (!mark && std::sscanf(name.c_str(), "~new-%u-", &pid) != 1 &&
        std::sscanf(name.c_str(), "~undo-%u-", &pid) != 1)
      continue;
    if (pid == (unsigned)getpid() || !ProcessIsGone((long)pid)) continue;
    if (mark) {
      // A mark stays while a file that its owner made conditional on it
      // still names it; it is read whole or kept.
      LockFileSeen seen;
      if (!ReadLockFile(path.c_str(), &seen) || OwnerPid(seen.lines) != (long)pid) continue;
      bool named = false;
      for (std::size_t n = 1; n < seen.lines.size() && !named; ++n) {
        std::string referrer = seen.lines[n];
        referrer.erase(referrer.find_last_not_of("\r\n") + 1);
        DFILE* f = dfopen(referrer.c_str(), "rb");
        if (!f) {
          named = FileExists(referrer.c_str());  // there, and not readable now: kept
          continue;
        }
        std::string text;
        char buf[4096];
        std::size_t got;
        while ((got = dfread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
        named = dferror(f) != 0 || text.find(path) != std::string::npos;
        dfclose(f);
      }
      if (named) continue;
    }
    if (FileDelete(path.c_str()) == 0) removed.push_back(path);
  }
  // The lock of a file that is gone, left by an owner that ended with
  // nothing recorded to undo (a spool entry removed just before its lock
  // would have gone): nobody would take it again. Removed only while it is
  // still the file read.
  for (const std::string& name : FindFiles((dir + "\\*").c_str())) {
    if (name[0] == '~') continue;
    std::string path = dir;
    path += '\\';
    path += name;
    const BreakGuard guard;
    LockFileSeen seen;
    if (!ReadLockFile(path.c_str(), &seen) || seen.lines.size() != 3) continue;
    const long pid = OwnerPid(seen.lines);
    if (pid == 0 || pid == (long)getpid() || !ProcessIsGone(pid)) continue;
    std::string locked = seen.lines[1];
    locked.erase(locked.find_last_not_of("\r\n") + 1);
    if (locked.empty() || FileExists(locked.c_str()) || !StillTheFileSeen(path.c_str(), seen)) continue;
    if (FileDelete(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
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
