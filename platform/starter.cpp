// Starting a sibling program with a command-line text. The first word names
// the program (found beside the running executable without regard to case,
// a ".EXE" ending dropped, else on PATH); the rest of the text is handed
// over as one argument, untouched, by execv: no shell ever sees it. The
// child runs in its own session with stdin on /dev/null, detached by a
// double fork so that it is never waited for and leaves no zombie.
#include "platform/starter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
      const std::string p = NativePath(name.c_str());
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

// Runs in the grandchild between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecDetached(const char* path, char* const argv[], int reportFd) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0 && null != STDIN_FILENO) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  // Every descriptor above stderr closes at exec (the report pipe too, which
  // tells the starter that the exec succeeded).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(path, argv);
  const int err = errno;
  [[maybe_unused]] ssize_t w = ::write(reportFd, &err, sizeof err);
  ::_exit(127);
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

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return kOutOfMemory;
  // No signal handler of ours may run in the children.
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ExecDetached(path.c_str(), argv.data(), report[1]);
    if (grandchild < 0) {
      const int err = errno;
      [[maybe_unused]] ssize_t w = ::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  const int forkErr = child < 0 ? errno : 0;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  int err = forkErr;
  if (child > 0) {
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof err)) err = 0;  // closed by a successful exec
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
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
