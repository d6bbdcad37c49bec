// The mailbox file: path names, the "From " separator rule, the boundary
// scan that every reader uses, and the append of one message that local
// delivery makes. An append either lands whole and synced, or the file is
// cut back to the size it had before.
#include "formats/mailbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/startup.h"

void MailboxPathOf(const char* user, char* buf, int n) {
  std::snprintf(buf, n, "%s\\%s", szMailDir.c_str(), user);
}

void PopBoxPathOf(const char* user, char* buf, int n) {
  std::snprintf(buf, n, "%s\\%s.POP", szMailDir.c_str(), user);
}

bool IsMessageSeparator(const char* line) {
  return line && std::strncmp(line, "From ", 5) == 0;
}

void FormatSeparatorLine(const char* sender, std::time_t when, char* buf, int n) {
  char date[40];
  std::snprintf(buf, n, "From %s %s\n", sender ? sender : "", CtimeText((long)when, date));
}

long ScanMailbox(DFILE* f, long from, std::size_t maxMsgs, std::vector<long>* starts) {
  // Offsets are bytes on disk, so the scan reads the file's raw bytes: a
  // line starts at offset `from` and after every LF, and a message starts
  // where a line starts with "From ". Each read is searched for LF "From "
  // (not line by line); the last five bytes of a read are read
  // again at the start of the next one, so a separator that a read cuts is
  // always seen whole, and seen once.
  dfflush(f);
  const int fd = dfileno(f);
  long pos = from;
  char buf[65536];
  bool lineStart = true;  // buf[0] of the next read starts a line
  auto found = [&](std::size_t at) {
    if (starts->size() >= maxMsgs) {
      dfseek(f, pos + (long)at, SEEK_SET);
      return false;
    }
    starts->push_back(pos + (long)at);
    return true;
  };
  for (;;) {
    const ssize_t got = pread(fd, buf, sizeof buf, pos);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t n = (std::size_t)got;
    // Separators that begin before `cut` belong to this read.
    const std::size_t cut = n > 5 ? n - 5 : n;
    if (lineStart && n >= 5 && std::memcmp(buf, "From ", 5) == 0 && !found(0)) return pos;
    // Capital F is rare in text: memchr finds each one, and only those
    // that follow an LF and begin "From " are separators.
    // (A read of five bytes or less can only hold the separator at its start.)
    const std::size_t limit = n > 5 ? cut : 1;
    for (std::size_t i = 1; i < limit;) {
      const char* hit = (const char*)std::memchr(buf + i, 'F', limit - i);
      if (!hit) break;
      const std::size_t at = (std::size_t)(hit - buf);
      if (buf[at - 1] == '\n' && std::memcmp(hit, "From ", 5) == 0 && !found(at)) return pos + (long)at;
      i = at + 1;
    }
    lineStart = buf[cut - 1] == '\n';
    pos += (long)cut;
  }
  dfseek(f, pos, SEEK_SET);
  return pos;
}

namespace {
// Reads `n` bytes at `pos` whole; false when the file ends first.
bool ReadAt(int fd, char* buf, std::size_t n, long pos) {
  while (n > 0) {
    const ssize_t got = pread(fd, buf, n, pos);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= (std::size_t)got;
    pos += (long)got;
  }
  return true;
}
}  // namespace

long StartOfLastMessages(DFILE* f, long end, std::size_t count) {
  if (count == 0) return end;
  dfflush(f);
  const int fd = dfileno(f);
  constexpr long kBlock = 65536;
  // Each read covers the line feeds at [lo, hi) and the five bytes after
  // hi, so a separator that starts right behind a line feed at hi - 1 is
  // seen whole in the same read.
  std::vector<char> buf(kBlock + 5);
  std::size_t found = 0;
  for (long hi = end; hi > 0;) {
    const long lo = hi > kBlock ? hi - kBlock : 0;
    const long top = end - hi < 5 ? end : hi + 5;
    if (!ReadAt(fd, buf.data(), (std::size_t)(top - lo), lo)) return 0;
    std::size_t left = (std::size_t)(hi - lo);
    while (const void* lf = memrchr(buf.data(), '\n', left)) {
      const std::size_t q = (std::size_t)((const char*)lf - buf.data());
      const long p = lo + (long)q + 1;
      if (p + 5 <= end && std::memcmp(buf.data() + q + 1, "From ", 5) == 0 && ++found == count) return p;
      left = q;
    }
    hi = lo;
  }
  return 0;  // a separator at offset 0 is the last one counted: all of it
}

bool IsMessageBoundary(DFILE* f, long at) {
  if (at == 0) return true;
  dfflush(f);
  const int fd = dfileno(f);
  struct stat st;
  if (at < 0 || fstat(fd, &st) != 0 || st.st_size < at) return false;
  char b[6];
  if (!ReadAt(fd, b, 1, at - 1) || b[0] != '\n') return false;
  if (st.st_size == at) return true;
  return ReadAt(fd, b + 1, 5, at) && std::memcmp(b + 1, "From ", 5) == 0;
}

namespace {

// True when the last byte of the open file of `size` bytes is a line feed.
bool EndsWithLineFeed(int fd, long size) {
  char last = '\n';
  if (size <= 0) return true;
  return pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

}  // namespace

int AppendToMailbox(const char* mailbox, const char* separator, const char* bodyFile, bool* bodyError,
                    bool sync) {
  if (bodyError) *bodyError = false;
  // Both files are DOS text files, so the body is copied as raw bytes:
  // every byte arrives, NUL bytes and bare CRs included.
  DFILE* body = dfopen(bodyFile, "rb");
  if (!body) {
    if (bodyError) *bodyError = true;
    return 0;
  }
  const bool existed = FileExists(mailbox);
  DFILE* mb = dfopen(mailbox, "a+b");  // readable too, for the last-byte check
  if (!mb) {
    dfclose(body);
    return 0;
  }
  struct stat st {};
  long before = 0;
  if (fstat(dfileno(mb), &st) == 0) before = (long)st.st_size;

  bool ok = true;
  // A message left unfinished by an earlier writer must not swallow the
  // separator that follows: start on a fresh line.
  if (!EndsWithLineFeed(dfileno(mb), before)) ok = dfputs("\r\n", mb) >= 0;
  std::string sep = separator;
  if (!sep.empty() && sep.back() == '\n') sep.pop_back();
  if (!sep.empty() && sep.back() == '\r') sep.pop_back();
  sep += "\r\n";
  if (ok) ok = dfwrite(sep.data(), 1, sep.size(), mb) == sep.size();
  std::vector<char> buf(65536);
  std::size_t n;
  while (ok && (n = dfread(buf.data(), 1, buf.size(), body)) > 0) ok = dfwrite(buf.data(), 1, n, mb) == n;
  if (dferror(body)) ok = false;
  dfclose(body);
  if (ok && dferror(mb)) ok = false;
  if (ok && (sync ? dfsync(mb) : dfflush(mb)) != 0) ok = false;
  if (dfclose(mb) != 0) ok = false;
  if (!ok) {
    if (existed) {
      FileTruncate(mailbox, before);
    } else {
      FileDelete(mailbox);
    }
    return 0;
  }
  return 1;
}
