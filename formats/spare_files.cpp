// Spare files: unnamed files (O_TMPFILE) made by a few threads, linked
// under an entry's name when the entry is made.
#include "formats/spare_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
      wake.wait_for(hold, std::chrono::seconds(1));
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

}  // namespace

bool StartSpareFiles(const std::string& nativeDir, std::size_t count) {
  if (!makers.empty()) return true;
  {
    const std::lock_guard<std::mutex> hold(lock);
    readyDir = nativeDir;
    wanted = count;
    stopping = false;
    unsupported = false;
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

int LinkSpareFile(const std::string& nativeDir, const std::string& native) {
  int fd = -1;
  std::deque<int> stale;
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (!makers.empty() && readyDir != nativeDir) {
      // The spool directory was changed: spares are made in the new one.
      readyDir = nativeDir;
      stale.swap(ready);
    }
    if (!ready.empty()) {
      fd = ready.front();
      ready.pop_front();
    }
  }
  wake.notify_one();
  CloseAll(stale);
  if (fd < 0) {
    errno = ENOENT;
    return -1;
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, native.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
  const int err = errno;
  if (err == EEXIST) {
    // The name is taken; the file stays ready for the next name.
    {
      const std::lock_guard<std::mutex> hold(lock);
      ready.push_front(fd);
    }
    errno = EEXIST;
    return -1;
  }
  // Without /proc, or where linking is refused: no spares from now on.
  ::close(fd);
  {
    const std::lock_guard<std::mutex> hold(lock);
    unsupported = true;
    CloseAll(ready);
  }
  errno = ENOENT;
  return -1;
}

std::size_t SpareFilesReady() {
  const std::lock_guard<std::mutex> hold(lock);
  return ready.size();
}
