// Spare files: unnamed files (O_TMPFILE) made by a few threads, linked
// under an entry's name when the entry is made.
#include "formats/spare_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Shared with the threads; on the heap and never destroyed, as a thread
// may outlive the program's static objects when it is not stopped.
std::mutex& lock = *new std::mutex;
std::condition_variable& wake = *new std::condition_variable;
std::deque<int>& ready = *new std::deque<int>;
std::string& readyDir = *new std::string;  // the directory of the files made
std::size_t wanted = 0;
std::size_t making = 0;
bool stopping = false;
bool unsupported = false;
unsigned linksNotFound = 0;  // links in a row that found no file or directory
std::vector<std::thread>& makers = *new std::vector<std::thread>;
// Several threads: a burst of connections takes files faster than one
// thread makes them where making one is slow.
constexpr std::size_t kMakerThreads = 3;

int MakeUnnamedFile(const std::string& dir) {
#if defined(__linux__) && defined(O_TMPFILE)
  return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
  (void)dir;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

void MakerMain() {
  // Signals are taken by the loop's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    wake.wait(hold, [] { return stopping || (!unsupported && ready.size() + making < wanted); });
    if (stopping) return;
    const std::string dir = readyDir;
    ++making;
    hold.unlock();
    const int fd = MakeUnnamedFile(dir);
    const int err = errno;
    hold.lock();
    --making;
    if (fd < 0) {
      // No unnamed files here (or none for now): the writer makes its own.
      if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) unsupported = true;
      wake.wait_for(hold, std::chrono::seconds(1), [] { return stopping; });
      continue;
    }
    if (stopping || dir != readyDir) {
      ::close(fd);
      continue;
    }
    ready.push_back(fd);
  }
}

void CloseAll(std::deque<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Links the unnamed file `fd` as `native`: by the descriptor itself where
// the program may, otherwise through /proc. The name goes by its path, so
// a spool directory replaced meanwhile gets no file (the link fails and
// the caller makes its own).
int LinkUnnamed(int fd, const char* native) {
#ifdef AT_EMPTY_PATH
  if (::linkat(fd, "", AT_FDCWD, native, AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
#endif
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, AT_FDCWD, native, AT_SYMLINK_FOLLOW);
}

void ReturnSpare(int fd) {
  const std::lock_guard<std::mutex> hold(lock);
  ready.push_front(fd);
}

}  // namespace

bool StartSpareFiles(const std::string& nativeDir, std::size_t count) {
  if (!makers.empty()) return true;
  {
    const std::lock_guard<std::mutex> hold(lock);
    readyDir = nativeDir;
    wanted = count;
    stopping = false;
    unsupported = false;
    linksNotFound = 0;
  }
  try {
    for (std::size_t i = 0; i < kMakerThreads; i++) makers.emplace_back(MakerMain);
  } catch (...) {
  }
  return !makers.empty();
}

void StopSpareFiles() {
  {
    const std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : makers) t.join();
  makers.clear();
  std::deque<int> left;
  {
    const std::lock_guard<std::mutex> hold(lock);
    left.swap(ready);
  }
  CloseAll(left);
}

int LinkSpareFile(const std::string& native) {
  const std::size_t slash = native.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    errno = ENOENT;
    return -1;
  }
  const std::string nativeDir = native.substr(0, slash);
  int fd = -1;
  bool refill = false;
  std::deque<int> stale;
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (makers.empty() || unsupported) {
      errno = ENOENT;
      return -1;
    }
    if (readyDir != nativeDir) {
      // The spool directory was changed: spares are made in the new one.
      readyDir = nativeDir;
      stale.swap(ready);
    }
    if (!ready.empty()) {
      fd = ready.front();
      ready.pop_front();
    }
    // The makers are woken when half the spares are gone, not for each.
    refill = ready.size() + making <= wanted / 2;
  }
  if (refill) wake.notify_all();
  CloseAll(stale);
  if (fd < 0) {
    errno = ENOENT;
    return -1;
  }
  if (LinkUnnamed(fd, native.c_str()) == 0) {
    linksNotFound = 0;
    // The file was made ahead, maybe long ago: its times are those of the
    // entry it now is, whose age judges whether its writer is gone.
    ::futimens(fd, nullptr);
    return fd;
  }
  const int err = errno;
  if (err == EEXIST) {
    // The name is taken; the file stays ready for the next name.
    ReturnSpare(fd);
    errno = EEXIST;
    return -1;
  }
  ::close(fd);
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (err == EXDEV) {
      // The spool now lies on another file system: the spares made for the
      // old one go, and new ones are made.
      CloseAll(ready);
    } else if (err != ENOENT || ++linksNotFound >= 3) {
      // Where linking is refused, or links keep finding nothing (no
      // /proc): no spares from now on. A single miss is a directory
      // removed meanwhile.
      unsupported = true;
      CloseAll(ready);
    }
  }
  wake.notify_all();
  errno = ENOENT;
  return -1;
}

std::size_t SpareFilesReady() {
  const std::lock_guard<std::mutex> hold(lock);
  return ready.size();
}
