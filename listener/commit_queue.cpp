// The listener's group commit: prepared spool commits go to a few sync
// threads, which sync each entry's two files side by side and rename the
// header into place as soon as both are synced; a directory syncer then
// makes every rename done so far durable with one directory sync, and the
// results are posted back to the event loop.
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
  int filesLeft;   // files not yet synced (under `lock`)
  bool syncedAll;  // both files synced (under `lock`)
};

// One file to sync: the body (0) or the header (1) of a job.
struct Task {
  Job* job;
  int which;
};

// The threads and what they share live on the heap and are never
// destroyed: a program that ends without StopCommitWriter must not destroy
// them under the running threads.
std::mutex& lock = *new std::mutex;
std::condition_variable& taskWake = *new std::condition_variable;
std::condition_variable& dirWake = *new std::condition_variable;
std::deque<Task>& tasks = *new std::deque<Task>;                   // files waiting for a sync thread
std::vector<Job*>& renamed = *new std::vector<Job*>;               // published, directory not yet synced
std::vector<CommitResult>& done = *new std::vector<CommitResult>;  // results not yet taken by the loop
std::vector<std::thread>& syncers = *new std::vector<std::thread>;
std::thread* dirSyncer = nullptr;
unsigned jobsOpen = 0;  // submitted and not yet handed to the directory syncer (under `lock`)
bool stopping = false;
bool running = false;
HWND resultWindow = 0;
unsigned inFlight = 0;  // loop thread only
CommitCounts counts;    // under `lock`

// A sync mostly waits for the disk, and syncs issued together share the
// device's flushes: up to this many run at once.
constexpr std::size_t kSyncThreads = 8;

void BlockSignals() {
  // Signals are taken by the loop's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The entry's files closed and, when both were synced, its header renamed
// into place: the result is ok only then.
void Publish(Job* j, bool synced) {
  j->result.ok = CloseSyncedSpoolFiles(&j->commit, synced) && PublishSpoolEntry(&j->commit);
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

void SyncMain() {
  BlockSignals();
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    taskWake.wait(hold, [] { return stopping || !tasks.empty(); });
    if (tasks.empty()) return;  // stopping, nothing left
    const Task t = tasks.front();
    tasks.pop_front();
    hold.unlock();
    DFILE* f = t.which == 0 ? t.job->commit.bdyfp : t.job->commit.hdrfp;
    const bool ok = dfsync(f) == 0;
    hold.lock();
    Job* j = t.job;
    j->syncedAll = j->syncedAll && ok;
    if (--j->filesLeft > 0) continue;
    // The second file of the entry: it is published at once, without
    // waiting for the other entries synced meanwhile.
    hold.unlock();
    Publish(j, j->syncedAll);
    hold.lock();
    renamed.push_back(j);
    dirWake.notify_one();
  }
}

// Takes every published entry, syncs their directories once, and posts
// their results; while it syncs, more entries are published for the next
// sync.
void DirSyncMain() {
  BlockSignals();
  for (;;) {
    std::vector<Job*> jobs;
    {
      std::unique_lock<std::mutex> hold(lock);
      dirWake.wait(hold, [] { return !renamed.empty() || (stopping && jobsOpen == 0); });
      if (renamed.empty()) return;  // stopping, every commit done
      jobs.swap(renamed);
      jobsOpen -= (unsigned)jobs.size();
    }
    std::set<std::string> dirs, failedDirs;
    for (Job* j : jobs)
      if (j->result.ok) dirs.insert(j->commit.dir);
    for (const std::string& d : dirs)
      if (!SyncSpoolDir(d)) failedDirs.insert(d);
    FinishJobs(jobs, failedDirs);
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

// A whole commit at once on the caller's thread (without the threads).
void CommitNow(Job* j) {
  Publish(j, j->prepared && SyncSpoolFiles(&j->commit));
  std::set<std::string> failedDirs;
  if (j->result.ok && !SyncSpoolDir(j->commit.dir)) failedDirs.insert(j->commit.dir);
  std::vector<Job*> one{j};
  FinishJobs(one, failedDirs);
}

void Deliver(const CommitResult& r) {
  if (r.done) r.done(r);
}

void StopThreads() {
  {
    const std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  taskWake.notify_all();
  dirWake.notify_one();
  for (std::thread& t : syncers) t.join();
  syncers.clear();
  if (dirSyncer) {
    dirSyncer->join();
    delete dirSyncer;
    dirSyncer = nullptr;
  }
}

}  // namespace

bool StartCommitWriter(HWND hWnd) {
  if (running) return true;
  if (!EnableThreadPosts()) return false;
  resultWindow = hWnd;
  stopping = false;
  try {
    dirSyncer = new std::thread(DirSyncMain);
    for (std::size_t i = 0; i < kSyncThreads; i++) syncers.emplace_back(SyncMain);
  } catch (...) {
    // A few sync threads are enough to go on; none, or no directory
    // syncer, is not.
    if (!dirSyncer || syncers.empty()) {
      StopThreads();
      return false;
    }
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
  j->filesLeft = 2;
  j->syncedAll = true;
  if (!running) {
    CommitNow(j);
    const CommitResult r = j->result;
    delete j;
    Deliver(r);
    return;
  }
  ++inFlight;
  const bool files = j->prepared && j->commit.bdyfp && j->commit.hdrfp;
  {
    const std::lock_guard<std::mutex> hold(lock);
    ++jobsOpen;
    if (files) {
      tasks.push_back({j, 0});
      tasks.push_back({j, 1});
    } else {
      // Nothing to sync: it fails, and goes its way with the others.
      j->syncedAll = false;
      j->filesLeft = 0;
      renamed.push_back(j);
    }
  }
  // The job may be done and gone from here on.
  if (files) {
    taskWake.notify_one();
    taskWake.notify_one();
  } else {
    dirWake.notify_one();
  }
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
  StopThreads();
  running = false;
  // The results of the last commits are taken here: the loop may not run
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
