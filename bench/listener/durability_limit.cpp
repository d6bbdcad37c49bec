// The best rate a durability protocol of the listener allows in a file
// system, without SMTP: W writer threads each make N/W entries of SIZE
// bytes, one after another, each waiting for its entry's acknowledgement
// (the moment the listener would send its 250) before the next, as an SMTP
// client waits. The steps and thread shapes are the listener's, with raw
// system calls; everything the listener does besides (sockets, parsing,
// logging) is left out, so the rates are what the protocol itself allows.
//
//   durability_limit [options] DIR PROTOCOL...
//     --writers W        writer threads (5)
//     --messages N       entries in all (2000)
//     --size BYTES       body size (4096)
//     --sync-threads T   threads that sync files in "today" and "fsync" (8)
//     --entry-threads E  threads that write entries from the journal (2),
//                        beside one syncer
//     --segment BYTES    journal segment size before a new one (32 MiB)
//     --syncfs-gap-us U  the least time from one syncfs to the next (10000)
//     --spare-files S    unnamed files kept ready, linked under an entry's
//                        names (16, as the listener; 0: each file made)
//
// Protocols:
//   journal  each entry one record (sequence number, both file names,
//            header and body bytes, checksum) appended with every waiting
//            record and settled mark in one write to a journal segment,
//            then one fdatasync; then acknowledged. Then its two files are
//            written under the working name (jHDR) without a sync; one syncfs
//            makes a batch of them durable; their settled marks go into
//            the next journal write, and once that is synced the headers
//            are renamed into place. A segment whose records are all
//            renamed is removed (and the directory synced), oldest first,
//            after a syncfs that made the renames durable. The first
//            segment is made before the clock starts.
//   journal-ahead  the same with each segment written whole (zeros) and
//            synced when it is made, so that a record's fdatasync changes
//            no metadata (no size, no extents) and is one data write.
//   journal-settler  journal with one settler thread in place of the
//            entry threads and the syncer: it writes the files of the
//            records synced meanwhile, renames the headers of the marks
//            synced meanwhile, and makes both durable with one syncfs (the
//            listener's shape).
//   journal-settler-ahead  both.
//   today    both files written, each fsynced by a pool of sync threads,
//            the header renamed into place once both are synced, then one
//            fsync of the directory for every rename done meanwhile; then
//            acknowledged.
//   fsync    as today without the directory sync (acknowledged after the
//            rename): a reference point, not crash-safe.
//   nosync   files written and renamed, no sync at all: a reference point.
//
// Each protocol runs in a new directory DIR/PROTOCOL.XXXXXX, which is left
// as it ends (entries in place, no journal), between two syncfs calls that
// are not timed, and prints one line:
//   PROTOCOL W writers: acknowledged R msg/s (S s), in place R msg/s (S s); COUNTS; dir PATH
// "in place": until the last entry's header has its queue name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/spare_files.h"

namespace {

struct Options {
  unsigned long writers = 5;
  unsigned long messages = 2000;
  unsigned long size = 4096;
  unsigned long syncThreads = 8;
  unsigned long entryThreads = 2;
  unsigned long segmentBytes = 32ul << 20;
  unsigned long syncfsGapUs = 10000;  // the least time from one syncfs to the next
  unsigned long spareFiles = 16;      // unnamed files kept ready (0: each file made when needed)
  bool prezero = false;               // segments written ahead (journal-ahead)
};

Options opt;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "durability_limit: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

using Clock = std::chrono::steady_clock;
Clock::time_point started;

double Since() {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// The latest of the times given (seconds since the start).
void Latest(std::atomic<double>& at, double t) {
  double seen = at.load();
  while (t > seen && !at.compare_exchange_weak(seen, t)) {
  }
}

struct Counts {
  std::atomic<unsigned long> fsyncs{0}, fdatasyncs{0}, syncfses{0}, dirSyncs{0}, journalWrites{0};
};

// One run: the directory and what is measured.
struct Run {
  std::string dir;
  int dirfd = -1;
  Counts counts;
  std::atomic<double> lastAck{0}, lastInPlace{0};
};

Run* run = nullptr;

void WriteAll(int fd, const char* p, std::size_t n, const char* what) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    Check(w > 0, what);
    p += w;
    n -= (std::size_t)w;
  }
}

// The names of entry `n` in the spool.
struct Names {
  char header[16], working[16], body[16];
};

// `working`: the first letter of the working header's name ('n' while its
// files are written and synced, 'j' for an entry made from the journal).
Names NamesOf(unsigned n, char working) {
  Names s{};
  std::snprintf(s.header, sizeof s.header, "QHDR%04X.SMT", n & 0xFFFFu);
  std::snprintf(s.working, sizeof s.working, "%cHDR%04X.SMT", working, n & 0xFFFFu);
  std::snprintf(s.body, sizeof s.body, "DBDY%04X.SMT", n & 0xFFFFu);
  return s;
}

// The entry's header as the listener writes it: the body's path, the
// sender, the recipient.
std::string HeaderText(const Names& s) {
  return "Q" + run->dir + "/" + s.body + "\r\nS<bench@client.test>\r\nR<root>\r\n";
}

std::string BodyText() {
  std::string b;
  const std::string line = std::string(70, 'x') + "\r\n";
  while (b.size() < opt.size) b += line;
  b.resize(opt.size);
  return b;
}

// A new file named `name`, exclusively: a spare linked under it (the
// listener's files made ahead, formats/spare_files.h), or made.
int CreateFile(const char* name) {
  if (opt.spareFiles > 0) {
    const int spare = LinkSpareFile(run->dir + "/" + name);
    if (spare >= 0) return spare;
    Check(errno != EEXIST, name);
  }
  const int fd = ::openat(run->dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Check(fd >= 0, name);
  return fd;
}

void RenameIntoPlace(const Names& s) {
  Check(::renameat2(run->dirfd, s.working, run->dirfd, s.header, RENAME_NOREPLACE) == 0, "rename");
  Latest(run->lastInPlace, Since());
}

// What a writer waits on: its entry's acknowledgement.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool acked = false;

  void Wait() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return acked; });
    acked = false;
  }
  void Ack() {
    {
      const std::lock_guard<std::mutex> hold(m);
      acked = true;
    }
    cv.notify_one();
  }
};

std::atomic<unsigned> nextNumber{0};

// Runs the writers: each makes its share of the entries with `one`
// (number, waiter) and waits for each acknowledgement.
template <typename Make>
void RunWriters(Make one) {
  std::vector<std::thread> ws;
  started = Clock::now();
  for (unsigned w = 0; w < opt.writers; w++) {
    const unsigned share = opt.messages / opt.writers + (w < opt.messages % opt.writers ? 1 : 0);
    ws.emplace_back([share, one] {
      Waiter waiter;
      for (unsigned i = 0; i < share; i++) {
        one(nextNumber++, &waiter);
        waiter.Wait();
      }
      Latest(run->lastAck, Since());
    });
  }
  for (std::thread& t : ws) t.join();
}

// ---- today's protocol, with and without the directory sync ----------------

namespace filesync {

struct Job {
  Names names;
  int hfd, bfd;
  int left = 2;
  Waiter* waiter;
};

struct Task {
  Job* job;
  int fd;
};

std::mutex lock;
std::condition_variable taskWake, dirWake;
std::deque<Task> tasks;
std::vector<Job*> renamed;
bool stopping = false;
bool withDirSync = true;

void SyncMain() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    taskWake.wait(hold, [] { return stopping || !tasks.empty(); });
    if (tasks.empty()) return;
    const Task t = tasks.front();
    tasks.pop_front();
    hold.unlock();
    Check(::fsync(t.fd) == 0, "fsync");
    run->counts.fsyncs++;
    hold.lock();
    if (--t.job->left > 0) continue;
    hold.unlock();
    // The second file of the entry: closed, and the header renamed at once.
    Job* j = t.job;
    ::close(j->hfd);
    ::close(j->bfd);
    RenameIntoPlace(j->names);
    if (!withDirSync) {
      j->waiter->Ack();
      delete j;
      hold.lock();
      continue;
    }
    hold.lock();
    renamed.push_back(j);
    dirWake.notify_one();
  }
}

// One directory sync for every entry renamed since the last one.
void DirSyncMain() {
  for (;;) {
    std::vector<Job*> jobs;
    {
      std::unique_lock<std::mutex> hold(lock);
      dirWake.wait(hold, [] { return stopping || !renamed.empty(); });
      if (renamed.empty()) return;
      jobs.swap(renamed);
    }
    const int fd = ::open(run->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(fd >= 0 && ::fsync(fd) == 0, "directory sync");
    ::close(fd);
    run->counts.dirSyncs++;
    for (Job* j : jobs) {
      j->waiter->Ack();
      delete j;
    }
  }
}

void Run(bool dirSync) {
  withDirSync = dirSync;
  stopping = false;
  std::vector<std::thread> syncers;
  for (unsigned i = 0; i < opt.syncThreads; i++) syncers.emplace_back(SyncMain);
  std::thread dirSyncer;
  if (dirSync) dirSyncer = std::thread(DirSyncMain);
  const std::string body = BodyText();
  RunWriters([&body](unsigned n, Waiter* w) {
    auto* j = new Job;
    j->names = NamesOf(n, 'n');
    j->waiter = w;
    // The working header first, as the listener makes them.
    j->hfd = CreateFile(j->names.working);
    j->bfd = CreateFile(j->names.body);
    const std::string header = HeaderText(j->names);
    WriteAll(j->hfd, header.data(), header.size(), "header");
    WriteAll(j->bfd, body.data(), body.size(), "body");
    {
      const std::lock_guard<std::mutex> hold(lock);
      tasks.push_back({j, j->bfd});
      tasks.push_back({j, j->hfd});
    }
    taskWake.notify_one();
    taskWake.notify_one();
  });
  {
    const std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  taskWake.notify_all();
  dirWake.notify_all();
  for (std::thread& t : syncers) t.join();
  if (dirSyncer.joinable()) dirSyncer.join();
}

}  // namespace filesync

// No sync at all: each writer writes both files, renames the header, and
// has its acknowledgement.
void RunNoSync() {
  const std::string body = BodyText();
  RunWriters([&body](unsigned n, Waiter* w) {
    const Names s = NamesOf(n, 'n');
    const int hfd = CreateFile(s.working);
    const int bfd = CreateFile(s.body);
    const std::string header = HeaderText(s);
    WriteAll(hfd, header.data(), header.size(), "header");
    WriteAll(bfd, body.data(), body.size(), "body");
    ::close(hfd);
    ::close(bfd);
    RenameIntoPlace(s);
    w->Ack();
  });
}

// ---- the journal ------------------------------------------------------------

namespace journal {

// CRC-32 (the polynomial of zlib and Ethernet) of the record's bytes.
std::uint32_t Crc32(const char* p, std::size_t n) {
  static const std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t i = 0; i < 256; i++) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; i++) c = table[(c ^ (unsigned char)p[i]) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

template <typename T>
void Put(std::string& s, T v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

constexpr std::uint32_t kRecordMagic = 0x314A5357;   // "WSJ1"
constexpr std::uint32_t kSettledMagic = 0x534A5357;  // "WSJS"

// One entry as a journal record, and where its files' bytes are in it.
struct Record {
  std::uint64_t seq;
  Names names;
  std::string bytes;
  std::size_t headerAt, headerLen, bodyAt, bodyLen;
  Waiter* waiter;
  std::size_t segment = 0;  // index in `segments`
};

Record* MakeRecord(std::uint64_t seq, const Names& s, const std::string& body, Waiter* w) {
  auto* r = new Record;
  r->seq = seq;
  r->names = s;
  r->waiter = w;
  const std::string header = HeaderText(s);
  std::string& b = r->bytes;
  b.reserve(64 + header.size() + body.size());
  Put(b, kRecordMagic);
  Put(b, std::uint32_t{0});  // length, set below
  Put(b, seq);
  for (const char* name : {s.working, s.header, s.body}) {
    Put(b, (std::uint16_t)std::strlen(name));
    b += name;
  }
  Put(b, (std::uint32_t)header.size());
  r->headerAt = b.size();
  r->headerLen = header.size();
  b += header;
  Put(b, (std::uint32_t)body.size());
  r->bodyAt = b.size();
  r->bodyLen = body.size();
  b += body;
  const auto len = (std::uint32_t)(b.size() + 4);
  std::memcpy(&b[4], &len, sizeof len);
  Put(b, Crc32(b.data(), b.size()));
  return r;
}

// A journal segment and how far its records have come.
struct Segment {
  std::size_t bytes = 0;
  unsigned records = 0;  // records written to it (counted when taken for writing)
  unsigned cut = 0;      // of them, headers renamed into place and synced there
  bool closed = false;   // takes no more records
  bool gone = false;
};

std::mutex lock;
std::condition_variable journalWake, entryWake, syncWake;
std::vector<Record*> waitingRecords;   // for the journal writer
std::vector<Record*> settledWaiting;   // settled marks for the journal writer
std::deque<Record*> toWrite;           // acknowledged, files to be written
std::deque<Record*> toRename;          // settled mark synced, header to be renamed
std::vector<Record*> written;          // files written, not yet synced
std::vector<Record*> renamedUnsynced;  // headers renamed, not yet synced
std::vector<Segment>& segments = *new std::vector<Segment>;
bool writerBusy = false;  // the journal writer holds a group
bool stopping = false;
unsigned outstanding = 0;  // records not yet cut

std::string SegmentName(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "JRNL%04X.SMT", (unsigned)index + 1);
  return name;
}

// After a syncfs that covered the renames of `cut`: their segments count
// them; the active segment closes once everything in it is cut and nothing
// waits for the journal; closed segments whose records are all cut are
// removed, oldest first, each removal synced before the next (a later
// segment may hold the settled marks of an older one's records: one that
// came back after its successor went would have lost them).
void CutAndRetire(std::vector<Record*>& cut, std::unique_lock<std::mutex>& hold) {
  for (Record* r : cut) {
    segments[r->segment].cut++;
    outstanding--;
    delete r;
  }
  cut.clear();
  if (!segments.empty()) {
    Segment& active = segments.back();
    if (!active.closed && !writerBusy && active.cut == active.records && waitingRecords.empty() &&
        settledWaiting.empty() && outstanding == 0)
      active.closed = true;
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < segments.size(); i++) {
    Segment& s = segments[i];
    if (s.gone) continue;
    if (!s.closed || s.cut != s.records) break;
    s.gone = true;
    names.push_back(SegmentName(i));
  }
  if (names.empty()) return;
  hold.unlock();
  for (const std::string& name : names) {
    Check(::unlinkat(run->dirfd, name.c_str(), 0) == 0, "unlink");
    Check(::fsync(run->dirfd) == 0, "directory sync");
    run->counts.dirSyncs++;
  }
  hold.lock();
}

// A new segment, synced with its directory (and, ahead, written whole):
// its name must survive a crash before a record in it is acknowledged.
int MakeSegment(std::size_t index) {
  const int fd = ::openat(run->dirfd, SegmentName(index).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | (opt.prezero ? 0 : O_APPEND) | O_CLOEXEC, 0600);
  Check(fd >= 0, "journal segment");
  if (opt.prezero) {
    // Written whole and synced once, a segment's later syncs change no
    // metadata (no size, no extents), only data.
    const std::string zeros(opt.segmentBytes, '\0');
    WriteAll(fd, zeros.data(), zeros.size(), "journal segment");
    Check(::fsync(fd) == 0, "fsync");
    run->counts.fsyncs++;
  }
  Check(::fsync(run->dirfd) == 0, "directory sync");
  run->counts.dirSyncs++;
  return fd;
}

// The journal writer: every waiting record and settled mark in one write,
// one fdatasync; then the records are acknowledged and go to have their
// files written, and the entries whose marks were synced go to be renamed.
void JournalMain(int firstFd) {
  int fd = firstFd;
  std::size_t at = 0;  // where the next write goes in a segment written ahead
  std::string marks;
  std::vector<iovec> iov;
  for (;;) {
    std::vector<Record*> records, settled;
    bool rotate = false;
    std::size_t active = 0;
    {
      std::unique_lock<std::mutex> hold(lock);
      journalWake.wait(hold, [] { return stopping || !waitingRecords.empty() || !settledWaiting.empty(); });
      if (waitingRecords.empty() && settledWaiting.empty()) break;
      records.swap(waitingRecords);
      settled.swap(settledWaiting);
      writerBusy = true;
      std::size_t batch = settled.empty() ? 0 : 12 + 8 * settled.size();
      for (Record* r : records) batch += r->bytes.size();
      // A new segment when the active one is closed or this group would
      // take it past its size.
      rotate = segments.back().closed ||
               (segments.back().bytes > 0 && segments.back().bytes + batch > opt.segmentBytes);
      if (rotate) {
        segments.back().closed = true;
        segments.emplace_back();
      }
      active = segments.size() - 1;
      segments[active].records += (unsigned)records.size();
      segments[active].bytes += batch;
      for (Record* r : records) r->segment = active;
    }
    if (rotate) {
      ::close(fd);
      fd = MakeSegment(active);
      at = 0;
    }
    iov.clear();
    marks.clear();
    if (!settled.empty()) {
      Put(marks, kSettledMagic);
      Put(marks, (std::uint32_t)(12 + 8 * settled.size()));
      for (Record* r : settled) Put(marks, r->seq);
      Put(marks, Crc32(marks.data(), marks.size()));
      iov.push_back({marks.data(), marks.size()});
    }
    for (Record* r : records) iov.push_back({r->bytes.data(), r->bytes.size()});
    for (std::size_t i = 0; i < iov.size();) {
      const int n = (int)std::min<std::size_t>(iov.size() - i, IOV_MAX);
      std::size_t want = 0;
      for (int k = 0; k < n; k++) want += iov[i + k].iov_len;
      const ssize_t w = opt.prezero ? ::pwritev(fd, &iov[i], n, (off_t)at) : ::writev(fd, &iov[i], n);
      Check(w == (ssize_t)want, "journal write");
      at += want;
      i += (std::size_t)n;
    }
    run->counts.journalWrites++;
    Check(::fdatasync(fd) == 0, "fdatasync");
    run->counts.fdatasyncs++;
    for (Record* r : records) r->waiter->Ack();
    {
      const std::lock_guard<std::mutex> hold(lock);
      for (Record* r : records) toWrite.push_back(r);
      for (Record* r : settled) toRename.push_back(r);
      writerBusy = false;
    }
    entryWake.notify_all();
  }
  ::close(fd);
}

// The body first: a working header is never without its body.
void WriteEntryFiles(const Record* r) {
  const int bfd = CreateFile(r->names.body);
  WriteAll(bfd, r->bytes.data() + r->bodyAt, r->bodyLen, "body");
  ::close(bfd);
  const int hfd = CreateFile(r->names.working);
  WriteAll(hfd, r->bytes.data() + r->headerAt, r->headerLen, "header");
  ::close(hfd);
}

// Waits out the least time between two syncfs calls (`hold` is let go
// meanwhile), so that each covers a larger batch.
void WaitForSyncGap(Clock::time_point* last, std::unique_lock<std::mutex>& hold) {
  const auto due = *last + std::chrono::microseconds(opt.syncfsGapUs);
  if (opt.syncfsGapUs > 0 && Clock::now() < due) {
    hold.unlock();
    std::this_thread::sleep_until(due);
    hold.lock();
  }
  *last = Clock::now();
}

// One syncfs (`hold` let go; taken again after it): every file written and
// every rename done before it is durable after it. The settled marks of
// `synced` then go to the journal writer, and the renames of `cut` count.
void SyncAndSettle(std::vector<Record*>& synced, std::vector<Record*>& cut,
                   std::unique_lock<std::mutex>& hold) {
  Check(::syncfs(run->dirfd) == 0, "syncfs");
  run->counts.syncfses++;
  hold.lock();
  settledWaiting.insert(settledWaiting.end(), synced.begin(), synced.end());
  if (!synced.empty()) journalWake.notify_one();
  synced.clear();
  CutAndRetire(cut, hold);
}

// An entry thread: renames the headers of
// settled entries first (their agents wait), then writes the files of
// acknowledged ones under the working name, without a sync; the syncer's
// next syncfs makes them durable.
void EntryMain() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    entryWake.wait(hold, [] { return stopping || !toRename.empty() || !toWrite.empty(); });
    if (!toRename.empty()) {
      Record* r = toRename.front();
      toRename.pop_front();
      hold.unlock();
      RenameIntoPlace(r->names);
      hold.lock();
      renamedUnsynced.push_back(r);
    } else if (!toWrite.empty()) {
      Record* r = toWrite.front();
      toWrite.pop_front();
      hold.unlock();
      WriteEntryFiles(r);
      hold.lock();
      written.push_back(r);
    } else {
      return;  // stopping, nothing left
    }
    syncWake.notify_one();
  }
}

// The syncer beside the entry threads: one syncfs for every entry written
// and every header renamed since the last one.
void SyncMain() {
  std::unique_lock<std::mutex> hold(lock);
  Clock::time_point last{};
  for (;;) {
    syncWake.wait(hold, [] { return stopping || !written.empty() || !renamedUnsynced.empty(); });
    if (written.empty() && renamedUnsynced.empty()) return;
    WaitForSyncGap(&last, hold);
    // What is written and renamed when the syncfs begins is durable after
    // it; the rest waits for the next one.
    std::vector<Record*> synced, cut;
    synced.swap(written);
    cut.swap(renamedUnsynced);
    hold.unlock();
    SyncAndSettle(synced, cut, hold);
  }
}

// The settler (journal-settler, the listener's shape): one thread
// writes the files of the records synced meanwhile, renames the headers of
// the marks synced meanwhile, and makes both durable with one syncfs.
void SettleMain() {
  std::unique_lock<std::mutex> hold(lock);
  Clock::time_point last{};
  for (;;) {
    entryWake.wait(hold, [] { return stopping || !toRename.empty() || !toWrite.empty(); });
    if (toRename.empty() && toWrite.empty()) return;
    WaitForSyncGap(&last, hold);
    std::deque<Record*> fresh, settled;
    fresh.swap(toWrite);
    settled.swap(toRename);
    hold.unlock();
    std::vector<Record*> synced(fresh.begin(), fresh.end()), cut(settled.begin(), settled.end());
    for (Record* r : synced) WriteEntryFiles(r);
    for (Record* r : cut) RenameIntoPlace(r->names);
    SyncAndSettle(synced, cut, hold);
  }
}

// `ahead`: segments written whole when made; `settler`: one settler thread
// in place of the entry threads and the syncer.
void Run(bool ahead, bool settler) {
  opt.prezero = ahead;
  stopping = false;
  segments.assign(1, Segment{});
  // The first segment is made before the clock starts, as the listener
  // makes it at its start.
  const int fd = MakeSegment(0);
  std::thread writer(JournalMain, fd);
  std::vector<std::thread> helpers;
  if (settler) {
    helpers.emplace_back(SettleMain);
  } else {
    helpers.emplace_back(SyncMain);
    for (unsigned i = 0; i < opt.entryThreads; i++) helpers.emplace_back(EntryMain);
  }
  const std::string body = BodyText();
  RunWriters([&body](unsigned n, Waiter* w) {
    Record* r = MakeRecord(n, NamesOf(n, 'j'), body, w);
    {
      const std::lock_guard<std::mutex> hold(lock);
      waitingRecords.push_back(r);
      outstanding++;
    }
    journalWake.notify_one();
  });
  // Every entry acknowledged; the run ends when every entry is in place and
  // every segment gone.
  {
    std::unique_lock<std::mutex> hold(lock);
    while (!segments.back().gone) {
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      hold.lock();
    }
    stopping = true;
  }
  journalWake.notify_all();
  entryWake.notify_all();
  syncWake.notify_all();
  writer.join();
  for (std::thread& t : helpers) t.join();
}

}  // namespace journal

struct Protocol {
  const char* name;
  void (*run)();
};
const Protocol protocols[] = {
    {"journal", [] { journal::Run(false, false); }},
    {"journal-ahead", [] { journal::Run(true, false); }},
    {"journal-settler", [] { journal::Run(false, true); }},
    {"journal-settler-ahead", [] { journal::Run(true, true); }},
    {"today", [] { filesync::Run(true); }},
    {"fsync", [] { filesync::Run(false); }},
    {"nosync", RunNoSync},
};

unsigned long ParseNumber(const char* s, const char* what, bool zero) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || (v == 0 && !zero)) {
    std::fprintf(stderr, "durability_limit: bad %s: %s\n", what, s);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  // Each option and whether 0 is a value it takes.
  const struct {
    const char* name;
    unsigned long* value;
    bool zero;
  } options[] = {{"--writers", &opt.writers, false},
                 {"--messages", &opt.messages, false},
                 {"--size", &opt.size, false},
                 {"--sync-threads", &opt.syncThreads, false},
                 {"--entry-threads", &opt.entryThreads, false},
                 {"--segment", &opt.segmentBytes, false},
                 {"--syncfs-gap-us", &opt.syncfsGapUs, true},
                 {"--spare-files", &opt.spareFiles, true}};
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    bool known = false;
    for (const auto& o : options) {
      if (std::strcmp(argv[i], o.name) != 0) continue;
      *o.value = ParseNumber(argv[i + 1], o.name, o.zero);
      known = true;
    }
    if (!known) {
      std::fprintf(stderr, "durability_limit: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i < 2 || opt.messages > 0x10000u) {
    std::fprintf(
        stderr,
        "usage: durability_limit [--writers W] [--messages N<=65536] [--size BYTES] [--sync-threads T]\n"
        "       [--entry-threads E] [--segment BYTES] [--syncfs-gap-us U] [--spare-files S] DIR\n"
        "       journal|journal-ahead|journal-settler|journal-settler-ahead|today|fsync|nosync...\n");
    return 2;
  }
  const std::string parent = argv[i++];
  for (; i < argc; i++) {
    const std::string protocol = argv[i];
    const auto known = std::find_if(std::begin(protocols), std::end(protocols),
                                    [&protocol](const Protocol& p) { return protocol == p.name; });
    if (known == std::end(protocols)) {
      std::fprintf(stderr, "durability_limit: unknown protocol %s\n", argv[i]);
      return 2;
    }
    std::string templ = parent;
    templ += "/" + protocol + ".XXXXXX";
    Check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
    Run r;
    r.dir = templ;
    r.dirfd = ::open(r.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(r.dirfd >= 0, r.dir.c_str());
    run = &r;
    nextNumber = 0;
    // Not timed: each run starts with nothing of what ran before still to
    // be written (a syncfs writes back the whole file system's dirty data).
    Check(::syncfs(r.dirfd) == 0, "syncfs");
    if (opt.spareFiles > 0) {
      // Not timed either: the listener makes its first spares at its start.
      Check(StartSpareFiles(r.dir, opt.spareFiles), "spare files");
      while (SpareFilesReady() < opt.spareFiles) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    known->run();
    StopSpareFiles();
    const double ack = r.lastAck.load(), place = r.lastInPlace.load();
    std::printf(
        "%s %lu writers: acknowledged %.0f msg/s (%.3f s), in place %.0f msg/s (%.3f s); %lu fdatasync, %lu "
        "syncfs, "
        "%lu fsync, %lu directory syncs, %lu journal writes; dir %s\n",
        protocol.c_str(), opt.writers, opt.messages / ack, ack, opt.messages / place, place,
        r.counts.fdatasyncs.load(), r.counts.syncfses.load(), r.counts.fsyncs.load(),
        r.counts.dirSyncs.load(), r.counts.journalWrites.load(), r.dir.c_str());
    std::fflush(stdout);
    // Nor does the next program pay for what this run left unsynced.
    Check(::syncfs(r.dirfd) == 0, "syncfs");
    ::close(r.dirfd);
    run = nullptr;
  }
  return 0;
}
