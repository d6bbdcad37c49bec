// The listener's group commit: a queue of prepared spool commits, one writer
// thread that takes all that wait as one round (sync the files, rename the
// headers into place, one directory sync), and the results posted back to
// the event loop.
#include "listener/commit_queue.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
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

// Runs fn(i) for every i below n on up to kSyncThreads threads at once: a
// sync mostly waits for the disk, and syncs issued together share the file
// system's journal commits instead of waiting for one each. Without threads
// (none can be started) they run one after the other.
constexpr std::size_t kSyncThreads = 8;
void ForEachTogether(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < n;) fn(i);
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < std::min(n, kSyncThreads); t++) helpers.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// One step of the writer: the files of `jobs` synced (all of them at once)
// together with the directories in `dirsToSync` (renames of the step
// before), then the synced entries renamed into place. Returns the
// directories whose sync failed; the spool directories of the renamed
// entries go into `renamedDirs`.
std::set<std::string> SyncAndPublish(std::vector<Job*>& jobs, const std::set<std::string>& dirsToSync,
                                     std::set<std::string>* renamedDirs) {
  std::vector<DFILE*> files;
  for (Job* j : jobs) {
    if (j->prepared && j->commit.bdyfp && j->commit.hdrfp) {
      files.push_back(j->commit.bdyfp);
      files.push_back(j->commit.hdrfp);
    }
  }
  const std::vector<std::string> dirs(dirsToSync.begin(), dirsToSync.end());
  std::vector<char> synced(files.size() + dirs.size(), 0);
  ForEachTogether(synced.size(), [&](std::size_t i) {
    synced[i] = i < files.size() ? dfsync(files[i]) == 0 : SyncSpoolDir(dirs[i - files.size()]);
  });
  std::size_t f = 0;
  for (Job* j : jobs) {
    bool both = false;
    if (j->prepared && j->commit.bdyfp && j->commit.hdrfp) {
      both = synced[f] && synced[f + 1];
      f += 2;
    }
    j->result.ok = CloseSyncedSpoolFiles(&j->commit, both) && PublishSpoolEntry(&j->commit);
    if (j->result.ok) renamedDirs->insert(j->commit.dir);
  }
  std::set<std::string> failedDirs;
  for (std::size_t d = 0; d < dirs.size(); d++)
    if (!synced[files.size() + d]) failedDirs.insert(dirs[d]);
  return failedDirs;
}

// The end of a commit once its directory sync is done: an entry whose
// directory could not be synced is taken back out of the queue, as its
// name may not survive a crash.
void FinishJobs(std::vector<Job*>& jobs, const std::set<std::string>& failedDirs) {
  for (Job* j : jobs) {
    if (j->result.ok && failedDirs.count(j->commit.dir)) j->result.ok = false;
    if (!j->result.ok) WithdrawSpoolCommit(&j->commit);
  }
}

// A whole commit of `jobs` at once (without the writer).
void CommitRound(std::vector<Job*>& jobs) {
  std::set<std::string> dirs;
  SyncAndPublish(jobs, {}, &dirs);
  std::set<std::string> failedDirs;
  for (const std::string& d : dirs)
    if (!SyncSpoolDir(d)) failedDirs.insert(d);
  FinishJobs(jobs, failedDirs);
}

// The writer runs the rounds as a pipeline: the directory sync that makes
// one round's renames durable is issued together with the file syncs of
// the next round, so that each step waits for one journal commit rather
// than two. A round's results go to the loop once its directory sync is
// done; when nothing new waits, that sync runs alone at once.
void WriterMain() {
  // Signals are taken by the loop's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::vector<Job*> renamed;  // the last round: renamed, directory not yet synced
  std::set<std::string> renamedDirs;
  for (;;) {
    std::vector<Job*> jobs;
    {
      std::unique_lock<std::mutex> hold(lock);
      if (renamed.empty()) wake.wait(hold, [] { return stopping || !waiting.empty(); });
      if (waiting.empty() && renamed.empty()) return;  // stopping, nothing left
      jobs.assign(waiting.begin(), waiting.end());
      waiting.clear();
    }
    std::set<std::string> nextDirs;
    const std::set<std::string> failedDirs = SyncAndPublish(jobs, renamedDirs, &nextDirs);
    FinishJobs(renamed, failedDirs);
    if (!renamed.empty()) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        for (Job* j : renamed) done.push_back(j->result);
        counts.rounds++;
        counts.entries += renamed.size();
      }
      for (Job* j : renamed) delete j;
      PostMessageFromThread(resultWindow, WM_COMMIT_DONE, 0, 0);
    }
    renamed.swap(jobs);
    renamedDirs.swap(nextDirs);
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
