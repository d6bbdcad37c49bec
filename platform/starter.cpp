// Starting a sibling program with a command-line text. The first word names
// the program (found beside the running executable without regard to case,
// a ".EXE" ending dropped, else on PATH); the rest of the text is handed
// over as one argument, untouched, by execv: no shell ever sees it. A
// detached child runs in its own session with stdin on /dev/null; it is not
// waited for, and is reaped when it ends so that it leaves no zombie. A
// child on the terminal gets the terminal and the screen until it ends.
#include "platform/starter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/frontend.h"
#include "platform/msgloop.h"

namespace {

constexpr unsigned kStarted = 33;
constexpr unsigned kOutOfMemory = 0;
constexpr unsigned kFileNotFound = 2;
constexpr unsigned kAccessDenied = 5;
constexpr unsigned kBadFormat = 11;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsProgram(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The name without a ".EXE" ending in any case.
std::string DropExe(std::string_view name) {
  if (name.size() > 4 && ::strncasecmp(name.data() + name.size() - 4, ".exe", 4) == 0) name.remove_suffix(4);
  return std::string(name);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A program beside the running executable: the name as given, then without
// ".EXE", then a scan for an entry equal to either without regard to case
// (the first in byte order wins).
std::string FindBesideExecutable(const std::string& word) {
  const std::string dir = ExecutableDir();
  const std::string base = DropExe(word);
  for (const std::string& name : {word, base}) {
    if (IsProgram(Join(dir, name))) return Join(dir, name);
  }
  std::string best;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (::strcasecmp(e->d_name, base.c_str()) != 0 && ::strcasecmp(e->d_name, word.c_str()) != 0) continue;
      if ((best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) && IsProgram(Join(dir, e->d_name)))
        best = e->d_name;
    }
    ::closedir(d);
  }
  return best.empty() ? best : Join(dir, best);
}

std::string FindOnPath(const std::string& word) {
  std::string lower = DropExe(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string candidates[] = {word, DropExe(word), lower};
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    const std::string dir = j > i ? path.substr(i, j - i) : ".";
    for (const auto& name : candidates) {
      if (IsProgram(Join(dir, name))) return Join(dir, name);
    }
    i = j + 1;
  }
  return std::string();
}

std::string ResolveProgram(const std::string& word) {
  if (word.find_first_of("/\\") != std::string::npos) {
    for (const std::string& name : {word, DropExe(word)}) {
      std::string p = NativePath(name.c_str());
      if (IsProgram(p)) return p;
    }
    return std::string();
  }
  std::string found = FindBesideExecutable(word);
  return found.empty() ? FindOnPath(word) : found;
}

unsigned ResultOf(int err) {
  switch (err) {
    case 0:
      return kStarted;
    case ENOENT:
    case ENOTDIR:
      return kFileNotFound;
    case EACCES:
    case EPERM:
      return kAccessDenied;
    case ENOMEM:
    case EAGAIN:
      return kOutOfMemory;
    default:
      return kBadFormat;
  }
}

// Started programs are our children (posix_spawn is quick: the address
// space is not copied, and a failed exec is reported at once). They are
// reaped as they end by a SIGCHLD handler that only waits for the pids
// started here, so no zombie stays and other children's statuses are left
// to whoever waits for them.
// The table holds as many children as can run at once under the usual
// process limits: a burst of deliveries (one agent per message, each
// waiting for a mailbox lock) runs thousands, and a child left out of the
// table would stay a zombie.
constexpr int kMaxTracked = 32768;
volatile sig_atomic_t trackedPids[kMaxTracked];
// How many remembered children have not been reaped yet.
std::atomic<int> trackedCount{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted from the signal handler");
struct sigaction previousChld;

volatile sig_atomic_t* SlotOf(pid_t pid) {
  for (volatile sig_atomic_t& slot : trackedPids) {
    if (slot == pid) return &slot;
  }
  return nullptr;
}

// Reaps the remembered child `pid` held by `slot` if it has ended, and
// frees the slot (async-signal-safe).
void ReapIfEnded(volatile sig_atomic_t& slot, pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) != pid) return;
  slot = 0;
  --trackedCount;
}

// Waits for every remembered child that has ended (async-signal-safe).
// The ended children are asked for one by one without being waited for
// (WNOWAIT), so that the cost is that of the ended ones; a child that is
// not ours to wait for (one the loop waits for itself) hides those behind
// it, and then every remembered child is looked at.
void ReapEnded() {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    volatile sig_atomic_t* slot = SlotOf(info.si_pid);
    if (!slot) break;
    ReapIfEnded(*slot, info.si_pid);
  }
  for (volatile sig_atomic_t& slot : trackedPids) {
    const pid_t pid = slot;
    if (pid > 0) ReapIfEnded(slot, pid);
  }
}

// Written to (a byte) when a remembered child has ended or a start on a
// thread has finished, for WaitForChildNews.
int newsPipe[2] = {-1, -1};

void TellNews() {
  if (newsPipe[1] >= 0) {
    const unsigned char b = 1;
    [[maybe_unused]] ssize_t r = ::write(newsPipe[1], &b, 1);
  }
}

// Wakes the event loop when a child changed state: the children that are
// waited for (WinExecOnTerminal) are looked at there.
int childPipe[2] = {-1, -1};

void ReapStarted(int sig, siginfo_t* info, void* ctx) {
  const int saved = errno;
  ReapEnded();
  TellNews();
  if (childPipe[1] >= 0) {
    const unsigned char b = 1;
    [[maybe_unused]] ssize_t r = ::write(childPipe[1], &b, 1);
  }
  errno = saved;
  if (previousChld.sa_flags & SA_SIGINFO) {
    if (previousChld.sa_sigaction) previousChld.sa_sigaction(sig, info, ctx);
  } else if (previousChld.sa_handler != SIG_DFL && previousChld.sa_handler != SIG_IGN) {
    previousChld.sa_handler(sig);
  }
}

void InstallReaper() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  if (::pipe2(newsPipe, O_CLOEXEC | O_NONBLOCK) != 0) newsPipe[0] = newsPipe[1] = -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = ReapStarted;
  // Stops are reported too: a child on the terminal that stops (Ctrl-Z)
  // is set going again rather than left holding the terminal.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, &previousChld);
}

// Remembers a started child; a child that ended before it was remembered
// is reaped here. Runs with SIGCHLD blocked.
// The start may run on a thread of its own while SIGCHLD is handled on
// another, so a child that ends just before it is remembered is looked at
// once more after.
// Starts on several threads take their free slots one at a time.
std::mutex trackLock;

void Track(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  const std::lock_guard<std::mutex> hold(trackLock);
  volatile sig_atomic_t* slot = SlotOf(0);
  if (!slot) return;  // more children than the table holds: left unwaited
  ++trackedCount;
  *slot = pid;
  ReapIfEnded(*slot, pid);
}

// The program named by the first word of `cmdLine` and the rest of the text
// after the first blank, exactly as given (its one argument when not empty).
bool ParseCommandLine(const char* cmdLine, std::string* path, std::string* rest) {
  std::string_view text(cmdLine ? cmdLine : "");
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string word(text.substr(0, end));
  if (word.empty()) return false;
  *rest = std::string(end < text.size() ? text.substr(end + 1) : std::string_view());
  *path = ResolveProgram(word);
  return !path->empty();
}

// Where a started child's standard descriptors come from.
struct ChildTerminal {
  int in = -1;  // -1: detached (own session, stdin on /dev/null)
  int out = -1;
  bool ownGroup = false;  // the child becomes the terminal's foreground group
};

// Starts `path` with the one argument `rest` (none when empty). `track`:
// reaped by the SIGCHLD handler; else left for WaitedChildren. Runs with
// SIGCHLD blocked around the start, so that an early end is not missed.
unsigned Spawn(const std::string& path, const std::string& rest, const ChildTerminal& tty, bool track,
               pid_t* started, char* const* envp = environ) {
  std::vector<char*> argv;
  std::string arg0 = path;
  std::string arg1 = rest;
  argv.push_back(arg0.data());
  if (!arg1.empty()) argv.push_back(arg1.data());
  argv.push_back(nullptr);

  InstallReaper();
  // The child gets default signal handling, an empty signal mask and no
  // descriptor of ours but its standard ones. Detached, it has its own
  // session and stdin on /dev/null, and keeps our stdout and stderr; on the
  // terminal all three are the terminal and it is in a process group of
  // its own that the terminal's keys (Ctrl-C) reach, not ours.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (::posix_spawnattr_init(&attr) != 0) return kOutOfMemory;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::posix_spawnattr_destroy(&attr);
    return kOutOfMemory;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (tty.in < 0) {
    flags |= POSIX_SPAWN_SETSID;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    if (tty.in != STDIN_FILENO) ::posix_spawn_file_actions_adddup2(&actions, tty.in, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, tty.out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, tty.out, STDERR_FILENO);
    if (tty.ownGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr, 0);
      ::posix_spawn_file_actions_addtcsetpgrp_np(&actions, STDIN_FILENO);
    }
  }
  ::posix_spawnattr_setflags(&attr, flags);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &old);
  ReapEnded();
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  if (err == 0 && track) Track(pid);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err == 0) *started = pid;
  return ResultOf(err);
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- children that are waited for --------------------------------------------

struct Waited {
  pid_t pid;
  bool onTerminal;  // holds the terminal until it ends
  ProgramEnded ended;
};
std::vector<Waited> waited;
bool handedOver = false;
int handedIn = -1;
bool handedGroup = false;  // the child got the terminal's foreground group

// Makes `pgrp` the terminal's foreground process group. SIGTTOU is blocked
// meanwhile: taking the terminal back happens from the background.
void SetForeground(int fd, pid_t pgrp) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &ttou, &old);
  while (::tcsetpgrp(fd, pgrp) != 0 && errno == EINTR) {
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Loop side of SIGCHLD: ended children are waited for and their callbacks
// run (the terminal taken back first); a child on the terminal that was
// stopped is given the terminal again and continued.
void LookAtChildren(int fd, short) {
  unsigned char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  for (std::size_t i = 0; i < waited.size();) {
    int status = 0;
    const pid_t r = ::waitpid(waited[i].pid, &status, WNOHANG | WUNTRACED);
    if (r != waited[i].pid) {
      ++i;
      continue;
    }
    if (WIFSTOPPED(status)) {
      if (waited[i].onTerminal) {
        if (handedGroup) SetForeground(handedIn, waited[i].pid);
        ::kill(waited[i].pid, SIGCONT);
      }
      ++i;
      continue;
    }
    Waited done = std::move(waited[i]);
    waited.erase(waited.begin() + (std::ptrdiff_t)i);
    if (done.onTerminal) {
      if (handedGroup) SetForeground(handedIn, ::getpgrp());
      handedOver = false;
      frontend::Current().Resume();
    }
    if (done.ended) done.ended(status);
    i = 0;  // the callback may have started or ended others
  }
}

bool WatchChildren() {
  if (childPipe[0] >= 0) return true;
  if (::pipe2(childPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    childPipe[0] = childPipe[1] = -1;
    return false;
  }
  msgloop::WatchFd(childPipe[0], POLLIN, LookAtChildren);
  return true;
}

}  // namespace

unsigned WinExec(const char* cmdLine, int nCmdShow, pid_t* started) {
  (void)nCmdShow;  // programs decide their own front end
  std::string path, rest;
  if (!ParseCommandLine(cmdLine, &path, &rest)) return kFileNotFound;
  pid_t pid = 0;
  const unsigned result = Spawn(path, rest, ChildTerminal(), true, &pid);
  if (started) *started = result > 31 ? pid : 0;
  return result;
}

// ---- starts on threads of their own ---------------------------------------------

struct ParallelStarter::Impl {
  struct Job {
    long ticket;
    std::string path, rest;
    std::vector<std::string> env;
  };
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::vector<Started> done;
  long nextTicket = 0;
  int pending = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  void Work() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      wake.wait(hold, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      hold.unlock();
      std::vector<char*> envp;
      envp.reserve(job.env.size() + 1);
      for (std::string& e : job.env) envp.push_back(e.data());
      envp.push_back(nullptr);
      pid_t pid = 0;
      const unsigned result = Spawn(job.path, job.rest, ChildTerminal(), true, &pid, envp.data());
      hold.lock();
      done.push_back({job.ticket, result > 31 ? pid : 0, result});
      TellNews();
    }
  }
};

ParallelStarter::ParallelStarter(int threads) : impl_(new Impl) {
  InstallReaper();
  // The threads start with every signal blocked and keep it so: SIGCHLD's
  // handler runs on the caller's threads, and a start's own blocking of
  // SIGCHLD stays the thread's own.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < std::max(1, threads); ++i) impl_->threads.emplace_back([this] { impl_->Work(); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ParallelStarter::~ParallelStarter() {
  {
    const std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (std::thread& t : impl_->threads) t.join();
  delete impl_;
}

long ParallelStarter::Queue(const char* cmdLine, std::vector<std::string> env) {
  std::string path, rest;
  if (!ParseCommandLine(cmdLine, &path, &rest)) return 0;
  long ticket;
  {
    const std::lock_guard<std::mutex> hold(impl_->lock);
    ticket = ++impl_->nextTicket;
    ++impl_->pending;
    impl_->jobs.push_back({ticket, std::move(path), std::move(rest), std::move(env)});
  }
  impl_->wake.notify_one();
  return ticket;
}

std::vector<ParallelStarter::Started> ParallelStarter::Collect() {
  std::vector<Started> out;
  const std::lock_guard<std::mutex> hold(impl_->lock);
  out.swap(impl_->done);
  impl_->pending -= (int)out.size();
  return out;
}

int ParallelStarter::Pending() const {
  const std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->pending;
}

std::vector<std::string> EnvironmentWithout(const char* drop) {
  const std::size_t n = std::strlen(drop);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, drop, n) == 0 && (*e)[n] == '=') continue;
    out.emplace_back(*e);
  }
  return out;
}

void WaitForChildNews(int timeoutMs) {
  InstallReaper();
  if (newsPipe[0] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return;
  }
  pollfd p = {newsPipe[0], POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  unsigned char buf[256];
  while (::read(newsPipe[0], buf, sizeof buf) > 0) {
  }
}

int RunningChildren() {
  return trackedCount.load();
}

bool ChildRunning(pid_t pid) {
  return pid > 0 && SlotOf(pid) != nullptr;
}

unsigned WinExecOnTerminal(const char* cmdLine, int nCmdShow, ProgramEnded ended) {
  (void)nCmdShow;
  std::string path, rest;
  if (!ParseCommandLine(cmdLine, &path, &rest)) return kFileNotFound;
  if (!WatchChildren()) return kOutOfMemory;
  ChildTerminal tty;
  const bool onTerminal = !handedOver && !IsHeadless() && frontend::Current().Suspend(&tty.in, &tty.out);
  if (onTerminal) {
    // Our own process group has the terminal when we were started as a
    // job; only then can the child have one of its own.
    tty.ownGroup = ::tcgetpgrp(tty.in) == ::getpgrp();
  }
  pid_t pid = 0;
  const unsigned result = Spawn(path, rest, tty, false, &pid);
  if (result <= 31) {
    if (onTerminal) frontend::Current().Resume();
    return result;
  }
  if (onTerminal) {
    handedOver = true;
    handedIn = tty.in;
    handedGroup = tty.ownGroup;
    if (handedGroup) SetForeground(tty.in, pid);  // also done in the child; whichever is first
  }
  waited.push_back({pid, onTerminal, std::move(ended)});
  // A child that has ended already is found by the next look.
  const unsigned char b = 1;
  [[maybe_unused]] ssize_t r = ::write(childPipe[1], &b, 1);
  return result;
}

bool TerminalHandedOver() {
  return handedOver;
}

std::string GetCommandLineText(int argc, char** argv) {
  if (argc < 2 || !argv) return std::string();
  if (argc == 2) return argv[1] ? argv[1] : "";
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    if (argv[i]) text += argv[i];
  }
  return text;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return GetCurrentDir();
  std::string exe(buf, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return GetCurrentDir();
  return slash == 0 ? "/" : exe.substr(0, slash);
}

bool RunFilter(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               int timeoutMs, std::size_t maxOutput) {
  output->clear();
  if (argv.empty()) return false;
  const std::string path = ResolveProgram(argv[0]);
  if (path.empty()) return false;
  std::vector<std::string> args(argv);
  args[0] = path;
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so that a filter that hangs is killed whole.
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, cargs.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (err != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  // Input and output go by turns as the filter takes and gives, so that
  // neither side waits on a full pipe.
  int toChild = in[1];
  const int fromChild = out[0];
  ::fcntl(toChild, F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  bool timedOut = false;
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    if (toChild >= 0 && sent == input.size()) {
      ::close(toChild);
      toChild = -1;
    }
    pollfd fds[2] = {{fromChild, POLLIN, 0}, {toChild, POLLOUT, 0}};
    const long long left = deadline - NowMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    const int n = ::poll(fds, toChild >= 0 ? 2 : 1, (int)std::min<long long>(left, INT_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (toChild >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(toChild, input.data() + sent, input.size() - sent);
      if (w > 0) {
        sent += (std::size_t)w;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        sent = input.size();  // the filter stopped reading
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t r = ::read(fromChild, buf, sizeof buf);
      if (r == 0) break;
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && output->size() < maxOutput)
        output->append(buf, std::min((std::size_t)r, maxOutput - output->size()));
    }
  }
  if (toChild >= 0) ::close(toChild);
  ::close(fromChild);
  if (timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
