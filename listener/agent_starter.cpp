// The listener's starter thread: a queue of command lines, each started
// with WinExec on the thread, so that the loop's thread never waits for a
// program start; the number of agents running at once is bounded.
#include "listener/agent_starter.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/starter.h"

namespace listener {

const char kQueueRunCommand[] = "ws_oxd -qr -x";

namespace {

// The thread and what it shares live on the heap and are never destroyed:
// a program that ends without StopProgramStarter must not destroy them
// under the running thread.
std::mutex& lock = *new std::mutex;
std::condition_variable& wake = *new std::condition_variable;
std::deque<StartRequest>& waiting = *new std::deque<StartRequest>;
bool stopping = false;
bool running = false;
bool failed = false;  // the thread could not be started: start at once
std::thread* starter = nullptr;

// "ws_oxd <header file>" or a queue run: both are covered by a queue run
// started after them, which takes up every entry in the spool.
bool CoveredByQueueRun(const std::string& line) {
  static const char agent[] = "ws_oxd ";
  if (line == kQueueRunCommand) return true;
  return line.compare(0, sizeof agent - 1, agent) == 0 && line.size() > sizeof agent - 1 &&
         line[sizeof agent - 1] != '-' && line[sizeof agent - 1] != ' ';
}

void SetChildSignal(int how) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(how, &chld, nullptr);
}

void StarterMain() {
  // Signals are taken by the loop's thread, but for the end of a child:
  // the agents this thread starts are reaped here (the loop's thread
  // blocks SIGCHLD while this one runs), not in the middle of the loop.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  SetChildSignal(SIG_UNBLOCK);
  pid_t queueRun = 0;  // the queue run started in place of waiting agents
  for (;;) {
    StartRequest next;
    bool replaced = false;
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [] { return stopping || !waiting.empty(); });
      if (waiting.empty()) return;
      const bool full = RunningChildren() >= kMaxRunningAgents;
      if (!TakeNextStart(&waiting, full, ChildRunning(queueRun), stopping, &next, &replaced)) {
        // Looked at again shortly (the reaper keeps the count of running
        // children) or at once at program end.
        wake.wait_for(hold, std::chrono::milliseconds(2), [] { return stopping; });
        continue;
      }
    }
    pid_t pid = 0;
    WinExec(next.first.c_str(), next.second, &pid);
    if (replaced) queueRun = pid;
  }
}

}  // namespace

bool TakeNextStart(std::deque<StartRequest>* waiting, bool full, bool runActive, bool stopping,
                   StartRequest* next, bool* replaced) {
  *replaced = false;
  if (waiting->empty()) return false;
  if (!full && !stopping) {
    // While a queue run started here is active, the entries' agents wait
    // for it: it lists the spool again until it finds nothing new, so an
    // agent of its own would only wait for the entry the run delivers. At
    // the run's end they start as usual.
    for (auto it = waiting->begin(); it != waiting->end(); ++it) {
      if (runActive && CoveredByQueueRun(it->first)) continue;
      *next = std::move(*it);
      waiting->erase(it);
      return true;
    }
    return false;
  }
  // A queue run that is still active may have listed the spool before the
  // waiting entries were saved: they wait for a free place or for its end.
  if (!runActive || stopping) {
    std::deque<StartRequest> rest;
    int show = 0;
    for (StartRequest& r : *waiting) {
      if (CoveredByQueueRun(r.first)) {
        if (!*replaced) show = r.second;
        *replaced = true;
      } else {
        rest.push_back(std::move(r));
      }
    }
    waiting->swap(rest);
    if (*replaced) {
      *next = StartRequest(kQueueRunCommand, show);
      return true;
    }
  }
  if (stopping) {
    *next = std::move(waiting->front());
    waiting->pop_front();
    return true;
  }
  return false;
}

unsigned StartProgramInBackground(const char* cmdLine, int nCmdShow) {
  if (!running && !failed) {
    try {
      starter = new std::thread(StarterMain);
      running = true;
      SetChildSignal(SIG_BLOCK);
    } catch (...) {
      failed = true;
    }
  }
  if (!running) return WinExec(cmdLine, nCmdShow);
  {
    const std::lock_guard<std::mutex> hold(lock);
    waiting.emplace_back(cmdLine ? cmdLine : "", nCmdShow);
  }
  wake.notify_one();
  return 33;
}

void StopProgramStarter() {
  if (!running) return;
  {
    const std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_one();
  starter->join();
  delete starter;
  starter = nullptr;
  running = false;
  stopping = false;
  SetChildSignal(SIG_UNBLOCK);
}

}  // namespace listener
