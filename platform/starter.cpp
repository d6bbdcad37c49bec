// Starting a sibling program with a command-line text. The first word names
// the program (found beside the running executable without regard to case,
// a ".EXE" ending dropped, else on PATH); the rest of the text is handed
// over as one argument, untouched, by execv: no shell ever sees it. The
// child runs in its own session with stdin on /dev/null; it is not waited
// for, and is reaped when it ends so that it leaves no zombie.
#include "platform/starter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/files.h"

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
constexpr int kMaxTracked = 1024;
volatile sig_atomic_t trackedPids[kMaxTracked];
struct sigaction previousChld;

// Waits for every remembered child that has ended (async-signal-safe).
void ReapEnded() {
  for (volatile sig_atomic_t& slot : trackedPids) {
    const pid_t pid = slot;
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) slot = 0;
  }
}

void ReapStarted(int sig, siginfo_t* info, void* ctx) {
  const int saved = errno;
  ReapEnded();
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
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = ReapStarted;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, &previousChld);
}

// Remembers a started child; a child that ended before it was remembered
// is reaped here. Runs with SIGCHLD blocked.
void Track(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  for (volatile sig_atomic_t& slot : trackedPids) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
  // More than kMaxTracked children still running: this one is reaped by
  // the next start that finds it ended.
}

}  // namespace

unsigned WinExec(const char* cmdLine, int nCmdShow) {
  (void)nCmdShow;  // programs decide their own front end
  std::string_view text(cmdLine ? cmdLine : "");
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string word(text.substr(0, end));
  if (word.empty()) return kFileNotFound;
  // The rest after the first blank, exactly as given.
  const std::string rest(end < text.size() ? text.substr(end + 1) : std::string_view());

  const std::string path = ResolveProgram(word);
  if (path.empty()) return kFileNotFound;

  std::vector<char*> argv;
  std::string arg0 = path;
  std::string arg1 = rest;
  argv.push_back(arg0.data());
  if (!arg1.empty()) argv.push_back(arg1.data());
  argv.push_back(nullptr);

  InstallReaper();
  // The child gets default signal handling, an empty signal mask, its own
  // session, stdin on /dev/null and no descriptor of ours but stdout and
  // stderr.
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
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &old);
  ReapEnded();
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  if (err == 0) Track(pid);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return ResultOf(err);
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
