// Profile (INI) files: "[section]" lines, "key=value" lines below them,
// names compared without regard to case. Every read parses the file afresh.
// Every write runs under an exclusive flock on "<file>.lck", reads the
// current file, changes it and replaces it by a fully written and fsynced
// temporary file (rename), so concurrent writers keep each other's keys and
// a crash leaves the old file or the new one, never a part. Lines are
// written with CR LF; LF alone is accepted when reading; lines the
// functions do not change (comments, unknown lines) are kept as they are.
#include "platform/profile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/files.h"
#include "platform/files_internal.h"

namespace {

std::string& SettingsDirOverride() {
  static std::string dir;
  return dir;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name of a section line ("[name]"), or false for any other line.
bool SectionOf(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return false;
  line.remove_prefix(1);
  const std::size_t close = line.find(']');
  *name = Trim(close == std::string_view::npos ? line : line.substr(0, close));
  return true;
}

// The key and raw value of a value line: the text before the first "=",
// trimmed. Section lines, comments (";") and lines without "=" have none.
bool KeyOf(std::string_view line, std::string_view* key, std::string_view* value) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == '[' || t.front() == ';') return false;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  if (value) *value = line.substr(eq + 1);
  return true;
}

using Lines = std::vector<std::string>;

enum class ReadResult { kOk, kAbsent, kError };

ReadResult ReadLines(const std::string& path, Lines* lines) {
  lines->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::kAbsent : ReadResult::kError;
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::kError;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t j = data.find('\n', i);
    if (j == std::string::npos) j = data.size();
    std::size_t end = j;
    if (end > i && data[end - 1] == '\r') --end;
    lines->emplace_back(data, i, end - i);
    i = j + 1;
  }
  return ReadResult::kOk;
}

// The lines of a settings file that is read again only when it changed:
// the lines kept from the last reading while its version is the same and
// settled. A change by any program (a rename over it, a write in place) is
// seen at the next lookup.
bool IsBareName(const char* file) {
  return !std::strchr(file, '/') && !std::strchr(file, '\\');
}

// The version is looked at once a second at most (see FileLook); a write
// of this program's own makes every cache look again.
struct CachedFile {
  FileVersion version;
  std::shared_ptr<const Lines> lines;
  FileLook look;
};
std::mutex cacheLock;
std::map<std::string, CachedFile> fileCache;

// `key` names the file as the caller gave it; `resolve` finds its native
// path, which is looked for only when the cache must look at the file.
ReadResult CachedLines(const std::string& key, const std::function<std::string()>& resolve,
                       std::shared_ptr<const Lines>* out) {
  {
    const std::lock_guard<std::mutex> hold(cacheLock);
    auto it = fileCache.find(key);
    if (it != fileCache.end() && it->second.version.settled && LookedRecently(it->second.look)) {
      *out = it->second.lines;
      return ReadResult::kOk;
    }
  }
  const std::string path = resolve();
  FileVersion now;
  if (!GetFileVersion(path, &now)) {
    const std::lock_guard<std::mutex> hold(cacheLock);
    fileCache.erase(key);
    return errno == ENOENT || errno == ENOTDIR ? ReadResult::kAbsent : ReadResult::kError;
  }
  {
    const std::lock_guard<std::mutex> hold(cacheLock);
    auto it = fileCache.find(key);
    if (it != fileCache.end() && SameSettledVersion(it->second.version, now)) {
      it->second.look = LookNow();
      *out = it->second.lines;
      return ReadResult::kOk;
    }
  }
  auto lines = std::make_shared<Lines>();
  const ReadResult r = ReadLines(path, lines.get());
  if (r != ReadResult::kOk) return r;
  *out = lines;
  // Kept only when the file did not change while it was read.
  FileVersion after;
  const std::lock_guard<std::mutex> hold(cacheLock);
  if (GetFileVersion(path, &after) && SameSettledVersion(now, after)) {
    if (fileCache.size() > 32) fileCache.clear();
    fileCache[key] = CachedFile{now, lines, LookNow()};
  } else {
    fileCache.erase(key);
  }
  return ReadResult::kOk;
}

// Line range [begin, end) of the body of the first section named `section`;
// begin is the index of the section line. False when absent.
bool FindSection(const Lines& lines, std::string_view section, std::size_t* begin, std::size_t* end) {
  std::string_view name;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!SectionOf(lines[i], &name) || !SameName(name, section)) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && !SectionOf(lines[j], &name)) ++j;
    *begin = i;
    *end = j;
    return true;
  }
  return false;
}

// Index of the line holding `key` in the section body, or npos.
std::size_t FindKey(const Lines& lines, std::size_t begin, std::size_t end, std::string_view key) {
  std::string_view k;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (KeyOf(lines[i], &k, nullptr) && SameName(k, key)) return i;
  }
  return std::string::npos;
}

// The raw value of section/key; false when the section or key is absent.
bool LookupValue(const char* section, const char* key, const char* file, std::string* value) {
  if (!section || !key || !file) return false;
  std::shared_ptr<const Lines> cached;
  const std::string cacheKey = IsBareName(file) ? GetSettingsDir() + "/" + file : std::string(file);
  if (CachedLines(
          cacheKey, [file] { return ProfilePath(file); }, &cached) != ReadResult::kOk)
    return false;
  const Lines& lines = *cached;
  std::size_t b, e;
  if (!FindSection(lines, Trim(section), &b, &e)) return false;
  const std::size_t at = FindKey(lines, b, e, Trim(key));
  if (at == std::string::npos) return false;
  std::string_view k, v;
  KeyOf(lines[at], &k, &v);
  value->assign(v);
  return true;
}

// Copies `s` into buf of size n, cut to n-1 characters; the length copied.
int CopyOut(std::string_view s, char* buf, int n) {
  if (!buf || n <= 0) return 0;
  const std::size_t len = std::min(s.size(), static_cast<std::size_t>(n - 1));
  std::memcpy(buf, s.data(), len);
  buf[len] = '\0';
  return static_cast<int>(len);
}

// Names as a list of NUL-terminated texts ended by an empty one, as many as
// fit in n; the length without the final NUL.
int CopyNameList(const std::vector<std::string>& names, char* buf, int n) {
  if (!buf || n <= 0) return 0;
  if (n == 1) {
    buf[0] = '\0';
    return 0;
  }
  std::size_t used = 0;
  const std::size_t room = static_cast<std::size_t>(n) - 1;  // keep one for the final NUL
  for (const auto& name : names) {
    if (used + name.size() + 1 > room) break;
    std::memcpy(buf + used, name.c_str(), name.size() + 1);
    used += name.size() + 1;
  }
  buf[used] = '\0';
  if (used == 0) buf[1] = '\0';
  return static_cast<int>(used);
}

std::vector<std::string> SectionNames(const char* file) {
  std::vector<std::string> out;
  Lines lines;
  if (ReadLines(ProfilePath(file), &lines) != ReadResult::kOk) return out;
  std::string_view name;
  for (const auto& l : lines) {
    if (SectionOf(l, &name)) out.emplace_back(name);
  }
  return out;
}

bool HasAny(std::string_view s, const char* chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Section and key names that would change the file's structure are refused.
bool ValidNames(std::string_view section, const char* key) {
  if (section.empty() || HasAny(section, "\r\n]")) return false;
  if (!key) return true;
  const std::string_view k = Trim(key);
  return !k.empty() && !HasAny(k, "\r\n=") && k.front() != '[' && k.front() != ';';
}

// Applies one write to the lines; false when nothing changed.
bool ApplyWrite(Lines* lines, std::string_view section, const char* key, const char* value) {
  std::size_t b, e;
  if (!key) {  // delete every section of that name
    bool changed = false;
    while (FindSection(*lines, section, &b, &e)) {
      lines->erase(lines->begin() + static_cast<long>(b), lines->begin() + static_cast<long>(e));
      changed = true;
    }
    return changed;
  }
  const std::string_view k = Trim(key);
  if (!value) {  // delete the key from the section
    if (!FindSection(*lines, section, &b, &e)) return false;
    bool changed = false;
    for (std::size_t at; (at = FindKey(*lines, b, e, k)) != std::string::npos; --e) {
      lines->erase(lines->begin() + static_cast<long>(at));
      changed = true;
    }
    return changed;
  }
  // A value ends at the first line end: it cannot add lines to the file.
  std::string_view v(value);
  v = v.substr(0, v.find_first_of("\r\n"));
  if (!FindSection(*lines, section, &b, &e)) {
    lines->push_back("[" + std::string(section) + "]");
    lines->push_back(std::string(k) + "=" + std::string(v));
    return true;
  }
  const std::size_t at = FindKey(*lines, b, e, k);
  if (at != std::string::npos) {
    std::string_view oldKey, oldValue;
    KeyOf((*lines)[at], &oldKey, &oldValue);
    if (oldValue == v) return false;
    (*lines)[at] = std::string(oldKey) + "=" + std::string(v);
    return true;
  }
  // New key after the last non-blank line of the section.
  std::size_t pos = e;
  while (pos > b + 1 && Trim((*lines)[pos - 1]).empty()) --pos;
  lines->insert(lines->begin() + static_cast<long>(pos), std::string(k) + "=" + std::string(v));
  return true;
}

// Replaces `path` by the lines: temporary file beside it, fsync, rename,
// fsync of the directory.
bool ReplaceFile(const std::string& path, const Lines& lines) {
  std::string data;
  for (const auto& l : lines) {
    data += l;
    data += "\r\n";
  }
  ForgetFileLooks();  // this program reads what it wrote at once
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {  // left by a crashed process with our pid
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;
  struct stat st;
  bool ok = true;
  if (::stat(path.c_str(), &st) == 0) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  ok = ok && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  SyncDirOf(path.c_str());
  return true;
}

}  // namespace

void SetSettingsDir(const std::string& dir) {
  SettingsDirOverride() = dir;
}

std::string GetSettingsDir() {
  if (!SettingsDirOverride().empty()) return SettingsDirOverride();
  return ws_platform::XdgDir("XDG_CONFIG_HOME", ".config") + "/ws_orvex";
}

std::string ProfilePath(const char* file) {
  if (!file || !*file) return std::string();
  if (!IsBareName(file)) return NativePath(file);
  return NativePath((GetSettingsDir() + "/" + file).c_str());
}

int GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf, int n,
                            const char* file) {
  if (!file) return CopyOut(def ? def : "", buf, n);
  if (!section) return CopyNameList(SectionNames(file), buf, n);
  if (!key) return CopyNameList(GetProfileKeys(section, file), buf, n);
  std::string value;
  if (!LookupValue(section, key, file, &value)) return CopyOut(def ? def : "", buf, n);
  return CopyOut(Trim(value), buf, n);
}

unsigned GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
  std::string value;
  if (!LookupValue(section, key, file, &value)) return static_cast<unsigned>(def);
  unsigned long long n = 0;
  for (char c : Trim(value)) {
    if (c < '0' || c > '9') break;
    n = std::min<unsigned long long>(n * 10 + static_cast<unsigned>(c - '0'), UINT_MAX);
  }
  return static_cast<unsigned>(n);
}

int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) {
  if (!section || !file || !*file) return 0;
  const std::string_view sec = Trim(section);
  if (!ValidNames(sec, key)) return 0;
  if (IsBareName(file)) {
    // The settings directory is made on the first write.
    const std::string dir = GetSettingsDir();
    for (std::size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
    }
  } else if (file[0] && file[1] == ':') {
    MakeDir((std::string(file, 2) + "\\").c_str());  // the drive root
  }
  const std::string path = ProfilePath(file);
  const int lockFd = ::open((path + ".lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return 0;
  int r;
  while ((r = ::flock(lockFd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  int ok = 0;
  if (r == 0) {
    Lines lines;
    const ReadResult rr = ReadLines(path, &lines);
    if (rr != ReadResult::kError) {
      ok = !ApplyWrite(&lines, sec, key, value) || ReplaceFile(path, lines) ? 1 : 0;
    }
  }
  ::close(lockFd);  // releases the lock
  return ok;
}

std::vector<std::string> GetProfileKeys(const char* section, const char* file) {
  std::vector<std::string> out;
  if (!section || !file) return out;
  Lines lines;
  if (ReadLines(ProfilePath(file), &lines) != ReadResult::kOk) return out;
  std::size_t b, e;
  if (!FindSection(lines, Trim(section), &b, &e)) return out;
  std::string_view k;
  for (std::size_t i = b + 1; i < e; ++i) {
    if (KeyOf(lines[i], &k, nullptr)) out.emplace_back(k);
  }
  return out;
}

std::vector<ProfileLineProblem> CheckProfileLines(const char* file, int* readError) {
  std::vector<ProfileLineProblem> out;
  if (readError) *readError = 0;
  if (!file) return out;
  Lines lines;
  const ReadResult r = ReadLines(ProfilePath(file), &lines);
  if (r != ReadResult::kOk) {
    if (r == ReadResult::kError && readError) *readError = errno != 0 ? errno : EIO;
    return out;
  }
  bool inSection = false;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const int number = static_cast<int>(i + 1);
    if (line.find('\0') != std::string::npos) {
      out.push_back({number, "a NUL byte in the line"});
      continue;
    }
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';') continue;
    if (t.front() == '[') {
      if (t.find(']') == std::string_view::npos)
        out.push_back({number, std::string(t) + ": a section line without its closing \"]\""});
      std::string_view name;
      SectionOf(line, &name);
      for (std::string_view earlier : seen) {
        if (!SameName(earlier, name)) continue;
        out.push_back({number, "a second [" + std::string(name) + "] section: only the first is read", true});
        break;
      }
      seen.push_back(name);
      inSection = true;
      continue;
    }
    std::string_view key;
    if (!KeyOf(line, &key, nullptr)) {
      out.push_back({number, "\"" + std::string(t) + "\" is no \"key=value\" line"});
    } else if (key.empty()) {
      out.push_back({number, "\"" + std::string(t) + "\" has no key before \"=\""});
    } else if (!inSection) {
      out.push_back({number, "\"" + std::string(t) + "\" stands before any section line"});
    }
  }
  return out;
}

int ProfileKeyLine(const char* section, const char* key, const char* file) {
  if (!section || !file) return 0;
  Lines lines;
  if (ReadLines(ProfilePath(file), &lines) != ReadResult::kOk) return 0;
  std::size_t b, e;
  if (!FindSection(lines, Trim(section), &b, &e)) return 0;
  if (!key) return static_cast<int>(b + 1);
  const std::size_t at = FindKey(lines, b, e, Trim(key));
  return at == std::string::npos ? 0 : static_cast<int>(at + 1);
}

std::vector<std::string> GetProfileSections(const char* file) {
  return file ? SectionNames(file) : std::vector<std::string>();
}
