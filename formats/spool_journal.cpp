// The listener's journal: the frame format of records and settled marks,
// the working files made from a record, and the replay at start.
#include "formats/spool_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "formats/spool.h"
#include "platform/files.h"

namespace {

constexpr char kMagic[4] = {'J', 'R', 'N', '1'};
constexpr std::size_t kFrameHead = 4 + 1 + 4;  // magic, type, length
// A frame larger than this is taken as damage (an entry in the journal is
// bounded by the listener's memory limit, far below it).
constexpr std::uint32_t kMaxPayload = 64u << 20;

void PutU16(std::string& out, std::uint16_t v) {
  out += (char)(v & 0xFF);
  out += (char)(v >> 8);
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out += (char)((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; i++) out += (char)((v >> (8 * i)) & 0xFF);
}

std::uint64_t GetLE(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | (unsigned char)p[i];
  return v;
}

std::uint32_t Crc(const char* p, std::size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const uInt piece = n > (1u << 30) ? (1u << 30) : (uInt)n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), piece);
    p += piece;
    n -= piece;
  }
  return (std::uint32_t)crc;
}

// A whole frame around `payload`.
std::string Frame(char type, const std::string& payload) {
  std::string out(kMagic, 4);
  out += type;
  PutU32(out, (std::uint32_t)payload.size());
  out += payload;
  PutU32(out, Crc(out.data() + 4, out.size() - 4));
  return out;
}

// Reads the pieces of a record payload; false when it does not hold one.
struct Reader {
  const char* p;
  std::size_t left;
  bool Take(std::size_t n, const char** at) {
    if (n > left) return false;
    *at = p;
    p += n;
    left -= n;
    return true;
  }
  bool Num(int bytes, std::uint64_t* v) {
    const char* at = nullptr;
    if (!Take((std::size_t)bytes, &at)) return false;
    *v = GetLE(at, bytes);
    return true;
  }
  bool Str(int lenBytes, std::string* s) {
    std::uint64_t n = 0;
    const char* at = nullptr;
    if (!Num(lenBytes, &n) || !Take((std::size_t)n, &at)) return false;
    s->assign(at, (std::size_t)n);
    return true;
  }
};

bool ParseRecord(const char* p, std::size_t n, JournalRecord* r) {
  Reader rd{p, n};
  return rd.Num(8, &r->seq) && rd.Str(2, &r->hdrLeaf) && rd.Str(2, &r->bdyLeaf) && rd.Str(4, &r->header) &&
         rd.Str(4, &r->body) && rd.left == 0 && ValidEntryLeaf(r->hdrLeaf, "QHDR") &&
         ValidEntryLeaf(r->bdyLeaf, "DBDY");
}

bool ParseMarks(const char* p, std::size_t n, std::set<std::uint64_t>* settled) {
  Reader rd{p, n};
  std::uint64_t count = 0;
  if (!rd.Num(4, &count) || rd.left != count * 8) return false;
  for (std::uint64_t i = 0; i < count; i++) {
    std::uint64_t seq = 0;
    rd.Num(8, &seq);
    settled->insert(seq);
  }
  return true;
}

// Creates or truncates `path` and writes `data` whole; with `sync` also
// fsyncs it.
bool WriteWhole(const std::string& path, const std::string& data, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  if (ok && sync) ok = ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) errno = err;
  return ok;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool ReadWhole(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, (std::size_t)n);
  }
  ::close(fd);
  return true;
}

// Names in `dir` that start with `prefix` (case as given) and end in
// "." + ext, four hexadecimal digits between: their numbers.
std::vector<unsigned> NumberedNames(const std::string& dir, const char* prefix, const char* ext) {
  std::vector<unsigned> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const std::size_t extLen = std::strlen(ext);
  while (const dirent* de = ::readdir(d)) {
    const char* name = de->d_name;
    if (std::strlen(name) != 9 + extLen || std::strncmp(name, prefix, 4) != 0 || name[8] != '.' ||
        ::strcasecmp(name + 9, ext) != 0)
      continue;
    unsigned n = 0;
    bool hex = true;
    for (int i = 4; i < 8 && hex; i++) {
      const char c = name[i];
      const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      hex = v >= 0;
      n = n * 16 + (unsigned)(v < 0 ? 0 : v);
    }
    if (hex) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string EncodeJournalRecord(const JournalRecord& r) {
  std::string p;
  p.reserve(8 + 4 + r.hdrLeaf.size() + r.bdyLeaf.size() + 8 + r.header.size() + r.body.size());
  PutU64(p, r.seq);
  PutU16(p, (std::uint16_t)r.hdrLeaf.size());
  p += r.hdrLeaf;
  PutU16(p, (std::uint16_t)r.bdyLeaf.size());
  p += r.bdyLeaf;
  PutU32(p, (std::uint32_t)r.header.size());
  p += r.header;
  PutU32(p, (std::uint32_t)r.body.size());
  p += r.body;
  return Frame('R', p);
}

std::string EncodeSettledMarks(const std::vector<std::uint64_t>& seqs) {
  std::string p;
  PutU32(p, (std::uint32_t)seqs.size());
  for (const std::uint64_t s : seqs) PutU64(p, s);
  return Frame('S', p);
}

std::size_t ParseJournalSegment(const std::string& bytes, JournalContents* out) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char* f = bytes.data() + at;
    const std::size_t left = bytes.size() - at;
    if (left < kFrameHead + 4 || std::memcmp(f, kMagic, 4) != 0) break;
    const std::uint32_t len = (std::uint32_t)GetLE(f + 5, 4);
    if (len > kMaxPayload || left < kFrameHead + len + 4) break;
    if (Crc(f + 4, 5 + len) != (std::uint32_t)GetLE(f + kFrameHead + len, 4)) break;
    const char* payload = f + kFrameHead;
    bool ok = false;
    if (f[4] == 'R') {
      JournalRecord r;
      ok = ParseRecord(payload, len, &r);
      if (ok) out->records.push_back(std::move(r));
    } else if (f[4] == 'S') {
      ok = ParseMarks(payload, len, &out->settled);
    }
    if (!ok) break;
    at += kFrameHead + len + 4;
  }
  // Zeros after the last frame are the unwritten rest of a segment made
  // ahead, not a frame cut short.
  if (bytes.find_first_not_of('\0', at) != std::string::npos) out->cutShort = true;
  return at;
}

std::string JournalSegmentName(unsigned index, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "JRNL%04X.%s", index & 0xFFFFu, ext);
  return name;
}

std::vector<unsigned> ListJournalSegments(const std::string& dir, const char* ext) {
  std::vector<unsigned> v = NumberedNames(dir, "JRNL", ext);
  std::sort(v.begin(), v.end());
  return v;
}

std::string WorkingHeaderLeaf(const std::string& hdrLeaf) {
  return "j" + hdrLeaf.substr(1);
}

bool ValidEntryLeaf(const std::string& leaf, const char* kind) {
  if (leaf.size() < 10 || leaf.size() > 12 || leaf.compare(0, 4, kind) != 0 || leaf[8] != '.') return false;
  for (std::size_t i = 4; i < 8; i++)
    if (!std::isxdigit((unsigned char)leaf[i])) return false;
  for (std::size_t i = 9; i < leaf.size(); i++)
    if (!std::isalnum((unsigned char)leaf[i])) return false;
  return true;
}

bool WriteWorkingFiles(const std::string& dir, const JournalRecord& r, bool sync) {
  // The body first: a working header is never without its body.
  return WriteWhole(dir + "/" + r.bdyLeaf, r.body, sync) &&
         WriteWhole(dir + "/" + WorkingHeaderLeaf(r.hdrLeaf), r.header, sync);
}

bool SyncWorkingFiles(const std::string& dir, const JournalRecord& r) {
  for (const std::string& leaf : {r.bdyLeaf, WorkingHeaderLeaf(r.hdrLeaf)}) {
    std::string path = dir;
    path += '/';
    path += leaf;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

bool PublishWorkingHeader(const std::string& dir, const JournalRecord& r) {
  const std::string from = dir + "/" + WorkingHeaderLeaf(r.hdrLeaf);
  return RenameNoReplace(from, dir + "/" + r.hdrLeaf);
}

bool SyncFileSystemOf(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const int r = ::syncfs(fd);
  ::close(fd);
  return r == 0;
}

ReplayReport ReplayJournal(const std::string& dir, const char* ext) {
  ReplayReport rep;
  const auto problem = [&rep](const std::string& what) {
    rep.problems.push_back(what + ": " + std::strerror(errno));
    rep.kept = true;
  };
  const std::vector<unsigned> segments = ListJournalSegments(dir, ext);
  JournalContents contents;
  for (const unsigned s : segments) {
    std::string bytes;
    const std::string path = dir + "/" + JournalSegmentName(s, ext);
    if (!ReadWhole(path, &bytes)) {
      problem("cannot read " + path);
      continue;
    }
    ParseJournalSegment(bytes, &contents);
    rep.segments++;
  }
  rep.cutShort = contents.cutShort;
  rep.records = (unsigned)contents.records.size();
  // A number may have been given out again once its entry was delivered:
  // the latest record of a header name is the one that counts.
  std::map<std::string, const JournalRecord*> latest;
  for (const JournalRecord& r : contents.records) latest[r.hdrLeaf] = &r;
  std::set<std::string> named;
  for (const auto& [leaf, r] : latest) {
    named.insert(WorkingHeaderLeaf(leaf));
    const bool working = Exists(dir + "/" + WorkingHeaderLeaf(leaf));
    if (contents.settled.count(r->seq)) {
      if (!working) {
        rep.settled++;
      } else if (PublishWorkingHeader(dir, *r)) {
        rep.published++;
      } else {
        problem("cannot rename " + WorkingHeaderLeaf(leaf) + " to " + leaf);
      }
      continue;
    }
    if (!WriteWorkingFiles(dir, *r, true)) {
      problem("cannot write " + WorkingHeaderLeaf(leaf));
    } else if (!PublishWorkingHeader(dir, *r)) {
      problem("cannot rename " + WorkingHeaderLeaf(leaf) + " to " + leaf);
    } else {
      rep.rewritten++;
    }
  }
  // Working headers of no record: an entry whose record never became
  // durable, or a leftover. Its body goes too unless another header of the
  // number holds it (the body first: a kill in between leaves a working
  // header, removed by the next start). Then bodies that no header of any
  // kind names: the leftovers of a writer killed between removing a body
  // and its header. At the listener's start no other writer of `ext` runs,
  // and the agent removes a body before its header.
  const auto headerOf = [&](unsigned n) {
    for (const char* kind : {"QHDR", "nHDR", "tHDR", "jHDR"}) {
      char leaf[32];
      std::snprintf(leaf, sizeof leaf, "%s%04X.%s", kind, n, ext);
      if (Exists(dir + "/" + leaf)) return true;
    }
    return false;
  };
  for (const unsigned n : NumberedNames(dir, "jHDR", ext)) {
    char leaf[32], body[32], q[32], w[32];
    std::snprintf(leaf, sizeof leaf, "jHDR%04X.%s", n, ext);
    if (named.count(leaf)) continue;
    std::snprintf(body, sizeof body, "DBDY%04X.%s", n, ext);
    std::snprintf(q, sizeof q, "QHDR%04X.%s", n, ext);
    std::snprintf(w, sizeof w, "nHDR%04X.%s", n, ext);
    if (!Exists(dir + "/" + q) && !Exists(dir + "/" + w)) ::unlink((dir + "/" + body).c_str());
    ::unlink((dir + "/" + leaf).c_str());
    rep.strays++;
  }
  for (const unsigned n : NumberedNames(dir, "DBDY", ext)) {
    if (headerOf(n)) continue;
    char body[32];
    std::snprintf(body, sizeof body, "DBDY%04X.%s", n, ext);
    if (::unlink((dir + "/" + body).c_str()) == 0) rep.strays++;
  }
  if (rep.kept || segments.empty()) return rep;
  // Everything written and renamed durable, then the segments go, each
  // removal synced before the next (a segment that came back after its
  // successor was gone would lose the successor's settled marks).
  if (!SyncFileSystemOf(dir) && !SyncSpoolDir(dir)) {
    problem("cannot sync " + dir);
    return rep;
  }
  for (const unsigned s : segments) {
    const std::string path = dir + "/" + JournalSegmentName(s, ext);
    if (::unlink(path.c_str()) != 0 || !SyncSpoolDir(dir)) {
      problem("cannot remove " + path);
      return rep;
    }
  }
  return rep;
}

bool CommitRecordDirectly(const std::string& dir, const JournalRecord& r) {
  // As the listener commits an entry without the journal: both files
  // synced under the unfinished name, the header renamed into place, the
  // directory synced.
  const std::string body = dir + "/" + r.bdyLeaf;
  const std::string unfinished = dir + "/n" + r.hdrLeaf.substr(1);
  const std::string final = dir + "/" + r.hdrLeaf;
  bool ok = WriteWhole(unfinished, r.header, true) && WriteWhole(body, r.body, true);
  if (ok) {
    ok = RenameNoReplace(unfinished, final);
    if (ok && !SyncSpoolDir(dir)) {
      // Taken back out of the queue: its name may not survive a crash.
      ok = false;
      if (::rename(final.c_str(), unfinished.c_str()) != 0) return false;
    }
  }
  if (!ok) {
    ::unlink(body.c_str());
    ::unlink(unfinished.c_str());
  }
  return ok;
}
