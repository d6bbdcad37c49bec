// The listener's starter thread: a queue of command lines, each started
// with WinExec on the thread, so that the loop's thread never waits for a
// program start.
#include "listener/agent_starter.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/starter.h"

namespace listener {

namespace {

// The thread and what it shares live on the heap and are never destroyed:
// a program that ends without StopProgramStarter must not destroy them
// under the running thread.
std::mutex& lock = *new std::mutex;
std::condition_variable& wake = *new std::condition_variable;
std::deque<std::pair<std::string, int>>& waiting = *new std::deque<std::pair<std::string, int>>;
bool stopping = false;
bool running = false;
bool failed = false;  // the thread could not be started: start at once
std::thread* starter = nullptr;

void StarterMain() {
  // Signals are taken by the loop's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    std::pair<std::string, int> next;
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [] { return stopping || !waiting.empty(); });
      if (waiting.empty()) return;
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    WinExec(next.first.c_str(), next.second);
  }
}

}  // namespace

unsigned StartProgramInBackground(const char* cmdLine, int nCmdShow) {
  if (!running && !failed) {
    try {
      starter = new std::thread(StarterMain);
      running = true;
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
}

}  // namespace listener
