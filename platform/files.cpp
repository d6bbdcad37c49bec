// The file layer: suite paths (backslashes, drive letters, names in any
// case) mapped onto the POSIX file system, DOS text-mode streams over stdio
// (CR LF on disk, "\n" in memory, offsets in disk bytes), the small file
// helpers and the DOS wildcard search.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/files_internal.h"

namespace {

std::map<char, std::string>& DriveRoots() {
  static std::map<char, std::string> roots;
  return roots;
}

char DriveKey(char letter) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

bool IsDriveLetter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// "X:" at the start of a suite path.
bool HasDrive(std::string_view p) {
  return p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':';
}

bool IsSep(char c) {
  return c == '/' || c == '\\';
}

// New files and directories belong to the owner alone, whatever the umask:
// mailboxes, spool and lock files hold other people's mail.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The directory (native, no trailing slash) under which no symbolic link is
// followed as the last component of a path; empty: none.
std::string& NoFollowRoot() {
  static std::string root;
  return root;
}

int NoFollowFlag(const std::string& native) {
  const std::string& root = NoFollowRoot();
  const bool under = !root.empty() && native.size() > root.size() &&
                     native.compare(0, root.size(), root) == 0 && native[root.size()] == '/';
  return under ? O_NOFOLLOW : 0;
}

// mkdir -p; existing directories are fine.
void MakeDirs(const std::string& dir) {
  std::string cur;
  std::size_t i = 0;
  if (!dir.empty() && dir[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur.append(dir, i, j - i);
      ::mkdir(cur.c_str(), kDirMode);
    }
    i = j + 1;
  }
}

// The drive root of a suite path that starts with a drive letter exists
// afterwards; used by every operation that creates something.
void EnsureDriveRootFor(const char* path) {
  if (path && HasDrive(path)) MakeDirs(GetDriveRoot(path[0]));
}

// Looks `name` up in directory `dir` without regard to case. The name as
// given is tried first; on a miss the directory is scanned and the matching
// entry that sorts first (byte order) wins, so the choice is the same every
// time. Returns false when nothing matches.
bool LookupComponent(const std::string& dir, const std::string& name, std::string* found) {
  const std::string probe = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
  struct stat st;
  if (::lstat(probe.c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) != 0) continue;
    if (!any || std::strcmp(e->d_name, found->c_str()) < 0) *found = e->d_name;
    any = true;
  }
  ::closedir(d);
  return any;
}

bool IsReadMode(const char* mode) {
  return mode[0] == 'r' && !std::strchr(mode, '+');
}

}  // namespace

void SetDriveRoot(char letter, const std::string& root) {
  if (root.empty()) {  // back to the default
    DriveRoots().erase(DriveKey(letter));
    return;
  }
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  DriveRoots()[DriveKey(letter)] = r;
}

std::string GetDriveRoot(char letter) {
  const char key = DriveKey(letter);
  auto& roots = DriveRoots();
  if (auto it = roots.find(key); it != roots.end()) return it->second;
  if (key != 'C') {
    // Other drives stand beside drive C's root.
    std::string c = GetDriveRoot('C');
    const std::size_t slash = c.rfind('/');
    std::string parent = slash == std::string::npos ? std::string(".") : c.substr(0, slash);
    if (parent.empty()) parent = "/";
    return (parent == "/" ? parent : parent + "/") + "drive_" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
  }
  return ws_platform::XdgDir("XDG_DATA_HOME", ".local/share") + "/ws_orvex/drive_c";
}

namespace {

// Resolves the components of `rest` (slashes only) below `base`, each
// without regard to case; once one does not exist the rest is taken as
// given. *allFound tells whether every component was found; `scanned`, when
// given, gets the directories in which a name was found only by a scan.
std::string ResolveComponents(const std::string& base, std::string_view rest, bool* allFound,
                              std::vector<std::string>* scanned = nullptr) {
  std::string out = base;
  bool resolving = true;  // false once a component does not exist
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string comp(rest.substr(i, j - i));
    i = j + 1;
    if (comp.empty()) continue;
    std::string name = comp;
    if (resolving && comp != "." && comp != "..") {
      std::string found;
      if (LookupComponent(out, comp, &found)) {
        if (scanned && found != comp) scanned->push_back(out.empty() ? "." : out);
        name = found;
      } else {
        resolving = false;
      }
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  *allFound = resolving;
  return out;
}

// Directories resolved before: the directory part of a path as given (with
// its drive root) maps to the directory found. An entry is used while the
// path found still names the same directory (same device and inode: one
// renamed away or replaced is not), and while every directory in which a
// name was found by a scan has the same change time (a change time moves
// when an entry is added, removed or renamed in it: a new entry there with
// the exact name would win). Files coming and going in the directory
// itself change nothing of how its path resolves, so a spool or lock
// directory stays known while entries are made and removed in it. So a
// file in a known directory costs one check of that directory instead of
// one per component; otherwise it is resolved again. The check itself is
// made at most once a second (see FileLook), and at once when a name is
// not found in the remembered directory: a directory renamed away or
// replaced is noticed by the first path that misses in it, and any other
// change within a second. Guarded by a mutex: helper threads may resolve
// paths too.
struct DirStamp {
  std::string path;
  dev_t dev;
  ino_t ino;
  timespec ctime;
};
struct CachedDir {
  std::string native;
  std::vector<DirStamp> checks;  // the directory itself first
  FileLook look;                 // when the checks were last made
};
std::mutex dirCacheLock;
std::map<std::string, CachedDir> dirCache;
constexpr std::size_t kDirCacheMax = 256;

bool TakeStamp(const std::string& path, DirStamp* d) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *d = DirStamp{path, st.st_dev, st.st_ino, st.st_ctim};
  return true;
}

// Whether `d` still names the same directory; with `sameEntries`, also
// one whose entries did not change.
bool StillSame(const DirStamp& d, bool sameEntries) {
  DirStamp now;
  return TakeStamp(d.path, &now) && now.dev == d.dev && now.ino == d.ino &&
         (!sameEntries || (now.ctime.tv_sec == d.ctime.tv_sec && now.ctime.tv_nsec == d.ctime.tv_nsec));
}

// The native directory for `base` + `dirPart`, from the cache when valid.
// *unchecked tells whether it came from the cache without a check now
// (checked less than a second ago); `checkNow` checks in any case.
std::string ResolveDirectory(const std::string& base, std::string_view dirPart, bool checkNow,
                             bool* unchecked) {
  *unchecked = false;
  std::string key = base;
  key += '\0';
  key.append(dirPart);
  {
    const std::lock_guard<std::mutex> hold(dirCacheLock);
    if (auto it = dirCache.find(key); it != dirCache.end()) {
      CachedDir& c = it->second;
      if (!checkNow && LookedRecently(c.look)) {
        *unchecked = true;
        return c.native;
      }
      if (StillSame(c.checks[0], false) &&
          std::all_of(c.checks.begin() + 1, c.checks.end(),
                      [](const DirStamp& d) { return StillSame(d, true); })) {
        c.look = LookNow();
        return c.native;
      }
      dirCache.erase(it);
    }
  }
  bool allFound = false;
  std::vector<std::string> scanned;
  std::string native = ResolveComponents(base, dirPart, &allFound, &scanned);
  CachedDir entry;
  entry.native = native;
  entry.checks.resize(1 + scanned.size());
  bool stamped = allFound && !native.empty() && TakeStamp(native, &entry.checks[0]);
  for (std::size_t i = 0; stamped && i < scanned.size(); i++)
    stamped = TakeStamp(scanned[i], &entry.checks[i + 1]);
  if (stamped) {
    entry.look = LookNow();
    const std::lock_guard<std::mutex> hold(dirCacheLock);
    if (dirCache.size() >= kDirCacheMax) dirCache.clear();
    dirCache[key] = std::move(entry);
  }
  return native;
}

// The remembered directory for `base` + `path` when it was looked at less
// than a second ago.
bool RecentDirectory(const std::string& base, std::string_view path, std::string* native) {
  std::string key = base;
  key += '\0';
  key.append(path);
  const std::lock_guard<std::mutex> hold(dirCacheLock);
  const auto it = dirCache.find(key);
  if (it == dirCache.end() || !LookedRecently(it->second.look)) return false;
  *native = it->second.native;
  return true;
}

}  // namespace

std::string NativePath(const char* path) {
  std::string in = path ? path : "";
  std::replace(in.begin(), in.end(), '\\', '/');

  // Base directory and the part still to resolve.
  std::string base;
  std::string_view rest(in);
  if (HasDrive(rest)) {
    base = GetDriveRoot(rest[0]);
    rest.remove_prefix(2);
  } else if (!rest.empty() && rest[0] == '/') {
    base = "/";
  }

  const bool trailingSlash = !rest.empty() && rest.back() == '/';
  std::string out;
  const std::size_t cut = rest.rfind('/');
  std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  if (trailingSlash || last.empty() || last == "." || last == ".." || cut == std::string_view::npos ||
      rest.substr(0, cut).find_first_not_of('/') == std::string_view::npos) {
    // A directory itself, or a name right below the base: nothing to cache.
    bool allFound = false;
    out = ResolveComponents(base, rest, &allFound);
  } else if (RecentDirectory(base, rest, &out)) {
    // A directory itself that is remembered as the directory of other
    // paths and was looked at less than a second ago.
  } else {
    // The directory from the cache, then the name in it. A name not found
    // in a directory that was not checked now has it checked at once.
    bool unchecked = false;
    std::string dir = ResolveDirectory(base, rest.substr(0, cut), false, &unchecked);
    std::string found;
    std::string name(last);
    bool known = LookupComponent(dir, name, &found);
    if (!known && unchecked) {
      std::string again = ResolveDirectory(base, rest.substr(0, cut), true, &unchecked);
      if (again != dir) {
        dir = std::move(again);
        known = LookupComponent(dir, name, &found);
      }
    }
    if (known) name = found;
    out = dir;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  if (out.empty()) out = ".";
  if (trailingSlash && out.back() != '/') out += '/';
  return out;
}

// ---------------------------------------------------------------------------
// DOS text-mode streams

struct DFILE {
  FILE* fp = nullptr;
  bool text = true;
  bool failed = false;  // a flush, sync or translated write failed
  // A stream in memory (dfmemopen): its bytes as they would be on disk,
  // and the position in them; fp is then null.
  std::string* mem = nullptr;
  std::size_t pos = 0;
  // The stream's buffer, given to it at once: a stream that makes its own
  // first asks the file system for the best size (one fstat per file).
  std::unique_ptr<char[]> buffer;
};

namespace {

constexpr std::size_t kStreamBuffer = BUFSIZ;

DFILE* WrapStream(FILE* fp, bool text) {
  auto* f = new DFILE;
  f->fp = fp;
  f->text = text;
  f->buffer.reset(new char[kStreamBuffer]);
  std::setvbuf(fp, f->buffer.get(), _IOFBF, kStreamBuffer);
  return f;
}

}  // namespace

DFILE* dfmemopen() {
  auto* f = new DFILE;
  f->mem = new std::string;
  return f;
}

std::string* dfmembytes(DFILE* f) {
  return f ? f->mem : nullptr;
}

int dftruncate(DFILE* f, long size) {
  if (!f || size < 0) return -1;
  if (f->mem) {
    if ((std::size_t)size < f->mem->size()) f->mem->resize((std::size_t)size);
    return 0;
  }
  if (dfflush(f) != 0) return -1;
  return ::ftruncate(fileno(f->fp), size);
}

int dfspill(DFILE* f, int fd) {
  if (!f || !f->mem || fd < 0) return -1;
  const long pos = (long)f->pos;
  if (!WriteAll(fd, *f->mem) || ::lseek(fd, pos, SEEK_SET) < 0) return -1;
  FILE* fp = ::fdopen(fd, "w");
  if (!fp) return -1;
  f->buffer.reset(new char[kStreamBuffer]);
  std::setvbuf(fp, f->buffer.get(), _IOFBF, kStreamBuffer);
  delete f->mem;
  f->mem = nullptr;
  f->fp = fp;
  return 0;
}

DFILE* dfopen(const char* path, const char* mode) {
  if (!path || !mode || !std::strchr("rwa", mode[0])) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m;
  bool text = true;
  for (const char* p = mode; *p; ++p) {
    if (*p == 'b') {
      text = false;
    } else if (*p == 't') {
      // DOS spelling of text mode, the default here
    } else if (std::strchr("rwa+x", *p)) {
      m += *p;
    } else {
      errno = EINVAL;
      return nullptr;
    }
  }
  if (!IsReadMode(mode)) EnsureDriveRootFor(path);
  // The stream is opened on a descriptor of this layer's own making, so
  // that a new file gets kFileMode and a link under the mail directory is
  // refused.
  const bool plus = m.find('+') != std::string::npos;
  int flags = O_CLOEXEC;
  switch (m[0]) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    default:
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
  }
  if (m.find('x') != std::string::npos) flags |= O_EXCL;
  const std::string native = NativePath(path);
  const int fd = ::open(native.c_str(), flags | NoFollowFlag(native), kFileMode);
  if (fd < 0) return nullptr;
  m.erase(std::remove(m.begin(), m.end(), 'x'), m.end());
  FILE* fp = ::fdopen(fd, m.c_str());
  if (!fp) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  return WrapStream(fp, text);
}

DFILE* dfdopen(int fd, const char* mode) {
  if (fd < 0 || !mode || !std::strchr("rwa", mode[0])) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m;
  bool text = true;
  for (const char* p = mode; *p; ++p) {
    if (*p == 'b')
      text = false;
    else if (std::strchr("rwa+", *p))
      m += *p;
  }
  FILE* fp = ::fdopen(fd, m.c_str());
  if (!fp) return nullptr;
  return WrapStream(fp, text);
}

int dfclose(DFILE* f) {
  if (!f) return EOF;
  if (f->mem) {
    const bool bad = f->failed;
    delete f->mem;
    delete f;
    return bad ? EOF : 0;
  }
  const bool bad = f->failed || std::ferror(f->fp);
  const int r = std::fclose(f->fp);
  delete f;
  return (r != 0 || bad) ? EOF : 0;
}

namespace {

// After a CR in text mode: a following LF makes the pair one "\n"; any
// other byte is left for the next read, and a CR as the last byte of the
// file stays a CR (the end is seen at the next read).
inline int AfterCr(FILE* fp) {
  const int next = getc_unlocked(fp);
  if (next == '\n') return '\n';
  if (next == EOF) {
    if (!std::ferror(fp)) std::clearerr(fp);
  } else {
    std::ungetc(next, fp);
  }
  return '\r';
}

}  // namespace

int dfgetc(DFILE* f) {
  if (f->mem) return EOF;  // memory streams are written only
  const int c = getc_unlocked(f->fp);
  return c == '\r' && f->text ? AfterCr(f->fp) : c;
}

char* dfgets(char* buf, int n, DFILE* f) {
  if (n <= 0 || f->mem) return nullptr;
  FILE* fp = f->fp;
  const bool text = f->text;
  int i = 0;
  while (i < n - 1) {
    int c = getc_unlocked(fp);
    if (c == EOF) break;
    if (c == '\r' && text) c = AfterCr(fp);
    buf[i++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[i] = '\0';
  if (i == 0 && n > 1) return nullptr;
  return buf;
}

namespace {

// Bytes as they are, to the file or into memory at the stream's position.
std::size_t PutRaw(const char* data, std::size_t len, DFILE* f) {
  if (!f->mem) return std::fwrite(data, 1, len, f->fp);
  std::string& m = *f->mem;
  if (f->pos == m.size()) {
    m.append(data, len);
  } else {
    if (f->pos + len > m.size()) m.resize(f->pos + len);
    std::memcpy(&m[f->pos], data, len);
  }
  f->pos += len;
  return len;
}

}  // namespace

int dfputc(int c, DFILE* f) {
  if (f->mem) {
    const char pair[2] = {'\r', '\n'};
    const bool crlf = f->text && c == '\n';
    const char one = static_cast<char>(c);
    PutRaw(crlf ? pair : &one, crlf ? 2 : 1, f);
    return static_cast<unsigned char>(c);
  }
  if (f->text && c == '\n' && putc_unlocked('\r', f->fp) == EOF) {
    f->failed = true;
    return EOF;
  }
  if (putc_unlocked(c, f->fp) == EOF) {
    f->failed = true;
    return EOF;
  }
  return static_cast<unsigned char>(c);
}

namespace {

// Writes `len` bytes, translating line ends in text mode; the number of
// bytes of `data` written.
std::size_t WriteBytes(const char* data, std::size_t len, DFILE* f) {
  if (!f->text) {
    const std::size_t w = PutRaw(data, len, f);
    if (w != len) f->failed = true;
    return w;
  }
  std::size_t done = 0;
  while (done < len) {
    const char* nl = static_cast<const char*>(std::memchr(data + done, '\n', len - done));
    const std::size_t chunk = (nl ? static_cast<std::size_t>(nl - data) : len) - done;
    if (chunk && PutRaw(data + done, chunk, f) != chunk) {
      f->failed = true;
      return done;
    }
    done += chunk;
    if (nl) {
      if (PutRaw("\r\n", 2, f) != 2) {
        f->failed = true;
        return done;
      }
      ++done;
    }
  }
  return done;
}

}  // namespace

int dfputs(const char* s, DFILE* f) {
  const std::size_t len = std::strlen(s);
  return WriteBytes(s, len, f) == len ? 0 : EOF;
}

int dfprintf(DFILE* f, const char* fmt, ...) {
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  const int len = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (len < 0) {
    f->failed = true;
    return -1;
  }
  const char* text = small;
  std::unique_ptr<char[]> big;
  if (static_cast<std::size_t>(len) >= sizeof small) {
    big.reset(new char[static_cast<std::size_t>(len) + 1]);
    va_start(ap, fmt);
    std::vsnprintf(big.get(), static_cast<std::size_t>(len) + 1, fmt, ap);
    va_end(ap);
    text = big.get();
  }
  return WriteBytes(text, static_cast<std::size_t>(len), f) == static_cast<std::size_t>(len) ? len : -1;
}

std::size_t dfread(void* buf, std::size_t size, std::size_t n, DFILE* f) {
  if (size == 0 || n == 0 || f->mem) return 0;
  if (!f->text) return std::fread(buf, size, n, f->fp);
  auto* out = static_cast<unsigned char*>(buf);
  const std::size_t total = size * n;
  std::size_t got = 0;
  while (got < total) {
    const int c = dfgetc(f);
    if (c == EOF) break;
    out[got++] = static_cast<unsigned char>(c);
  }
  return got / size;
}

std::size_t dfwrite(const void* buf, std::size_t size, std::size_t n, DFILE* f) {
  if (size == 0 || n == 0) return 0;
  return WriteBytes(static_cast<const char*>(buf), size * n, f) / size;
}

long dftell(DFILE* f) {
  if (f->mem) return (long)f->pos;
  return std::ftell(f->fp);
}
int dfseek(DFILE* f, long offset, int whence) {
  if (f->mem) {
    const long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (long)f->pos : (long)f->mem->size();
    if (base + offset < 0) {
      errno = EINVAL;
      return -1;
    }
    f->pos = (std::size_t)(base + offset);
    return 0;
  }
  return std::fseek(f->fp, offset, whence);
}
int dfeof(DFILE* f) {
  if (f->mem) return 0;
  return std::feof(f->fp);
}
int dferror(DFILE* f) {
  if (f->mem) return f->failed ? 1 : 0;
  return (f->failed || std::ferror(f->fp)) ? 1 : 0;
}

int dfflush(DFILE* f) {
  if (f->mem) return f->failed ? EOF : 0;
  if (std::fflush(f->fp) != 0) {
    f->failed = true;
    return EOF;
  }
  return 0;
}

int dfsync(DFILE* f) {
  if (f->mem) {
    // Memory is never stable storage.
    errno = EINVAL;
    return -1;
  }
  if (dfflush(f) != 0) return -1;
  if (::fsync(fileno(f->fp)) != 0) {
    f->failed = true;
    return -1;
  }
  return 0;
}

int dfileno(DFILE* f) {
  if (f->mem) return -1;
  return fileno(f->fp);
}

// ---------------------------------------------------------------------------
// File helpers

namespace {

bool StatPath(const char* path, struct stat* st) {
  return path && ::stat(NativePath(path).c_str(), st) == 0;
}

}  // namespace

bool GetFileVersion(const std::string& native, FileVersion* v) {
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return false;
  v->dev = st.st_dev;
  v->ino = st.st_ino;
  v->size = st.st_size;
  v->mtimeSec = st.st_mtim.tv_sec;
  v->mtimeNsec = st.st_mtim.tv_nsec;
  v->ctimeSec = st.st_ctim.tv_sec;
  v->ctimeNsec = st.st_ctim.tv_nsec;
  const long long now = (long long)std::time(nullptr);
  v->settled = now - std::max(v->mtimeSec, v->ctimeSec) >= 2;
  return true;
}

bool SameSettledVersion(const FileVersion& a, const FileVersion& b) {
  return a.settled && b.settled && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.ctimeSec == b.ctimeSec &&
         a.ctimeNsec == b.ctimeNsec;
}

namespace {
std::atomic<unsigned> lookEpoch{0};
long long MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

FileLook LookNow() {
  return FileLook{MonotonicMs(), lookEpoch.load()};
}

bool LookedRecently(const FileLook& look) {
  if (look.atMs < 0 || look.epoch != lookEpoch.load()) return false;
  const long long age = MonotonicMs() - look.atMs;
  return age >= 0 && age < 1000;
}

void ForgetFileLooks() {
  ++lookEpoch;
}

bool FileExists(const char* path) {
  struct stat st;
  return StatPath(path, &st) && !S_ISDIR(st.st_mode);
}

bool DirExists(const char* path) {
  struct stat st;
  return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

long FileSize(const char* path) {
  struct stat st;
  return StatPath(path, &st) ? static_cast<long>(st.st_size) : -1;
}

std::time_t FileTime(const char* path) {
  struct stat st;
  return StatPath(path, &st) ? st.st_mtime : static_cast<std::time_t>(-1);
}

int FileRename(const char* from, const char* to) {
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0 ? 0 : -1;
}

int FileDelete(const char* path) {
  return ::unlink(NativePath(path).c_str()) == 0 ? 0 : -1;
}

int FileTruncate(const char* path, long size) {
  const std::string native = NativePath(path);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CLOEXEC | NoFollowFlag(native));
  if (fd < 0) return -1;
  const int r = ::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  return r == 0 ? 0 : -1;
}

int MakeDir(const char* path) {
  EnsureDriveRootFor(path);
  return ::mkdir(NativePath(path).c_str(), kDirMode) == 0 ? 0 : -1;
}

int MakeWritable(const char* path) {
  const std::string p = NativePath(path);
  struct stat st;
  if ((NoFollowFlag(p) ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st)) != 0 || S_ISLNK(st.st_mode))
    return -1;
  return ::chmod(p.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0 ? 0 : -1;
}

int SyncDirOf(const char* path) {
  std::string p = NativePath(path);
  const std::size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ::fsync(fd);
  ::close(fd);
  return r == 0 ? 0 : -1;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int CreateExclusive(const char* path) {
  EnsureDriveRootFor(path);
  return ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
}

void SetNoFollowDir(const std::string& native) {
  std::string root = native;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  NoFollowRoot() = root;
}

bool IsSymbolicLink(const char* path) {
  struct stat st;
  return ::lstat(NativePath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---------------------------------------------------------------------------
// Wildcard search

namespace {

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// "*" matches any run of characters, "?" exactly one; no case.
bool MatchPart(std::string_view pat, std::string_view s) {
  std::size_t p = 0, i = 0, starP = std::string_view::npos, starI = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || (pat[p] != '*' && Lower(pat[p]) == Lower(s[i])))) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starI = i;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

bool MatchDosWildcard(const char* pattern, const char* name) {
  std::string_view pat(pattern ? pattern : ""), nm(name ? name : "");
  const std::size_t pdot = pat.rfind('.');
  if (pdot == std::string_view::npos) return MatchPart(pat, nm);
  // Name and extension are matched separately; a name without a dot has an
  // empty extension, which "*" matches.
  const std::size_t ndot = nm.rfind('.');
  std::string_view nbase = ndot == std::string_view::npos ? nm : nm.substr(0, ndot);
  std::string_view next = ndot == std::string_view::npos ? std::string_view() : nm.substr(ndot + 1);
  return MatchPart(pat.substr(0, pdot), nbase) && MatchPart(pat.substr(pdot + 1), next);
}

std::vector<std::string> FindFiles(const char* pattern) {
  std::vector<std::string> out;
  std::string p = pattern ? pattern : "";
  std::size_t cut = std::string::npos;
  for (std::size_t i = p.size(); i-- > 0;) {
    if (IsSep(p[i])) {
      cut = i;
      break;
    }
  }
  std::string dir, namePat;
  if (cut != std::string::npos) {
    dir = p.substr(0, cut + 1);
    namePat = p.substr(cut + 1);
  } else if (HasDrive(p)) {
    dir = p.substr(0, 2);
    namePat = p.substr(2);
  } else {
    dir = ".";
    namePat = p;
  }
  const std::string native = NativePath(dir.c_str());
  DIR* d = ::opendir(native.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (!MatchDosWildcard(namePat.c_str(), e->d_name)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      const std::string full = (native.back() == '/' ? native : native + "/") + e->d_name;
      isDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string GetCurrentDir() {
  std::string buf(256, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// ---------------------------------------------------------------------------
// Base directories

namespace ws_platform {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::string XdgDir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return v;
  return HomeDir() + "/" + fallback;
}

}  // namespace ws_platform
