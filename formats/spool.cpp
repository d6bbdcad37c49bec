// Writing spool queue entries, listing the queue, and reading, recording
// and rewriting a header for queue processing. An entry is reserved by
// creating its body file exclusively under the first free number; its header
// is written as nHDRnnnn.ext, which the queue search "q*.*" never matches,
// and renamed to QHDRnnnn.ext once both files are synced, so a queue run sees
// an entry whole or not at all.
#include "formats/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/startup.h"
#include "formats/spare_files.h"

namespace {

// The names of entry number n, built into `e`.
void BuildSpoolNames(const char* ext, unsigned n, SpoolEntry* e) {
  e->number = n;
  e->hdrname.printf("%s\\QHDR%04X.%s", szSysSpoolDir.c_str(), n, ext);
  e->bdyname.printf("%s\\DBDY%04X.%s", szSysSpoolDir.c_str(), n, ext);
  e->newname.printf("%s\\nHDR%04X.%s", szSysSpoolDir.c_str(), n, ext);
}

// The native path of a spool file given by its suite path. The entry names
// are fixed upper-case names in the spool directory, so once the directory
// is resolved they are used as they are: creating or renaming a name that
// does not exist yet then costs no scan of a directory of many entries.
std::string NativeSpoolPath(const std::string& dir, const char* suitePath) {
  const char* name = std::strrchr(suitePath, '\\');
  return dir + "/" + (name ? name + 1 : suitePath);
}

// Numbers held by entries that have no file yet (written in memory, or
// journaled and not yet in the queue). Guarded: the listener's commit
// threads give numbers back.
std::mutex& reservedLock = *new std::mutex;
std::set<unsigned>& reservedNumbers = *new std::set<unsigned>;

bool NumberReserved(unsigned n) {
  const std::lock_guard<std::mutex> hold(reservedLock);
  return reservedNumbers.count(n) != 0;
}

// A number is taken while any file of it exists: header, body, working
// header (also the journal's, "jHDR") or temporary header, or while an
// entry in memory holds it. The writers and the delivery agent name them in upper
// case with a lower-case t for the temporary header; the exclusive creates
// below catch an entry that appears meanwhile.
bool NumberTaken(const std::string& dir, const char* ext, unsigned n) {
  static const char* const kinds[] = {"QHDR", "DBDY", "nHDR", "tHDR", "jHDR"};
  if (NumberReserved(n)) return true;
  char name[32];
  struct stat st;
  for (const char* kind : kinds) {
    std::snprintf(name, sizeof name, "/%s%04X.%s", kind, n, ext);
    if (::lstat((dir + name).c_str(), &st) == 0) return true;
  }
  return false;
}

// A descriptor of a new file at the native path `native`, made
// exclusively; -1 with errno set (EEXIST when the name exists). A spare
// file made ahead is taken when one is ready (see spare_files.h).
int OpenNewSpoolFile(const std::string& native) {
  const int fd = LinkSpareFile(native);
  if (fd >= 0 || errno == EEXIST) return fd;
  return ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// Creates a spool file exclusively and opens it for writing as a text file;
// nullptr with errno set (EEXIST when it exists).
DFILE* CreateSpoolFile(const std::string& native) {
  const int fd = OpenNewSpoolFile(native);
  if (fd < 0) return nullptr;
  DFILE* f = dfdopen(fd, "w");
  if (!f) {
    const int err = errno;
    ::close(fd);
    ::unlink(native.c_str());
    errno = err;
  }
  return f;
}

// The last number this program handed out; the next entry takes the next
// free number after it, so numbers handed out in a burst are never probed
// again. -1: none yet (the first is looked for from the clock).
long lastSerial = -1;

// Numbers known to be taken, from one reading of the spool directory plus
// every number handed out since. A number freed later stays marked until
// the map is read again, which happens when it has no free number left.
// Until a few probes from the clock have found their numbers taken, or the
// program has made a few entries, the directory is not read at all (a
// program that makes one entry never reads it).
struct NumberMap {
  bool loaded = false;
  std::string dir;
  std::string ext;
  std::vector<bool> taken = std::vector<bool>(0x10000u, false);
};
NumberMap numbers;
constexpr unsigned kProbesBeforeMap = 8;
// Entries made by this program: one that makes many (the listener) reads
// the map after a few, and then probes no names at all.
unsigned entriesMade = 0;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Marks the number of every header, body, working or temporary header file
// with extension `ext` in `dir` (names compared without regard to case).
void LoadNumberMap(const std::string& dir, const char* ext) {
  numbers.loaded = true;
  numbers.dir = dir;
  numbers.ext = ext;
  numbers.taken.assign(0x10000u, false);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  {
    const std::lock_guard<std::mutex> hold(reservedLock);
    for (const unsigned n : reservedNumbers) numbers.taken[n] = true;
  }
  static const char* const kinds[] = {"QHDR", "DBDY", "NHDR", "THDR", "JHDR"};
  const std::size_t extLen = std::strlen(ext);
  while (const dirent* de = ::readdir(d)) {
    const char* name = de->d_name;
    if (std::strlen(name) != 9 + extLen || name[8] != '.' || ::strcasecmp(name + 9, ext) != 0) continue;
    bool kind = false;
    for (const char* k : kinds) kind = kind || ::strncasecmp(name, k, 4) == 0;
    if (!kind) continue;
    unsigned n = 0;
    bool hex = true;
    for (int i = 4; i < 8 && hex; i++) {
      const int v = HexDigit(name[i]);
      hex = v >= 0;
      n = n * 16 + (unsigned)(v < 0 ? 0 : v);
    }
    if (hex) numbers.taken[n] = true;
  }
  ::closedir(d);
}

void CloseSpoolFiles(SpoolEntry* e) {
  if (e->bdyfp) dfclose(e->bdyfp);
  if (e->hdrfp) dfclose(e->hdrfp);
  e->bdyfp = nullptr;
  e->hdrfp = nullptr;
}

}  // namespace

namespace {

// Makes the working header file, then the body file of `e`: 1 when both
// were made, 0 when a name of the entry exists already (nothing is left
// behind), -1 on another error. The header comes first so that a writer
// killed between the two leaves a working header, which goes once it is an
// hour old (RemoveUnfinishedEntries), never a body that nothing names.
int CreateEntryFiles(const std::string& dir, SpoolEntry* e) {
  // The exclusive creates reserve the number, also against another program
  // creating an entry at the same moment.
  e->hdrfp = CreateSpoolFile(NativeSpoolPath(dir, e->newname));
  if (!e->hdrfp) return errno == EEXIST ? 0 : -1;
  e->bdyfp = CreateSpoolFile(NativeSpoolPath(dir, e->bdyname));
  if (e->bdyfp) return 1;
  const int err = errno;
  dfclose(e->hdrfp);
  e->hdrfp = nullptr;
  FileDelete(e->newname);
  return err == EEXIST ? 0 : -1;
}

}  // namespace

namespace {

// The number of a new entry, reserved with its files (`inMemory` false) or
// in the reserved set. 1, or 0 when no entry can be made.
int ReserveEntry(const char* ext, long now, SpoolEntry* e, bool inMemory) {
  const std::string dir = NativePath(szSysSpoolDir);
  if (numbers.loaded && (numbers.dir != dir || numbers.ext != ext)) numbers.loaded = false;
  // A map read during this call holds every number freed before it; a map
  // read earlier may not, and is read again when it shows no number free.
  bool freshMap = !numbers.loaded;
  const long start = lastSerial >= 0 ? lastSerial + 1 : now;
  unsigned probes = 0;
  for (unsigned i = 0;;) {
    if (i == 0x10000u) {
      if (freshMap) return 0;
      LoadNumberMap(dir, ext);
      freshMap = true;
      i = 0;
    }
    const unsigned n = (unsigned)(start + i++) & 0xFFFFu;
    if (!numbers.loaded && (probes >= kProbesBeforeMap || entriesMade >= kProbesBeforeMap)) {
      LoadNumberMap(dir, ext);
      freshMap = true;
    }
    if (numbers.loaded && numbers.taken[n]) continue;
    BuildSpoolNames(ext, n, e);
    if (!numbers.loaded) {
      ++probes;
      if (NumberTaken(dir, ext, n)) continue;
    }
    lastSerial = n;
    if (numbers.loaded) numbers.taken[n] = true;
    if (inMemory) {
      {
        const std::lock_guard<std::mutex> hold(reservedLock);
        reservedNumbers.insert(n);
      }
      e->hdrfp = dfmemopen();
      e->bdyfp = dfmemopen();
      e->inMemory = true;
      ++entriesMade;
      e->nativeDir = dir;
      return 1;
    }
    const int made = CreateEntryFiles(dir, e);
    if (made == 1) {
      ++entriesMade;
      e->nativeDir = dir;
      return 1;
    }
    if (made < 0) return 0;
    if (numbers.loaded) numbers.taken[n] = true;
  }
}

}  // namespace

int OpenSpoolEntry(const char* ext, long now, SpoolEntry* e) {
  e->inMemory = false;
  return ReserveEntry(ext, now, e, false);
}

int OpenMemorySpoolEntry(const char* ext, long now, SpoolEntry* e) {
  return ReserveEntry(ext, now, e, true);
}

void ReleaseSpoolNumber(unsigned number) {
  const std::lock_guard<std::mutex> hold(reservedLock);
  reservedNumbers.erase(number);
}

std::size_t SpoolEntryBytes(const SpoolEntry* e) {
  std::size_t n = 0;
  for (DFILE* f : {e->hdrfp, e->bdyfp})
    if (const std::string* m = f ? dfmembytes(f) : nullptr) n += m->size();
  return n;
}

int SpillSpoolEntry(SpoolEntry* e) {
  if (!e->inMemory) return 1;
  if (!e->hdrfp || !e->bdyfp) return 0;
  const std::string dir = e->nativeDir.empty() ? NativePath(szSysSpoolDir) : e->nativeDir;
  const std::string hdrPath = NativeSpoolPath(dir, e->newname);
  const std::string bdyPath = NativeSpoolPath(dir, e->bdyname);
  // As CreateEntryFiles: the working header first, both made exclusively.
  const int hfd = OpenNewSpoolFile(hdrPath);
  if (hfd < 0) return 0;
  const int bfd = OpenNewSpoolFile(bdyPath);
  if (bfd < 0) {
    ::close(hfd);
    ::unlink(hdrPath.c_str());
    return 0;
  }
  if (dfspill(e->hdrfp, hfd) != 0) {
    ::close(hfd);
    ::close(bfd);
    ::unlink(bdyPath.c_str());
    ::unlink(hdrPath.c_str());
    return 0;
  }
  if (dfspill(e->bdyfp, bfd) != 0) {
    // The header is a file now, the body is not: the entry is given up.
    ::close(bfd);
    ::unlink(bdyPath.c_str());
    dfclose(e->hdrfp);
    e->hdrfp = nullptr;
    ::unlink(hdrPath.c_str());
    return 0;
  }
  e->inMemory = false;
  ReleaseSpoolNumber(e->number);
  return 1;
}

void ForgetLastSpoolNumber() {
  lastSerial = -1;
  numbers.loaded = false;
  entriesMade = 0;
}

bool PrepareSpoolCommit(SpoolEntry* e, SpoolCommit* c) {
  c->hdrfp = e->hdrfp;
  c->bdyfp = e->bdyfp;
  e->hdrfp = nullptr;
  e->bdyfp = nullptr;
  // The directory the entry's files were made in (known without a look at
  // the path when the entry was opened here).
  c->dir = e->nativeDir.empty() ? NativePath(szSysSpoolDir) : e->nativeDir;
  c->newPath = NativeSpoolPath(c->dir, e->newname);
  c->finalPath = NativeSpoolPath(c->dir, e->hdrname);
  c->bodyPath = NativeSpoolPath(c->dir, e->bdyname);
  c->published = false;
  if (!c->hdrfp || !c->bdyfp) return false;
  if (dferror(c->bdyfp) != 0 || dferror(c->hdrfp) != 0) return false;
  return dfflush(c->bdyfp) == 0 && dfflush(c->hdrfp) == 0;
}

bool SyncSpoolFiles(SpoolCommit* c) {
  return CloseSyncedSpoolFiles(c, c->bdyfp && c->hdrfp && dfsync(c->bdyfp) == 0 && dfsync(c->hdrfp) == 0);
}

bool CloseSyncedSpoolFiles(SpoolCommit* c, bool synced) {
  bool ok = synced;
  if (c->bdyfp) ok = dfclose(c->bdyfp) == 0 && ok;
  if (c->hdrfp) ok = dfclose(c->hdrfp) == 0 && ok;
  c->bdyfp = nullptr;
  c->hdrfp = nullptr;
  return ok;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without the no-replace rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool PublishSpoolEntry(SpoolCommit* c) {
  // Never replace an entry that appeared under the final name meanwhile.
  c->published = RenameNoReplace(c->newPath, c->finalPath);
  return c->published;
}

bool SyncSpoolDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const int r = ::fsync(fd);
  ::close(fd);
  return r == 0;
}

void WithdrawSpoolCommit(SpoolCommit* c) {
  if (c->bdyfp) dfclose(c->bdyfp);
  if (c->hdrfp) dfclose(c->hdrfp);
  c->bdyfp = nullptr;
  c->hdrfp = nullptr;
  // Take the entry back out of the queue before removing its files; if a
  // queue run has taken it already, it is left to that run.
  if (c->published && ::rename(c->finalPath.c_str(), c->newPath.c_str()) != 0) return;
  c->published = false;
  // The body first: a writer killed in between leaves a working header,
  // which the next start removes, never a body that nothing names.
  ::unlink(c->bodyPath.c_str());
  ::unlink(c->newPath.c_str());
}

int CommitSpoolEntry(SpoolEntry* e) {
  SpoolCommit c;
  const bool ok =
      PrepareSpoolCommit(e, &c) && SyncSpoolFiles(&c) && PublishSpoolEntry(&c) && SyncSpoolDir(c.dir);
  if (!ok) {
    WithdrawSpoolCommit(&c);
    return 0;
  }
  return 1;
}

void AbandonSpoolEntry(SpoolEntry* e) {
  // Only an entry still being written has open files; a committed entry
  // belongs to the queue and is never touched here.
  if (!e->hdrfp && !e->bdyfp) return;
  CloseSpoolFiles(e);
  if (e->inMemory) {
    e->inMemory = false;
    ReleaseSpoolNumber(e->number);
    return;
  }
  // The body first, as in WithdrawSpoolCommit.
  FileDelete(e->bdyname);
  FileDelete(e->newname);
}

void TouchSpoolEntry(const SpoolEntry* e) {
  for (DFILE* f : {e->hdrfp, e->bdyfp})
    if (f && dfileno(f) >= 0) ::futimens(dfileno(f), nullptr);
}

int TruncateSpoolHeaderToQ(SpoolEntry* e) {
  if (!e->hdrfp) return 0;
  // The Q line holds the body path: "Q", the path, CR LF on disk.
  long qlen = 1 + (long)e->bdyname.size() + 2;
  if (dfflush(e->hdrfp) != 0) return 0;
  const long written = dftell(e->hdrfp);
  if (written >= 0 && written < qlen) qlen = written;
  if (dftruncate(e->hdrfp, qlen) != 0) return 0;
  return dfseek(e->hdrfp, qlen, SEEK_SET) == 0 ? 1 : 0;
}

std::vector<std::string> RemoveUnfinishedEntries(const char* ext, long minAgeSeconds, std::time_t now) {
  Text<144> pattern;
  pattern.printf("%s\\nHDR*.%s", szSysSpoolDir.c_str(), ext ? ext : "*");
  std::vector<std::string> removed;
  for (const std::string& name : FindFiles(pattern)) {
    // Only the writers' own names: "nHDR" and four hexadecimal digits.
    if (name.size() < 9 || name.compare(0, 4, "nHDR") != 0 || name[8] != '.') continue;
    Text<144> hdr, body;
    hdr.printf("%s\\%s", szSysSpoolDir.c_str(), name.c_str());
    body.printf("%s\\DBDY%s", szSysSpoolDir.c_str(), name.c_str() + 4);
    // A body still growing is a message still coming in, however old its
    // header.
    const std::time_t changed = std::max(FileTime(hdr), FileTime(body));
    if (changed < 0 || now - changed < minAgeSeconds) continue;
    if (FileDelete(hdr) != 0) continue;
    FileDelete(body);
    removed.emplace_back(hdr.c_str());
  }
  return removed;
}

std::vector<SpoolListing> ListSpoolQueue() {
  Text<144> pattern;
  pattern.printf("%s\\q*.*", szSysSpoolDir.c_str());
  std::vector<SpoolListing> listing;
  for (const std::string& name : FindFiles(pattern)) {
    SpoolListing& entry = listing.emplace_back();
    Text<144> path;
    path.printf("%s\\%s", szSysSpoolDir.c_str(), name.c_str());
    entry.path = path.c_str();
    DFILE* fp = dfopen(path, "r");
    if (!fp) continue;
    entry.opened = true;
    char line[140];
    while (dfgets(line, sizeof line, fp)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      entry.lines.emplace_back(line);
    }
    dfclose(fp);
  }
  return listing;
}

// ---- reading, recording and rewriting a header ------------------------------

void SideFileName(const char* hdrPath, char letter, char* buf, int n) {
  std::snprintf(buf, n, "%s", hdrPath);
  char* name = std::strrchr(buf, '\\');
  char* slash = std::strrchr(buf, '/');
  if (slash && (!name || slash > name)) name = slash;
  name = name ? name + 1 : buf;
  if (*name) *name = letter;
}

namespace {

// A record "+delivered N", or "+delivered N MARK" that holds only while
// the commit mark MARK exists (its `mark` then names it).
bool ParseRecord(const char* line, unsigned* index, std::string* mark) {
  const std::size_t n = std::strlen(SPOOL_DELIVERED_RECORD);
  if (std::strncmp(line, SPOOL_DELIVERED_RECORD, n) != 0) return false;
  const char* digits = line + n;
  char* end = nullptr;
  const unsigned long v = std::strtoul(digits, &end, 10);
  if (end == digits || (*end != '\0' && (*end != ' ' || end[1] == '\0'))) return false;
  *index = (unsigned)v;
  *mark = *end ? end + 1 : "";
  return true;
}

void StripLineEnd(char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

void TemporaryHeaderName(const char* filename, char (&tfname)[200]) {
  SideFileName(filename, 't', tfname, (int)sizeof tfname);
}

}  // namespace

namespace {

// The lines and records of the open header `in`, which it closes.
int ReadHeaderFile(DFILE* in, SpoolHeader* h) {
  Text<145> piece;
  std::string pending;
  std::map<std::string, bool> marks;  // each mark looked up once
  const auto takeLine = [&] {
    StripLineEnd(pending.data());
    pending.resize(std::strlen(pending.c_str()));
    unsigned idx = 0;
    std::string mark;
    if (ParseRecord(pending.c_str(), &idx, &mark)) {
      if (!mark.empty() && !marks.count(mark)) marks[mark] = FileExists(mark.c_str());
      if (mark.empty() || marks[mark]) h->delivered.insert(idx);
    } else {
      h->lines.push_back(pending);
    }
    pending.clear();
  };
  while (dfgets(piece.data(), 145, in)) {
    h->endsWithLineEnd = std::strchr(piece, '\n') != nullptr;
    pending += piece.c_str();
    if (h->endsWithLineEnd) takeLine();
  }
  if (!pending.empty()) takeLine();
  const bool readFailed = dferror(in) != 0;
  dfclose(in);
  return readFailed ? 0 : 1;
}

}  // namespace

int ReadSpoolHeader(const char* filename, SpoolHeader* h) {
  *h = SpoolHeader{};
  char tfname[200];
  TemporaryHeaderName(filename, tfname);
  DFILE* in = dfopen(filename, "r");
  // Only when the header is really gone: one that exists but could not be
  // opened just now must not be replaced by an older temporary file.
  if (!in && !FileExists(filename) && FileExists(tfname) && FileRename(tfname, filename) == 0) {
    in = dfopen(filename, "r");
  }
  return in ? ReadHeaderFile(in, h) : 0;
}

int PeekSpoolHeader(const char* filename, SpoolHeader* h) {
  *h = SpoolHeader{};
  DFILE* in = dfopen(filename, "r");
  return in ? ReadHeaderFile(in, h) : 0;
}

DeliveredRecords::DeliveredRecords(const char* filename, bool headerEndsWithLineEnd)
    : filename_(filename), headerEndsWithLineEnd_(headerEndsWithLineEnd) {}

DeliveredRecords::~DeliveredRecords() {
  Close();
}

void DeliveredRecords::Close() {
  if (fp_) dfclose(fp_);
  fp_ = nullptr;
}

int DeliveredRecords::Add(unsigned index, const std::string& mark) {
  if (!fp_) {
    fp_ = dfopen(filename_, "a");
    if (!fp_) return 0;
    if (!headerEndsWithLineEnd_ && dfputs("\n", fp_) < 0) return 0;
    headerEndsWithLineEnd_ = true;
  }
  if (mark.find_first_of("\r\n") != std::string::npos) return 0;
  if (dfprintf(fp_, "%s%u%s%s\n", SPOOL_DELIVERED_RECORD, index, mark.empty() ? "" : " ", mark.c_str()) < 0)
    return 0;
  return dfflush(fp_) == 0 ? 1 : 0;
}

int RewriteSpoolHeader(const char* filename, const std::vector<std::string>& lines) {
  char tfname[200];
  TemporaryHeaderName(filename, tfname);
  DFILE* out = dfopen(tfname, "w");
  if (!out) return 0;
  bool ok = true;
  for (const std::string& l : lines) ok = ok && dfputs(l.c_str(), out) >= 0 && dfputs("\n", out) >= 0;
  ok = ok && dfsync(out) == 0;
  ok = dfclose(out) == 0 && ok;
  ok = ok && FileRename(tfname, filename) == 0;
  if (!ok) FileDelete(tfname);
  return ok ? 1 : 0;
}

void RemoveSpoolEntry(const char* filename, const char* bdyname) {
  if (bdyname && *bdyname) FileDelete(bdyname);
  // The temporary header is only written under the entry's lock, so one
  // found here is stale. It is removed by its name in the header's
  // directory, so that the usual case, no such file, costs no search of the
  // spool; the header must still exist for that.
  char tfname[200];
  TemporaryHeaderName(filename, tfname);
  const std::string native = NativePath(filename);
  const char* name = tfname;
  for (const char* p = tfname; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  ::unlink((native.substr(0, native.rfind('/') + 1) + name).c_str());
  FileDelete(filename);
}
