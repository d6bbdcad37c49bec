// The listener's group commit: a queue of prepared spool commits, one writer
// thread that takes all that wait as one round (sync the files, rename the
// headers into place, one directory sync), and the results posted back to
// the event loop.
#include "listener/commit_queue.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace listener {

namespace {

struct Job {
  CommitResult result;
  SpoolCommit commit;
  bool prepared;
};

// The thread and what it shares live on the heap and are never destroyed:
// a program that ends without StopCommitWriter must not destroy them under
// the running thread.
std::mutex& lock = *new std::mutex;
std::condition_variable& wake = *new std::condition_variable;
std::deque<Job*>& waiting = *new std::deque<Job*>;
std::vector<CommitResult>& done = *new std::vector<CommitResult>;  // results not yet taken by the loop
bool stopping = false;
std::thread* writer = nullptr;
bool running = false;
HWND resultWindow = 0;
unsigned inFlight = 0;  // loop thread only
CommitCounts counts;    // writer thread, under `lock`

// One round: every file synced first, then the renames, then one sync per
// spool directory; an entry whose directory could not be synced is taken
// back out of the queue, as its name may not survive a crash.
void CommitRound(std::vector<Job*>& jobs) {
  for (Job* j : jobs) j->result.ok = j->prepared && SyncSpoolFiles(&j->commit);
  std::set<std::string> dirs;
  for (Job* j : jobs) {
    if (j->result.ok) j->result.ok = PublishSpoolEntry(&j->commit);
    if (j->result.ok) dirs.insert(j->commit.dir);
  }
  std::set<std::string> failedDirs;
  for (const std::string& d : dirs)
    if (!SyncSpoolDir(d)) failedDirs.insert(d);
  for (Job* j : jobs) {
    if (j->result.ok && failedDirs.count(j->commit.dir)) j->result.ok = false;
    if (!j->result.ok) WithdrawSpoolCommit(&j->commit);
  }
}

void WriterMain() {
  // Signals are taken by the loop's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    std::vector<Job*> jobs;
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [] { return stopping || !waiting.empty(); });
      if (waiting.empty()) return;  // stopping, nothing left
      jobs.assign(waiting.begin(), waiting.end());
      waiting.clear();
    }
    CommitRound(jobs);
    {
      const std::lock_guard<std::mutex> hold(lock);
      for (Job* j : jobs) done.push_back(j->result);
      counts.rounds++;
      counts.entries += jobs.size();
    }
    for (Job* j : jobs) delete j;
    PostMessageFromThread(resultWindow, WM_COMMIT_DONE, 0, 0);
  }
}

void Deliver(const CommitResult& r) {
  if (r.done) r.done(r);
}

}  // namespace

bool StartCommitWriter(HWND hWnd) {
  if (running) return true;
  if (!EnableThreadPosts()) return false;
  resultWindow = hWnd;
  stopping = false;
  try {
    writer = new std::thread(WriterMain);
  } catch (...) {
    return false;
  }
  running = true;
  return true;
}

void SubmitCommit(int slot, unsigned session, SpoolEntry* e, void (*done)(const CommitResult& result)) {
  auto* j = new Job;
  j->result.done = done;
  j->result.slot = slot;
  j->result.session = session;
  j->result.ok = false;
  j->result.hdrname = e->hdrname;
  j->prepared = PrepareSpoolCommit(e, &j->commit);
  if (!running) {
    std::vector<Job*> one{j};
    CommitRound(one);
    const CommitResult r = j->result;
    delete j;
    Deliver(r);
    return;
  }
  ++inFlight;
  {
    const std::lock_guard<std::mutex> hold(lock);
    waiting.push_back(j);
  }
  wake.notify_one();
}

void HandleCommitDone() {
  std::vector<CommitResult> taken;
  {
    const std::lock_guard<std::mutex> hold(lock);
    taken.swap(done);
  }
  for (const CommitResult& r : taken) {
    if (inFlight > 0) --inFlight;
    Deliver(r);
  }
}

void StopCommitWriter() {
  if (!running) return;
  {
    const std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_one();
  writer->join();
  delete writer;
  writer = nullptr;
  running = false;
  // The results of the last rounds are taken here: the loop may not run
  // again.
  HandleCommitDone();
}

unsigned CommitsInFlight() {
  return inFlight;
}

CommitCounts CommitStatistics() {
  const std::lock_guard<std::mutex> hold(lock);
  return counts;
}

}  // namespace listener
