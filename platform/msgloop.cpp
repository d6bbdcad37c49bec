// The event loop: one FIFO of posted messages, window timers, descriptors
// watched with poll(), and a self-pipe that turns signals into messages.
// A round polls once, fires due timers, then dispatches what is queued;
// RunMessageLoop repeats rounds until WM_QUIT, and waits that must keep the
// program responsive (lock waits, blocking socket calls) run rounds of their
// own, so handlers may be entered again while an earlier one waits.
#include "platform/msgloop.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/winapi.h"

namespace {

using Clock = std::chrono::steady_clock;

struct QueuedMessage {
  HWND hWnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  std::uint64_t timerSerial;  // WM_TIMER posted by a timer, else 0
};

struct Timer {
  HWND hWnd;
  unsigned id;
  std::chrono::milliseconds period;
  Clock::time_point due;
  std::uint64_t serial;  // tells a timer from a later one of the same id
  bool pending;          // its WM_TIMER waits in the queue
};

struct Watch {
  short events;
  msgloop::FdHandler handler;
  std::uint64_t serial;
};

std::deque<QueuedMessage> queue;
std::vector<Timer> timers;
std::map<int, Watch> watches;
std::uint64_t nextSerial = 1;

std::function<void()> idleHook;
bool quitRequested = false;
int quitCode = 0;

HWND mainWindow = 0;
unsigned usr1Command = 0;
unsigned hupCommand = 0;
int signalPipe[2] = {-1, -1};

// Set by a close request that the loop has not taken yet. A second one
// meanwhile means the program does not get back to its loop: it then ends
// as it would without a handler.
volatile sig_atomic_t closeRequestPending = 0;
void (*volatile emergencyRestore)() = nullptr;

void OnSignal(int sig) {
  if (sig == SIGTERM || sig == SIGINT) {
    if (closeRequestPending) {
      if (emergencyRestore) emergencyRestore();
      signal(sig, SIG_DFL);
      raise(sig);
      return;
    }
    closeRequestPending = 1;
  }
  const int saved = errno;
  const unsigned char b = (unsigned char)sig;
  // The pipe is non-blocking: when it is full, enough wake-ups are pending.
  [[maybe_unused]] ssize_t r = write(signalPipe[1], &b, 1);
  errno = saved;
}

void InstallSignalHandlers() {
  if (signalPipe[0] >= 0) return;
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void HandleSignalBytes() {
  unsigned char buf[64];
  ssize_t n;
  closeRequestPending = 0;
  while ((n = read(signalPipe[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const int sig = buf[i];
      const bool haveMain = mainWindow != 0 && IsWindow(mainWindow);
      if (sig == SIGTERM || sig == SIGINT) {
        // The close request of the main window; without one, end the loop.
        if (haveMain)
          PostMessage(mainWindow, WM_CLOSE, 0, 0);
        else
          PostQuitMessage(0);
      } else if (sig == SIGUSR1 && haveMain && usr1Command != 0) {
        PostMessage(mainWindow, WM_COMMAND, usr1Command, 0);
      } else if (sig == SIGHUP && haveMain && hupCommand != 0) {
        ForgetFileLooks();  // the reload reads the files as they are now
        PostMessage(mainWindow, WM_COMMAND, hupCommand, 0);
      }
    }
  }
}

void FireDueTimers() {
  const auto now = Clock::now();
  for (auto& t : timers) {
    if (t.due > now) continue;
    t.due = now + t.period;
    if (t.pending) continue;  // at most one WM_TIMER per timer in the queue
    t.pending = true;
    queue.push_back({t.hWnd, WM_TIMER, t.id, 0, t.serial});
  }
}

// Milliseconds until the next timer is due (0 when one is due), -1 if none.
int MsUntilNextTimer() {
  if (timers.empty()) return -1;
  auto next = timers.front().due;
  for (const auto& t : timers) next = std::min(next, t.due);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  return left <= 0 ? 0 : (int)std::min<long long>(left + 1, 1 << 30);
}

void DispatchOne(const QueuedMessage& m) {
  if (m.timerSerial != 0) {
    bool live = false;
    for (auto& t : timers) {
      if (t.serial == m.timerSerial) {
        t.pending = false;
        live = true;
      }
    }
    if (!live) return;  // the timer was killed after it fired
  }
  if (m.hWnd != 0) SendMessage(m.hWnd, m.msg, m.wParam, m.lParam);
}

void DispatchQueued() {
  // Only what is queued now: messages that handlers post meanwhile wait for
  // the next round, so a busy window cannot starve sockets and timers.
  std::size_t n = queue.size();
  while (n-- > 0 && !queue.empty()) {
    const QueuedMessage m = queue.front();
    queue.pop_front();
    DispatchOne(m);
  }
  if (queue.empty() && msgloop::PaintPending()) msgloop::PaintDirtyWindows();
  if (queue.empty() && idleHook) {
    const std::function<void()> hook = idleHook;
    hook();
  }
}

// One round of the loop: poll for at most `timeoutMs` (-1: until something
// happens), run the handlers of ready descriptors, turn signals and due
// timers into messages, dispatch the queue. An `extraFd` (a blocking call's
// socket) is polled as well; its ready bits are returned.
short RunRound(int timeoutMs, int extraFd = -1, short extraEvents = 0) {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> serials;
  if (signalPipe[0] >= 0) {
    fds.push_back({signalPipe[0], POLLIN, 0});
    serials.push_back(0);
  }
  for (const auto& [fd, w] : watches) {
    if (w.events == 0) continue;
    fds.push_back({fd, w.events, 0});
    serials.push_back(w.serial);
  }
  int extraIndex = -1;
  if (extraFd >= 0) {
    extraIndex = (int)fds.size();
    fds.push_back({extraFd, extraEvents, 0});
    serials.push_back(0);
  }

  int timeout = timeoutMs;
  const int timerWait = MsUntilNextTimer();
  if (timerWait >= 0 && (timeout < 0 || timerWait < timeout)) timeout = timerWait;
  // A pending quit does not shorten the wait: RunMessageLoop looks at it
  // before each round, and a blocking call that waits must not spin.
  if (!queue.empty() || msgloop::PaintPending()) timeout = 0;

  if (timeout != 0) FlushLogLines();
  const int r = poll(fds.data(), fds.size(), timeout);
  short extraSeen = 0;
  if (r > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const pollfd& p = fds[i];
      if (p.revents == 0) continue;
      if ((int)i == extraIndex) {
        extraSeen = p.revents;
      } else if (p.fd == signalPipe[0] && serials[i] == 0) {
        HandleSignalBytes();
      } else {
        // The handler of an earlier descriptor may have closed this one.
        auto it = watches.find(p.fd);
        if (it == watches.end() || it->second.serial != serials[i]) continue;
        msgloop::FdHandler h = it->second.handler;
        if (h) h(p.fd, p.revents);
      }
    }
  }
  FireDueTimers();
  DispatchQueued();
  return extraSeen;
}

}  // namespace

// ---- messages ------------------------------------------------------------

BOOL PostMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd != 0 && !IsWindow(hWnd)) return 0;
  queue.push_back({hWnd, msg, wParam, lParam, 0});
  return 1;
}

// ---- messages from other threads -----------------------------------------

namespace {

// Messages posted by helper threads wait here until the loop's thread takes
// them; a byte in the pipe wakes a loop that sleeps in poll().
std::mutex threadPostLock;
std::vector<QueuedMessage> threadPosts;
int threadPostPipe[2] = {-1, -1};

void TakeThreadPosts(int fd, short /*revents*/) {
  // A read that does not fill the buffer has emptied the pipe: no second
  // read to hear that.
  char buf[256];
  while (read(fd, buf, sizeof buf) == (ssize_t)sizeof buf) {
  }
  std::vector<QueuedMessage> taken;
  {
    const std::lock_guard<std::mutex> hold(threadPostLock);
    taken.swap(threadPosts);
  }
  for (const QueuedMessage& m : taken) PostMessage(m.hWnd, m.msg, m.wParam, m.lParam);
}

}  // namespace

BOOL EnableThreadPosts() {
  if (threadPostPipe[0] >= 0) return 1;
  if (pipe2(threadPostPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  msgloop::WatchFd(threadPostPipe[0], POLLIN, TakeThreadPosts);
  return 1;
}

BOOL PostMessageFromThread(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (threadPostPipe[1] < 0) return 0;
  bool wake;
  {
    const std::lock_guard<std::mutex> hold(threadPostLock);
    wake = threadPosts.empty();
    threadPosts.push_back({hWnd, msg, wParam, lParam, 0});
  }
  // One byte per batch: the loop takes every message waiting when it wakes.
  if (wake) [[maybe_unused]]
    ssize_t r = write(threadPostPipe[1], "", 1);
  return 1;
}

void PostQuitMessage(int nExitCode) {
  quitRequested = true;
  quitCode = nExitCode;
}

// ---- timers --------------------------------------------------------------

unsigned SetTimer(HWND hWnd, unsigned id, unsigned ms) {
  if (!IsWindow(hWnd)) return 0;
  const auto period = std::chrono::milliseconds(ms == 0 ? 1 : ms);
  for (auto& t : timers) {
    if (t.hWnd == hWnd && t.id == id) {  // setting again restarts the period
      t.period = period;
      t.due = Clock::now() + period;
      return id == 0 ? 1 : id;
    }
  }
  timers.push_back({hWnd, id, period, Clock::now() + period, nextSerial++, false});
  return id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hWnd, unsigned id) {
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->hWnd == hWnd && it->id == id) {
      timers.erase(it);
      return 1;
    }
  }
  return 0;
}

void msgloop::KillWindowTimers(HWND hWnd) {
  std::erase_if(timers, [hWnd](const Timer& t) { return t.hWnd == hWnd; });
}

// ---- the loop ------------------------------------------------------------

int RunMessageLoop() {
  // WM_QUIT is taken once the messages posted before it have been handled.
  while (!(quitRequested && queue.empty())) RunRound(-1);
  quitRequested = false;
  return quitCode;
}

void DispatchPendingEvents() {
  RunRound(0);
}

void YieldToOthers() {
  sched_yield();
}

void SetMainWindow(HWND hWnd, unsigned command) {
  mainWindow = hWnd;
  usr1Command = command;
  InstallSignalHandlers();
}

void SetReloadCommand(unsigned command) {
  hupCommand = command;
  InstallSignalHandlers();
  // On a terminal a hang-up means the terminal is gone: the front end's
  // own handling (put the screen back, end) stays.
  if (!IsHeadless() || signalPipe[0] < 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}

HWND GetMainWindow() {
  if (mainWindow != 0 && !IsWindow(mainWindow)) mainWindow = 0;
  return mainWindow;
}

// ---- inside view ---------------------------------------------------------

void msgloop::WatchFd(int fd, short events, FdHandler handler) {
  auto it = watches.find(fd);
  if (it == watches.end()) {
    watches[fd] = {events, std::move(handler), nextSerial++};
    return;
  }
  it->second.events = events;
  if (handler) it->second.handler = std::move(handler);
}

void msgloop::UnwatchFd(int fd) {
  watches.erase(fd);
}

short msgloop::WaitForFd(int fd, short events, const std::function<bool()>& stop) {
  for (;;) {
    if (stop()) return 0;
    const short seen = RunRound(-1, fd, events);
    if (stop()) return 0;
    if (seen != 0) return seen;
  }
}

void msgloop::PurgeMessages(const std::function<bool(HWND, UINT, WPARAM, LPARAM)>& match) {
  std::erase_if(queue, [&](const QueuedMessage& m) {
    if (!match(m.hWnd, m.msg, m.wParam, m.lParam)) return false;
    for (auto& t : timers)
      if (t.serial == m.timerSerial) t.pending = false;  // so the timer fires again
    return true;
  });
}

void msgloop::SetIdleHook(std::function<void()> hook) {
  idleHook = std::move(hook);
}

void msgloop::RunUntil(const std::function<bool()>& stop) {
  while (!stop()) RunRound(-1);
}

bool msgloop::QuitPending() {
  return quitRequested;
}

void msgloop::SetEmergencyRestore(void (*restore)()) {
  emergencyRestore = restore;
}
