// The listener's group commit. Entries in files: prepared spool commits go
// to a few sync threads, which sync each entry's two files side by side and
// rename the header into place as soon as both are synced; a directory
// syncer then makes every rename done so far durable with one directory
// sync. Entries in memory: the journal writer and the settler (the steps
// are listed in formats/spool_journal.h). The results are posted back to
// the event loop.
#include "listener/commit_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/startup.h"
#include "formats/spool_journal.h"
#include "logwindow/logwindow.h"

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

// ---- the journal ------------------------------------------------------------

struct JournalJob {
  CommitResult result;
  JournalRecord rec;
  unsigned number = 0;
  unsigned segment = 0;   // the segment its record is in
  std::size_t bytes = 0;  // the bytes of its files, once written
};

// A segment is closed and the next one begun past this size.
constexpr off_t kSegmentBytes = 32 << 20;
// A segment made ahead is this long, written whole with zeros and synced
// before it is taken: a record's fdatasync then changes no metadata (no
// size, no extents) and is one data write. Zeros after the last frame are
// the journal's end.
constexpr off_t kPreparedBytes = 8 << 20;
// The least time from one syncfs to the next: each one flushes the whole
// file system and the device, and slows the journal's fdatasync beside it.
constexpr auto kSyncfsGap = std::chrono::milliseconds(50);
// A syncfs waits while the journal is written to, until it has been quiet
// this long, or files have waited kSettleLatest, or kSettleBytes wait.
constexpr auto kJournalQuiet = std::chrono::milliseconds(5);
constexpr auto kSettleLatest = std::chrono::milliseconds(1000);
constexpr std::size_t kSettleBytes = 32u << 20;
// How long the settler waits for more records before it syncs renames
// alone.
constexpr auto kSettleWait = std::chrono::milliseconds(20);
// A journal that nothing was added to for this long is removed (a new
// segment begins with the next message).
constexpr auto kRetireAfter = std::chrono::milliseconds(500);

// Under `lock`:
std::condition_variable& journalWake = *new std::condition_variable;
std::condition_variable& settleWake = *new std::condition_variable;
std::vector<JournalJob*>& journalWaiting = *new std::vector<JournalJob*>;    // records for the writer
std::vector<std::uint64_t>& marksWaiting = *new std::vector<std::uint64_t>;  // settled marks for the writer
std::vector<JournalJob*>& journaled = *new std::vector<JournalJob*>;         // synced records for the settler
std::vector<std::uint64_t>& marksSynced = *new std::vector<std::uint64_t>;   // synced marks for the settler
std::map<unsigned, unsigned>& segmentOpen =
    *new std::map<unsigned, unsigned>;  // records not yet cut, per segment
unsigned currentSegment = 0;
bool writerBusy = false;      // the writer is writing a group
bool segmentRetired = false;  // the current segment was removed: the next group begins a new one
std::chrono::steady_clock::time_point lastJournalWrite;  // when the writer last began a group
unsigned journalOutstanding = 0;  // records submitted and not yet in the queue or failed
bool settlerDone = false;

std::thread* journalWriter = nullptr;
std::thread* settler = nullptr;
bool journalOn = false;
std::atomic<bool> journalBroken{false};
std::string journalDir;     // native spool directory
std::uint64_t nextSeq = 0;  // loop thread only

// Writer thread only: the current segment.
int segmentFd = -1;
off_t segmentSize = 0;         // where the next group goes
bool segmentPrepared = false;  // made ahead: kPreparedBytes of zeros

// A segment made ahead without a name (O_TMPFILE), linked under the next
// segment's name when it is taken; -1: none ready (under `lock`).
int spareSegment = -1;
std::condition_variable& prepWake = *new std::condition_variable;
std::thread* preparer = nullptr;

// Lines for the log, written by the loop's thread (HandleCommitDone).
std::vector<std::string>& logWaiting = *new std::vector<std::string>;

void JournalLog(const char* fmt, const std::string& a, const char* why) {
  char line[400];
  std::snprintf(line, sizeof line, fmt, a.c_str(), why);
  {
    const std::lock_guard<std::mutex> hold(lock);
    logWaiting.emplace_back(line);
  }
  PostMessageFromThread(resultWindow, WM_COMMIT_DONE, 0, 0);
}

// Makes segments ahead, one at a time, while the journal is in use.
void PrepareMain() {
  BlockSignals();
  const std::string zeros(1 << 16, '\0');
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    prepWake.wait(hold, [] { return spareSegment < 0 || stopping; });
    if (stopping) return;
    hold.unlock();
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(journalDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    bool ok = fd >= 0;
    for (off_t at = 0; ok && at < kPreparedBytes; at += (off_t)zeros.size())
      ok = ::pwrite(fd, zeros.data(), zeros.size(), at) == (ssize_t)zeros.size();
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
      // Segments are then made as they are needed, and grow as they are
      // written.
      JournalLog("[E] can't make journal segments ahead in %s: %s", journalDir, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    hold.lock();
    spareSegment = fd;
  }
}

// Links the unnamed file `fd` as `path`: by the descriptor itself where
// the program may, otherwise through /proc.
bool LinkUnnamed(int fd, const std::string& path) {
#ifdef AT_EMPTY_PATH
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
#endif
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Writes all of `data` at `offset` of `fd`.
bool WriteAllAt(int fd, const char* data, std::size_t len, off_t offset) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= (std::size_t)n;
    offset += n;
  }
  return true;
}

// The writer's segment for a group of `bytes`: a new one when there is
// none yet, it is full, it was removed, or a segment made ahead is ready
// where the current one was not. False when none can be made.
bool EnsureSegment(bool retired, std::size_t bytes) {
  int spare = -1;
  {
    const std::lock_guard<std::mutex> hold(lock);
    const off_t limit = segmentPrepared ? kPreparedBytes : kSegmentBytes;
    const bool full = segmentSize > 0 && segmentSize + (off_t)bytes > limit;
    const bool better = !segmentPrepared && spareSegment >= 0;
    if (segmentFd >= 0 && !retired && !full && !better) return true;
    spare = spareSegment;
    spareSegment = -1;
  }
  prepWake.notify_one();
  unsigned next = currentSegment + 1;
  if (currentSegment == 0)
    for (const unsigned s : ListJournalSegments(journalDir, "SMT")) next = std::max(next, s + 1);
  const std::string path = journalDir + "/" + JournalSegmentName(next, "SMT");
  int fd = -1;
  bool prepared = false;
  if (spare >= 0 && LinkUnnamed(spare, path)) {
    fd = spare;
    prepared = true;
  } else {
    if (spare >= 0) ::close(spare);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  // The segment's name must be durable before a record in it is answered.
  if (fd < 0 || !SyncSpoolDir(journalDir)) {
    JournalLog("[E] can't make the journal %s: %s", path, std::strerror(errno));
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    return false;
  }
  if (segmentFd >= 0) ::close(segmentFd);
  segmentFd = fd;
  segmentSize = 0;
  segmentPrepared = prepared;
  const std::lock_guard<std::mutex> hold(lock);
  currentSegment = next;
  segmentOpen[next];
  return true;
}

void PostResults(std::vector<CommitResult>& results) {
  if (results.empty()) return;
  {
    const std::lock_guard<std::mutex> hold(lock);
    for (const CommitResult& r : results) done.push_back(r);
  }
  PostMessageFromThread(resultWindow, WM_COMMIT_DONE, 0, 0);
}

// Records that cannot go through the journal any more are committed the
// way an entry in files is.
void CommitDirectly(std::vector<JournalJob*>& jobs, std::vector<CommitResult>* results) {
  for (JournalJob* j : jobs) {
    j->result.ok = CommitRecordDirectly(journalDir, j->rec);
    ReleaseSpoolNumber(j->number);
    results->push_back(j->result);
    {
      const std::lock_guard<std::mutex> hold(lock);
      --journalOutstanding;
      if (j->result.ok) {
        counts.rounds++;
        counts.entries++;
      }
    }
    delete j;
  }
}

// One group: the marks and records in one write, one fdatasync.
void WriteGroup(std::vector<JournalJob*>& jobs, std::vector<std::uint64_t>& marks, bool retired) {
  std::vector<CommitResult> results;
  std::string buf;
  if (!marks.empty()) buf += EncodeSettledMarks(marks);
  for (JournalJob* j : jobs) buf += EncodeJournalRecord(j->rec);
  if (!journalBroken && !EnsureSegment(retired, buf.size())) {
    journalBroken = true;
    JournalLog("[E] journal in %s not in use: messages are synced one by one%s", journalDir, "");
  }
  if (journalBroken) {
    // Marks can no longer be written: their entries stay in the journal,
    // which the next start replays.
    CommitDirectly(jobs, &results);
    PostResults(results);
    settleWake.notify_one();
    return;
  }
  const off_t start = segmentSize;
  bool ok = WriteAllAt(segmentFd, buf.data(), buf.size(), start);
  ok = ok && ::fdatasync(segmentFd) == 0;
  if (ok) {
    segmentSize += (off_t)buf.size();
    for (JournalJob* j : jobs) {
      j->segment = currentSegment;
      j->result.ok = true;
      j->result.queue = false;
      results.push_back(j->result);
    }
    {
      const std::lock_guard<std::mutex> hold(lock);
      segmentOpen[currentSegment] += (unsigned)jobs.size();
      journaled.insert(journaled.end(), jobs.begin(), jobs.end());
      marksSynced.insert(marksSynced.end(), marks.begin(), marks.end());
      if (!jobs.empty()) {
        counts.rounds++;
        counts.entries += jobs.size();
      }
    }
    PostResults(results);
    settleWake.notify_one();
    return;
  }
  const int err = errno;
  const std::string seg = journalDir + "/" + JournalSegmentName(currentSegment, "SMT");
  JournalLog("[E] can't write the journal %s: %s", seg, std::strerror(err));
  // What this group wrote is made zeros again (the journal's end); its
  // messages are refused.
  const std::string zeros(buf.size(), '\0');
  const bool cut = WriteAllAt(segmentFd, zeros.data(), zeros.size(), start) && ::fdatasync(segmentFd) == 0;
  if (!cut) {
    JournalLog("[E] can't cut the journal %s back: %s; journal not in use", seg, std::strerror(errno));
    journalBroken = true;
  } else {
    segmentSize = start;
  }
  for (JournalJob* j : jobs) {
    j->result.ok = false;
    j->result.queue = false;
    results.push_back(j->result);
    ReleaseSpoolNumber(j->number);
  }
  {
    const std::lock_guard<std::mutex> hold(lock);
    journalOutstanding -= (unsigned)jobs.size();
    // The marks are tried again with the next group.
    if (cut) marksWaiting.insert(marksWaiting.begin(), marks.begin(), marks.end());
  }
  for (JournalJob* j : jobs) delete j;
  PostResults(results);
  settleWake.notify_one();
}

void JournalMain() {
  BlockSignals();
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    journalWake.wait(hold, [] { return !journalWaiting.empty() || !marksWaiting.empty() || settlerDone; });
    if (journalWaiting.empty() && marksWaiting.empty()) break;  // settled to the end
    std::vector<JournalJob*> jobs;
    std::vector<std::uint64_t> marks;
    jobs.swap(journalWaiting);
    marks.swap(marksWaiting);
    const bool retired = segmentRetired;
    segmentRetired = false;
    writerBusy = true;
    lastJournalWrite = std::chrono::steady_clock::now();
    hold.unlock();
    WriteGroup(jobs, marks, retired);
    hold.lock();
    writerBusy = false;
  }
  hold.unlock();
  if (segmentFd >= 0) ::close(segmentFd);
  segmentFd = -1;
  segmentPrepared = false;
  segmentSize = 0;
}

// Removes the oldest segments whose records are all in the queue and
// synced there. With `rested` (nothing came for a while) the current one
// goes too when nothing is outstanding and the writer is idle (the next
// group then begins a new segment), so a listener at rest leaves no
// journal; with `all` (at the end) in any case.
void CutSegments(bool all, bool rested) {
  std::vector<unsigned> gone;
  {
    const std::lock_guard<std::mutex> hold(lock);
    const bool idle =
        journalOutstanding == 0 && journalWaiting.empty() && marksWaiting.empty() && !writerBusy;
    if (rested && idle && segmentOpen.count(currentSegment) && segmentOpen[currentSegment] == 0) {
      all = true;
      segmentRetired = true;
    }
    while (!segmentOpen.empty()) {
      const auto it = segmentOpen.begin();
      if (it->second != 0 || (!all && it->first == currentSegment)) break;
      gone.push_back(it->first);
      segmentOpen.erase(it);
    }
  }
  for (const unsigned s : gone) {
    const std::string path = journalDir + "/" + JournalSegmentName(s, "SMT");
    // Each removal durable before the next: a segment that came back
    // after its successor went would have lost its settled marks.
    if (::unlink(path.c_str()) != 0 || !SyncSpoolDir(journalDir)) {
      JournalLog("[E] can't remove the journal %s: %s", path, std::strerror(errno));
      return;
    }
  }
}

// Whether the settler's syncfs is due: it waits while messages keep coming
// (a syncfs beside the journal's fdatasync slows the replies), until the
// journal has been quiet for a moment, the oldest file waiting is
// kSettleLatest old, or the bytes waiting exceed kSettleBytes; at once
// when stopping.
bool SyncfsDue(std::chrono::steady_clock::time_point firstUnsynced, const std::vector<JournalJob*>& written) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (const JournalJob* j : written) bytes += j->bytes;
  const std::lock_guard<std::mutex> hold(lock);
  return stopping || now - lastJournalWrite >= kJournalQuiet || now - firstUnsynced >= kSettleLatest ||
         bytes >= kSettleBytes;
}

void SettleMain() {
  BlockSignals();
  std::vector<JournalJob*> unwritten;           // journaled, files not yet written
  std::vector<JournalJob*> written;             // files written, not yet synced
  std::map<std::uint64_t, JournalJob*> marked;  // settled, mark not yet synced
  std::vector<JournalJob*> renamed;             // in the queue, not yet synced there
  bool gaveUp = false;
  unsigned stopTries = 0;
  auto lastWork = std::chrono::steady_clock::now();
  auto lastSyncfs = lastWork - kSyncfsGap;
  auto firstUnsynced = lastWork;  // since when files or renames wait for a syncfs
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    const bool waitShort = !renamed.empty() || !unwritten.empty() || !written.empty() || stopping;
    const auto ready = [] { return !journaled.empty() || !marksSynced.empty(); };
    if (waitShort)
      settleWake.wait_for(hold, kSettleWait, ready);
    else if (segmentOpen.count(currentSegment))
      settleWake.wait_for(hold, kRetireAfter, [&] { return ready() || stopping; });
    else
      settleWake.wait(hold, [&] { return ready() || stopping; });
    std::vector<JournalJob*> fresh;
    std::vector<std::uint64_t> synced;
    fresh.swap(journaled);
    synced.swap(marksSynced);
    hold.unlock();
    unwritten.insert(unwritten.end(), fresh.begin(), fresh.end());
    // Their files, without syncs.
    std::vector<JournalJob*> failed;
    for (JournalJob* j : unwritten) {
      if (WriteWorkingFiles(journalDir, j->rec, false)) {
        // The bytes are in their files now.
        j->bytes = j->rec.header.size() + j->rec.body.size();
        std::string().swap(j->rec.header);
        std::string().swap(j->rec.body);
        written.push_back(j);
      } else {
        JournalLog("[E] can't write the entry %s: %s; it stays in the journal", j->rec.hdrLeaf,
                   std::strerror(errno));
        failed.push_back(j);
      }
    }
    unwritten.swap(failed);
    // Marks synced: the headers go into the queue, the agents may start.
    std::vector<CommitResult> queued;
    for (const std::uint64_t seq : synced) {
      const auto it = marked.find(seq);
      if (it == marked.end()) continue;
      JournalJob* j = it->second;
      marked.erase(it);
      j->result.reply = false;
      j->result.queue = true;
      j->result.ok = PublishWorkingHeader(journalDir, j->rec);
      if (!j->result.ok)
        JournalLog("[E] can't put %s into the queue: %s; it stays in the journal", j->rec.hdrLeaf,
                   std::strerror(errno));
      ReleaseSpoolNumber(j->number);
      queued.push_back(j->result);
      renamed.push_back(j);
    }
    PostResults(queued);
    // One sync for the files written and the renames done so far.
    std::vector<JournalJob*> cut;
    std::vector<std::uint64_t> marks;
    if (written.empty() && renamed.empty()) firstUnsynced = std::chrono::steady_clock::now();
    if ((!written.empty() || !renamed.empty()) && SyncfsDue(firstUnsynced, written)) {
      if (std::chrono::steady_clock::now() < lastSyncfs + kSyncfsGap)
        std::this_thread::sleep_until(lastSyncfs + kSyncfsGap);
      lastSyncfs = std::chrono::steady_clock::now();
      bool ok = SyncFileSystemOf(journalDir);
      if (!ok) {
        JournalLog("[E] can't sync the file system of %s: %s; syncing file by file", journalDir,
                   std::strerror(errno));
        ok = true;
        for (JournalJob* j : written) ok = ok && SyncWorkingFiles(journalDir, j->rec);
        ok = ok && SyncSpoolDir(journalDir);
      }
      if (ok) {
        for (JournalJob* j : written) {
          marks.push_back(j->rec.seq);
          marked[j->rec.seq] = j;
        }
        written.clear();
        cut.swap(renamed);
        firstUnsynced = std::chrono::steady_clock::now();
      }
    }
    hold.lock();
    if (!marks.empty() || !cut.empty()) counts.settles++;
    marksWaiting.insert(marksWaiting.end(), marks.begin(), marks.end());
    for (JournalJob* j : cut) {
      // A header that could not be renamed keeps its segment.
      if (j->result.ok) --segmentOpen[j->segment];
      --journalOutstanding;
      delete j;
    }
    if (!marks.empty()) journalWake.notify_one();
    if (stopping && journalWaiting.empty()) {
      if (journalOutstanding == 0) break;
      // What cannot be settled (the journal no longer written, files that
      // cannot be written) stays in the journal for the next start.
      const bool stuck = journalBroken || (!unwritten.empty() && ++stopTries > 3);
      if (stuck) {
        gaveUp = true;
        break;
      }
    }
    hold.unlock();
    if (!fresh.empty() || !synced.empty()) lastWork = std::chrono::steady_clock::now();
    CutSegments(false, std::chrono::steady_clock::now() - lastWork >= kRetireAfter);
    hold.lock();
  }
  hold.unlock();
  if (gaveUp)
    JournalLog("[E] %s: entries not settled stay in the journal until the next start%s", journalDir, "");
  else
    CutSegments(true, true);
  hold.lock();
  settlerDone = true;
  hold.unlock();
  journalWake.notify_one();
}

void StopJournal() {
  if (preparer) {
    prepWake.notify_one();
    preparer->join();
    delete preparer;
    preparer = nullptr;
  }
  if (spareSegment >= 0) ::close(spareSegment);
  spareSegment = -1;
  if (!settler) return;
  settleWake.notify_one();
  settler->join();
  delete settler;
  settler = nullptr;
  journalWake.notify_one();
  journalWriter->join();
  delete journalWriter;
  journalWriter = nullptr;
}

void StopThreads() {
  {
    const std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  taskWake.notify_all();
  dirWake.notify_one();
  StopJournal();
  for (std::thread& t : syncers) t.join();
  syncers.clear();
  if (dirSyncer) {
    dirSyncer->join();
    delete dirSyncer;
    dirSyncer = nullptr;
  }
}

}  // namespace

bool StartCommitWriter(HWND hWnd, bool journal) {
  if (running) return true;
  if (!EnableThreadPosts()) return false;
  resultWindow = hWnd;
  stopping = false;
  settlerDone = false;
  journalBroken = false;
  journalOn = false;
  journalDir = NativePath(szSysSpoolDir);
  try {
    dirSyncer = new std::thread(DirSyncMain);
    for (std::size_t i = 0; i < kSyncThreads; i++) syncers.emplace_back(SyncMain);
    if (journal) {
      journalWriter = new std::thread(JournalMain);
      try {
        settler = new std::thread(SettleMain);
      } catch (...) {
        // The writer alone ends at once.
        {
          const std::lock_guard<std::mutex> hold(lock);
          settlerDone = true;
        }
        journalWake.notify_one();
        journalWriter->join();
        delete journalWriter;
        journalWriter = nullptr;
        settlerDone = false;
      }
      journalOn = settler != nullptr;
      if (journalOn) {
        try {
          preparer = new std::thread(PrepareMain);
        } catch (...) {
          // Segments are made as they are needed.
        }
      }
    }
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

bool CommitJournalInUse() {
  return running && journalOn && !journalBroken;
}

namespace {

// The result of a commit of entry `e` not yet done.
CommitResult PendingResult(int slot, unsigned session, const SpoolEntry* e,
                           void (*done)(const CommitResult& result)) {
  CommitResult r;
  r.slot = slot;
  r.session = session;
  r.ok = false;
  r.hdrname = e->hdrname;
  r.done = done;
  return r;
}

std::string LeafOf(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

// An entry written in memory: one record for the journal writer (or, when
// the journal is out of use or there are no threads, committed at once).
void SubmitRecord(int slot, unsigned session, SpoolEntry* e, void (*done)(const CommitResult& result)) {
  auto* j = new JournalJob;
  j->result = PendingResult(slot, session, e, done);
  j->number = e->number;
  j->rec.hdrLeaf = LeafOf(e->hdrname);
  j->rec.bdyLeaf = LeafOf(e->bdyname);
  const bool whole = e->hdrfp && e->bdyfp && dferror(e->hdrfp) == 0 && dferror(e->bdyfp) == 0;
  if (whole) {
    j->rec.header.swap(*dfmembytes(e->hdrfp));
    j->rec.body.swap(*dfmembytes(e->bdyfp));
  }
  if (e->hdrfp) dfclose(e->hdrfp);
  if (e->bdyfp) dfclose(e->bdyfp);
  e->hdrfp = nullptr;
  e->bdyfp = nullptr;
  e->inMemory = false;
  if (!whole || !running || !journalOn) {
    if (whole)
      j->result.ok =
          CommitRecordDirectly(journalDir.empty() ? NativePath(szSysSpoolDir) : journalDir, j->rec);
    ReleaseSpoolNumber(j->number);
    const CommitResult r = j->result;
    delete j;
    Deliver(r);
    return;
  }
  j->rec.seq = ++nextSeq;
  ++inFlight;
  {
    const std::lock_guard<std::mutex> hold(lock);
    ++journalOutstanding;
    journalWaiting.push_back(j);
  }
  journalWake.notify_one();
}

}  // namespace

void SubmitCommit(int slot, unsigned session, SpoolEntry* e, void (*done)(const CommitResult& result)) {
  if (e->inMemory) {
    SubmitRecord(slot, session, e, done);
    return;
  }
  auto* j = new Job;
  j->result = PendingResult(slot, session, e, done);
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
  std::vector<std::string> lines;
  {
    const std::lock_guard<std::mutex> hold(lock);
    taken.swap(done);
    lines.swap(logWaiting);
  }
  for (const std::string& l : lines) DoAddWindowLine(resultWindow, l.c_str());
  for (const CommitResult& r : taken) {
    if (r.reply && inFlight > 0) --inFlight;
    Deliver(r);
  }
}

void StopCommitWriter() {
  if (!running) return;
  StopThreads();
  running = false;
  journalOn = false;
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
