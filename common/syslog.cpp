// The system log shared by all programs: one line per entry, naming the
// program and its process id, appended in one write.
#include "common/syslog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/startup.h"
#include "platform/files.h"

namespace {

// The log stays open between entries: a busy program logs several lines
// per message. Its path is looked at before an entry once a second at most
// (see FileLook); when it no longer names the open file (removed, rotated,
// or the log moved to another directory), the log is opened again.
std::mutex logLock;
int logFd = -1;
std::string logSuitePath;   // szSysLogFile when the log was opened
std::string logNativePath;  // its native path
dev_t logDev = 0;
ino_t logIno = 0;
FileLook logLook;

// The process id for the entries, asked once per process: a child made by
// fork asks again.
std::atomic<unsigned> ownPid{0};

unsigned OwnPid() {
  unsigned pid = ownPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag atFork;
  std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, [] { ownPid.store(0); }); });
  pid = (unsigned)::getpid();
  ownPid.store(pid, std::memory_order_relaxed);
  return pid;
}

bool OpenLog() {
  struct stat st;
  const bool samePath = logFd >= 0 && logSuitePath == szSysLogFile.c_str();
  if (samePath && LookedRecently(logLook)) return true;
  if (samePath && ::lstat(logNativePath.c_str(), &st) == 0 && st.st_dev == logDev && st.st_ino == logIno) {
    logLook = LookNow();
    return true;
  }
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
  logSuitePath = szSysLogFile.c_str();
  logNativePath = NativePath(szSysLogFile);
  const int fd = ::open(logNativePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  logFd = fd;
  logDev = st.st_dev;
  logIno = st.st_ino;
  logLook = LookNow();
  return true;
}

}  // namespace

void WriteToLog(HWND /*hWnd*/, const char* szMsg, int nLevel) {
  if (nLevel > 3) return;
  // The log is a text file: every line end is CR LF on disk. The whole
  // entry goes out in one append, so lines of programs writing at the same
  // time never mix.
  char head[48];
  std::snprintf(head, sizeof head, "%s-%u (%u) ", szSysIdent.c_str(), (unsigned)nLevel, OwnPid());
  std::string line = head;
  for (const char* p = szMsg ? szMsg : ""; *p; ++p) {
    if (*p == '\n') line += '\r';
    line += *p;
  }
  line += "\r\n";

  const std::lock_guard<std::mutex> hold(logLock);
  if (!OpenLog()) return;
  ssize_t r;
  do {
    r = ::write(logFd, line.data(), line.size());
  } while (r < 0 && errno == EINTR);
}
