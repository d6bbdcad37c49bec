// The listener's group commit: a queue of prepared spool commits, one writer
// thread that takes all that wait as one round (sync the files, rename the
// headers into place, one directory sync), and the results posted back to
// the event loop.
#include "listener/commit_queue.h"

#include <fcntl.h>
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
// sync mostly waits for the disk, and syncs issued together share the
// device's flushes instead of waiting for one each. The helper threads are
// started once and wait between rounds (starting threads per round cost
// more than the syncs of a small round). Without helpers (none can be
// started) the syncs run one after the other. Called by one thread only.
constexpr std::size_t kSyncThreads = 8;
struct SyncHelpers {
  std::mutex lock;
  std::condition_variable wake, idle;
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  unsigned round = 0;    // counts the rounds handed out
  unsigned working = 0;  // helpers still in the current round
  std::vector<std::thread> threads;
  bool started = false;
};
SyncHelpers& helpers = *new SyncHelpers;

void TakeIndices(const std::function<void(std::size_t)>& fn, std::size_t n) {
  for (std::size_t i; (i = helpers.next++) < n;) fn(i);
}

void HelperMain() {
  unsigned seen = 0;
  std::unique_lock<std::mutex> hold(helpers.lock);
  for (;;) {
    helpers.wake.wait(hold, [&] { return helpers.round != seen; });
    seen = helpers.round;
    const std::function<void(std::size_t)>& fn = *helpers.fn;
    const std::size_t n = helpers.count;
    hold.unlock();
    TakeIndices(fn, n);
    hold.lock();
    if (--helpers.working == 0) helpers.idle.notify_one();
  }
}

void ForEachTogether(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (!helpers.started) {
    helpers.started = true;
    try {
      for (std::size_t t = 1; t < kSyncThreads; t++) helpers.threads.emplace_back(HelperMain);
    } catch (const std::system_error&) {
    }
  }
  std::unique_lock<std::mutex> hold(helpers.lock);
  helpers.fn = &fn;
  helpers.count = n;
  helpers.next = 0;
  // Only as many helpers as there are syncs beyond this thread's own are
  // woken in effect; the others find nothing left and return at once.
  helpers.working = n > 1 ? (unsigned)helpers.threads.size() : 0;
  if (helpers.working > 0) {
    helpers.round++;
    helpers.wake.notify_all();
  }
  hold.unlock();
  TakeIndices(fn, n);
  hold.lock();
  helpers.idle.wait(hold, [] { return helpers.working == 0; });
}

// One step of the writer: the files of `jobs` synced, all of them at once,
// then the synced entries renamed into place. The spool directories of the
// renamed entries go into `renamedDirs`.
void SyncAndPublish(std::vector<Job*>& jobs, std::set<std::string>* renamedDirs) {
  std::vector<DFILE*> files;
  for (Job* j : jobs) {
    if (j->prepared && j->commit.bdyfp && j->commit.hdrfp) {
      files.push_back(j->commit.bdyfp);
      files.push_back(j->commit.hdrfp);
    }
  }
#ifdef __linux__
  // Every file's writeback starts at once, so that the device takes them
  // together and the syncs mostly wait for what is already under way.
  for (DFILE* f : files) ::sync_file_range(dfileno(f), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  std::vector<char> synced(files.size(), 0);
  ForEachTogether(synced.size(), [&](std::size_t i) { synced[i] = dfsync(files[i]) == 0; });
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
  SyncAndPublish(jobs, &dirs);
  std::set<std::string> failedDirs;
  for (const std::string& d : dirs)
    if (!SyncSpoolDir(d)) failedDirs.insert(d);
  FinishJobs(jobs, failedDirs);
}

// The directory stage: rounds whose headers were renamed, waiting for the
// directory sync that makes the renames durable. One sync covers every
// round renamed before it starts.
std::deque<std::vector<Job*>>& renamedRounds = *new std::deque<std::vector<Job*>>;
std::set<std::string>& renamedDirs = *new std::set<std::string>;
bool writerDone = false;  // no more rounds will come
std::thread* dirSyncer = nullptr;
std::condition_variable& dirWake = *new std::condition_variable;

void BlockSignals() {
  // Signals are taken by the loop's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The rounds run as a pipeline of two threads: the writer syncs a round's
// files and renames its headers into place, then hands it to the directory
// syncer and goes on with the next round while the directory is synced. A
// round's results go to the loop once its directory sync is done.
void DirSyncMain() {
  BlockSignals();
  for (;;) {
    std::deque<std::vector<Job*>> rounds;
    std::set<std::string> dirs;
    {
      std::unique_lock<std::mutex> hold(lock);
      dirWake.wait(hold, [] { return writerDone || !renamedRounds.empty(); });
      if (renamedRounds.empty()) return;  // the writer has ended, nothing left
      rounds.swap(renamedRounds);
      dirs.swap(renamedDirs);
    }
    std::set<std::string> failedDirs;
    for (const std::string& d : dirs)
      if (!SyncSpoolDir(d)) failedDirs.insert(d);
    std::size_t entries = 0;
    for (std::vector<Job*>& jobs : rounds) {
      FinishJobs(jobs, failedDirs);
      entries += jobs.size();
    }
    {
      const std::lock_guard<std::mutex> hold(lock);
      for (std::vector<Job*>& jobs : rounds)
        for (Job* j : jobs) done.push_back(j->result);
      counts.rounds += rounds.size();
      counts.entries += entries;
    }
    for (std::vector<Job*>& jobs : rounds)
      for (Job* j : jobs) delete j;
    PostMessageFromThread(resultWindow, WM_COMMIT_DONE, 0, 0);
  }
}

void WriterMain() {
  BlockSignals();
  for (;;) {
    std::vector<Job*> jobs;
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [] { return stopping || !waiting.empty(); });
      if (waiting.empty()) break;  // stopping, nothing left
      jobs.assign(waiting.begin(), waiting.end());
      waiting.clear();
    }
    std::set<std::string> dirs;
    SyncAndPublish(jobs, &dirs);
    {
      const std::lock_guard<std::mutex> hold(lock);
      renamedRounds.push_back(std::move(jobs));
      renamedDirs.insert(dirs.begin(), dirs.end());
    }
    dirWake.notify_one();
  }
  {
    const std::lock_guard<std::mutex> hold(lock);
    writerDone = true;
  }
  dirWake.notify_one();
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
  writerDone = false;
  try {
    dirSyncer = new std::thread(DirSyncMain);
  } catch (...) {
    return false;
  }
  try {
    writer = new std::thread(WriterMain);
  } catch (...) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      writerDone = true;
    }
    dirWake.notify_one();
    dirSyncer->join();
    delete dirSyncer;
    dirSyncer = nullptr;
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
  dirSyncer->join();
  delete dirSyncer;
  dirSyncer = nullptr;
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
