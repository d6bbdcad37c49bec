// The mailbox engine of the POP3 server. A session moves the user's mail
// into a working copy that only it uses (the last messages of a mailbox
// that holds more than one session lists, otherwise all of it), lists the
// messages of the copy by their offsets, and at the end appends every kept
// message (and any text of the copy that no listed message covers) to the
// mailbox, behind the messages that stayed there. The copy is deleted only
// after the mailbox has been written and synced; a failed write-back cuts
// the mailbox back and keeps the copy and its lock.
#include "popserver/pop3_mailbox.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/startup.h"
#include "common/users.h"
#include "formats/mailbox.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace pop3 {

int nMaxListed = MAX_LISTED;

int ListLimit(long maxlist) {
  return maxlist <= 0 || maxlist > LIST_CEILING ? LIST_CEILING : static_cast<int>(maxlist);
}

int CheckFor(const char* userId) {
  return UserHasPassword(userId) ? 1 : 0;
}

int Verify(const char* userId, const char* password) {
  return CheckUserPassword(userId, password) ? 1 : 0;
}

// ---- moving the mailbox into the working copy ------------------------------

namespace {
// True when the file is empty or absent, or its last byte ends a line.
bool EndsWithLineEnd(const char* path) {
  const long size = FileSize(path);
  if (size <= 0) return true;
  DFILE* f = dfopen(path, "rb");
  int c = -1;
  if (f != nullptr && dfseek(f, size - 1, SEEK_SET) == 0) c = dfgetc(f);
  if (f != nullptr) dfclose(f);
  return c == '\n';
}
}  // namespace

int CopyTruncate(HWND hWnd, const char* dest, const char* src, int undoLock, long from) {
  const bool destExisted = FileExists(dest);
  if (from == 0 && !destExisted && FileRename(src, dest) == 0) {
    SyncDirOf(dest);
    return 1;
  }
  unsigned size = 4096;
  char* buf = nullptr;
  while (size > 0 && (buf = static_cast<char*>(std::malloc(size))) == nullptr) size /= 2;
  if (buf == nullptr) return 0;
  DoWindowPrintf(hWnd, "[I] allocated %u bytes", size);

  const long destBefore = FileSize(dest);
  const bool needLineEnd = !EndsWithLineEnd(dest);
  // Killed while copying: the next taker cuts the copy back; killed after
  // the copy is on disk: it empties the source, as this call would have.
  if (undoLock) SetLockUndo(undoLock, {{LockUndo::Cut, destBefore < 0 ? 0 : destBefore, dest}});
  DFILE* in = dfopen(src, "rb");
  if (in != nullptr && dfseek(in, from, SEEK_SET) != 0) {
    dfclose(in);
    in = nullptr;
  }
  DFILE* out = in ? dfopen(dest, "ab") : nullptr;
  if (out == nullptr) {
    if (in) dfclose(in);
    std::free(buf);
    return 0;
  }
  // The mailbox's first separator must start a line of the copy.
  bool ok = !needLineEnd || dfwrite("\r\n", 1, 2, out) == 2;
  std::size_t n;
  while (ok && (n = dfread(buf, 1, size, in)) > 0) ok = dfwrite(buf, 1, n, out) == n;
  ok = ok && !dferror(in) && dfsync(out) == 0;
  ok = (dfclose(out) == 0) && ok;
  dfclose(in);
  std::free(buf);
  // A copy made here must also have its name on disk before the mail
  // leaves the mailbox.
  if (ok && !destExisted) ok = SyncDirOf(dest) == 0;
  // Only once the copy holds the mail on disk is the mailbox cut back; when
  // either step fails the copy is cut back and the mailbox keeps its mail.
  if (ok && undoLock) ok = SetLockUndo(undoLock, {{LockUndo::Cut, from, src}}) == 1;
  if (ok && FileTruncate(src, from) == 0) {
    if (undoLock) SetLockUndo(undoLock, {});
    return 1;
  }
  if (undoLock) SetLockUndo(undoLock, {});
  if (destBefore < 0)
    FileDelete(dest);
  else
    FileTruncate(dest, destBefore);
  return 0;
}

// ---- copy locks kept after a failed write-back ----------------------------

namespace {
struct kept_lock {
  Text<160> szPopBox;
  int nLock;
};
kept_lock keptLocks[20];

int TakeKeptLock(const char* popBox) {
  for (auto& k : keptLocks) {
    // File names compare without regard to case: "JOE" logs on to joe.
    if (k.nLock != 0 && strcasecmp(k.szPopBox.c_str(), popBox) == 0) {
      const int n = k.nLock;
      k.nLock = 0;
      return n;
    }
  }
  return 0;
}
}  // namespace

void KeepCopyLock(connect_info* rec) {
  if (rec->nLock == 0) return;
  for (auto& k : keptLocks) {
    if (k.nLock == 0) {
      k.szPopBox = rec->szPopBox;
      k.nLock = rec->nLock;
      rec->nLock = 0;
      return;
    }
  }
}

// ---- scanning -------------------------------------------------------------

// Lists the messages that start at or after the end of the last listed one.
// The scan resumes there (rather than at lSize) so that text added while a
// scan could not open the copy is listed later instead of being skipped.
static void ScanCopy(HWND hWnd, connect_info* rec) {
  if (rec->nMsgs >= nMaxListed) return;  // the table is full for this session
  DFILE* f = dfopen(rec->szPopBox, "r");
  if (f == nullptr) {
    DoWindowPrintf(hWnd, "[E] failed to open %s for scan", rec->szPopBox.c_str());
    return;
  }
  std::vector<long> starts;
  const long end = ScanMailbox(f, rec->msgtable[rec->nMsgs], nMaxListed - rec->nMsgs, &starts);
  dfclose(f);
  const short before = rec->nMsgs;
  const long oldEnd = rec->msgtable[before];
  rec->msgtable.resize(before + starts.size() + 1);
  for (long start : starts) rec->msgtable[rec->nMsgs++] = start;
  rec->msgtable[rec->nMsgs] = end;
  rec->msgflags.resize(rec->nMsgs, 0);
  // Text added without a separator in front belongs to the last message:
  // its digest no longer fits its bytes.
  if (before > 0 && rec->nUidKnown >= before && rec->msgtable[before] != oldEnd)
    rec->nUidKnown = static_cast<short>(before - 1);
}

namespace {
// Where the move of the mailbox into the copy starts (the caller holds the
// mailbox's lock). The session's first move takes the last messages that
// one session lists; the messages in front of them are neither read nor
// rewritten. A later move takes what was added behind the part left in
// place, as long as that part still ends at a message boundary; after any
// other change to the mailbox (the mail reader may have rewritten it) the
// whole mailbox is moved, as every part of it is then written back.
long MoveFrom(const connect_info* rec, bool firstMove) {
  if (!firstMove && rec->lMailKept == 0) return 0;
  DFILE* f = dfopen(rec->szMailBox, "rb");
  if (f == nullptr) return 0;
  long from = 0;
  if (firstMove) {
    const long size = FileSize(rec->szMailBox);
    if (size > 0) from = StartOfLastMessages(f, size, nMaxListed);
  } else if (IsMessageBoundary(f, rec->lMailKept)) {
    from = rec->lMailKept;
  }
  dfclose(f);
  return from;
}
}  // namespace

int ParseMailbox(HWND hWnd, connect_info* rec) {
  // A mailbox or working copy that is a symbolic link would let the session
  // read or rewrite whatever it points to.
  for (const char* path : {rec->szMailBox.c_str(), rec->szPopBox.c_str()}) {
    if (!IsSymbolicLink(path)) continue;
    DoWindowPrintf(hWnd, "[E] mailbox %s is a symbolic link: refused", path);
    return 0;
  }
  const bool haveMailbox = FileExists(rec->szMailBox);
  // A copy left by an earlier session whose write-back failed holds mail
  // too: it is served even when no new mail has arrived.
  const bool leftCopy = rec->nLock == 0 && FileExists(rec->szPopBox);
  if (!haveMailbox && !leftCopy) return 1;
  // Nothing behind what stays in the mailbox: no new mail.
  if (rec->nLock != 0 && FileSize(rec->szMailBox) == rec->lMailKept) return 1;

  DoWindowPrintf(hWnd, "[I] ParseMailbox %s %s", rec->szMailBox.c_str(), rec->szPopBox.c_str());
  // The copy's lock comes first: a second session for the same user then
  // waits for it holding nothing, and never keeps the mailbox's lock from
  // the session it waits for (which needs it to end) or from deliveries.
  bool tookCopyLock = false;
  if (rec->nLock == 0) {
    int n = TakeKeptLock(rec->szPopBox);
    if (n == 0) n = SetLocks(hWnd, rec->szPopBox);
    rec->nLock = static_cast<short>(n);
    tookCopyLock = n != 0;
  }
  const int mailLock = rec->nLock != 0 ? SetLocks(hWnd, rec->szMailBox) : 0;
  auto dropCopyLock = [&] {
    if (tookCopyLock) {
      ReleaseLocks(rec->nLock);
      rec->nLock = 0;
    }
  };
  if (mailLock == 0 || rec->nLock == 0) {
    DoWindowPrintf(hWnd, "[E] lock failed %s=%u %s=%u", rec->szMailBox.c_str(), (unsigned)mailLock,
                   rec->szPopBox.c_str(), (unsigned)rec->nLock);
    if (mailLock != 0) ReleaseLocks(mailLock);
    dropCopyLock();
    return 0;
  }
  // A session that ended while the lock was awaited may have removed both
  // files: then, as for an absent mailbox, nothing is held or listed.
  if (!FileExists(rec->szMailBox) && !FileExists(rec->szPopBox)) {
    ReleaseLocks(mailLock);
    dropCopyLock();
    return 1;
  }
  // The mailbox may have gone while the lock was awaited; then there is
  // nothing to move, only the copy to scan.
  bool moved = true;
  if (FileExists(rec->szMailBox)) {
    const long from = MoveFrom(rec, tookCopyLock);
    moved = CopyTruncate(hWnd, rec->szPopBox, rec->szMailBox, mailLock, from);
    if (moved) rec->lMailKept = from;
  }
  ReleaseLocks(mailLock);
  if (!moved) {
    DoWindowPrintf(hWnd, "[E] failed to copy %s", rec->szMailBox.c_str());
    dropCopyLock();
    return 0;
  }
  ScanCopy(hWnd, rec);
  const long size = FileSize(rec->szPopBox);
  rec->lSize = size < 0 ? 0 : size;
  return 1;
}

// ---- writing back ---------------------------------------------------------

namespace {
// Copies the bytes of `in` from offset `from` up to offset `to` (-1: the
// end of the file) to `out`, unchanged. False when a read or write failed.
bool CopyRange(DFILE* in, DFILE* out, long from, long to, char* buf, std::size_t size) {
  if (to >= 0 && to <= from) return true;
  if (dfseek(in, from, SEEK_SET) != 0) return false;
  long left = to < 0 ? -1 : to - from;
  while (left != 0) {
    const std::size_t want = left < 0 || static_cast<unsigned long>(left) > size ? size : left;
    const std::size_t n = dfread(buf, 1, want, in);
    if (n == 0) break;
    if (dfwrite(buf, 1, n, out) != n) return false;
    if (left > 0) left -= static_cast<long>(n);
  }
  return !dferror(in);
}

// Appends the kept messages and every unlisted part of the working copy to
// the mailbox and syncs it; on any failure cuts the mailbox back to `before`.
bool AppendKept(HWND hWnd, connect_info* rec, long before) {
  DFILE* in = dfopen(rec->szPopBox, "rb");
  if (in == nullptr) {
    DoWindowPrintf(hWnd, "[E] failed to open %s for read", rec->szPopBox.c_str());
    return false;
  }
  const bool needLineEnd = !EndsWithLineEnd(rec->szMailBox);
  DFILE* out = dfopen(rec->szMailBox, "ab");
  if (out == nullptr) {
    DoWindowPrintf(hWnd, "[E] failed to open %s for append", rec->szMailBox.c_str());
    dfclose(in);
    return false;
  }
  std::vector<char> buf(65536);
  // A separator must start a line, also behind mail that lacks its last
  // line end. Then the text in front of the first message, the kept
  // messages in order, and whatever follows the last listed message.
  bool ok = !needLineEnd || dfwrite("\r\n", 1, 2, out) == 2;
  ok = ok && CopyRange(in, out, 0, rec->msgtable[0], buf.data(), buf.size());
  for (int i = 0; ok && i < rec->nMsgs; i++) {
    if (!rec->msgflags[i])
      ok = CopyRange(in, out, rec->msgtable[i], rec->msgtable[i + 1], buf.data(), buf.size());
    YieldToOthers();
  }
  ok = ok && CopyRange(in, out, rec->msgtable[rec->nMsgs], -1, buf.data(), buf.size());
  ok = ok && dfsync(out) == 0;
  ok = (dfclose(out) == 0) && ok;
  dfclose(in);
  if (!ok) {
    DoWindowPrintf(hWnd, "[E] failed to write %s", rec->szMailBox.c_str());
    FileTruncate(rec->szMailBox, before);
  }
  return ok;
}

// A copy that cannot be deleted is emptied, so that its mail is not
// served twice.
void RemoveCopy(HWND hWnd, const connect_info* rec) {
  if (FileDelete(rec->szPopBox) != 0 && FileTruncate(rec->szPopBox, 0) != 0)
    DoWindowPrintf(hWnd, "[E] failed to delete %s", rec->szPopBox.c_str());
}

void ReleaseCopyLock(connect_info* rec) {
  if (rec->nLock != 0) ReleaseLocks(rec->nLock);
  rec->nLock = 0;
}
}  // namespace

int CloseMailbox(HWND hWnd, connect_info* rec) {
  if (rec->nMsgs == 0) {
    if (rec->nLock == 0) return 0;
    // An empty copy holds nothing; a copy with unlisted text is written
    // back below like any other.
    if (FileSize(rec->szPopBox) <= 0) {
      FileDelete(rec->szPopBox);
      ReleaseCopyLock(rec);
      rec->lMailKept = 0;
      DoWindowPrintf(hWnd, "[I] closed mailbox %s", rec->szMailBox.c_str());
      return 0;
    }
  }
  const int mailLock = SetLocks(hWnd, rec->szMailBox);
  if (mailLock == 0) {
    DoWindowPrintf(hWnd, "[E] failed to lock %s", rec->szMailBox.c_str());
    DoWindowPrintf(hWnd, "[E] failed to close mailbox %s", rec->szMailBox.c_str());
    return 0;
  }
  bool anyDeleted = false;
  bool allDeleted = true;
  for (int i = 0; i < rec->nMsgs; i++) {
    anyDeleted = anyDeleted || rec->msgflags[i];
    allDeleted = allDeleted && rec->msgflags[i];
  }
  const long before = FileSize(rec->szMailBox);
  // Every byte of the copy belongs to a deleted message: the mailbox, when
  // it exists, gets nothing, so it is neither opened nor synced.
  const bool nothingKept = allDeleted && before >= 0 && rec->msgtable[0] == 0 &&
                           rec->msgtable[rec->nMsgs] >= FileSize(rec->szPopBox);
  bool done = !anyDeleted && before <= 0 && FileRename(rec->szPopBox, rec->szMailBox) == 0;
  if (done) {
    SyncDirOf(rec->szMailBox);
  } else if (nothingKept) {
    RemoveCopy(hWnd, rec);
  } else {
    // Killed while appending, the next taker of the mailbox's lock cuts it
    // back to the mail that arrived during the session, and the copy is
    // served again whole; killed once the mailbox holds everything, it
    // removes the copy. Either way each message is there exactly once.
    SetLockUndo(mailLock, {{LockUndo::Cut, before < 0 ? 0 : before, rec->szMailBox.c_str()}});
    if (!AppendKept(hWnd, rec, before < 0 ? 0 : before)) {
      SetLockUndo(mailLock, {});
      ReleaseLocks(mailLock);
      DoWindowPrintf(hWnd, "[E] failed to close mailbox %s", rec->szMailBox.c_str());
      return 0;
    }
    // The mailbox now holds every kept message on disk.
    SetLockUndo(mailLock, {{LockUndo::Remove, 0, rec->szPopBox.c_str()}});
    RemoveCopy(hWnd, rec);
  }
  ReleaseCopyLock(rec);
  ReleaseLocks(mailLock);
  rec->nMsgs = 0;
  rec->nUidKnown = 0;
  rec->lSize = 0;
  rec->lMailKept = 0;
  rec->msgtable.assign(1, 0);
  rec->msgflags.clear();
  rec->uiddigest.clear();
  DoWindowPrintf(hWnd, "[I] updated mailbox %s", rec->szMailBox.c_str());
  return 1;
}

// ---- messages ---------------------------------------------------------------

int IsValidMsg(const connect_info* rec, int index) {
  return index >= 0 && index < rec->nMsgs ? 1 : 0;
}

int IsMsgNotDeleted(const connect_info* rec, int index) {
  return IsValidMsg(rec, index) && !rec->msgflags[index] ? 1 : 0;
}

unsigned long GetMsgSize(const connect_info* rec, int index) {
  if (!IsValidMsg(rec, index)) return 0;
  return static_cast<unsigned long>(rec->msgtable[index + 1] - rec->msgtable[index]);
}

int DeleteMsg(connect_info* rec, int index) {
  if (!IsMsgNotDeleted(rec, index)) return 0;
  rec->msgflags[index] = 1;
  return 1;
}

namespace {
// Reads a DOS text file opened without translation in large blocks and
// hands out its lines as a text-mode fgets would: CR LF comes back as LF,
// a piece holds at most `max` - 1 characters. Unlike fgets it tells the
// length, so a NUL byte in a line is kept like any other.
class PieceReader {
 public:
  explicit PieceReader(DFILE* f) : f_(f) {}
  // The next piece into `out` (room for `max` bytes), its length as the
  // result; 0 at the end.
  std::size_t Next(char* out, std::size_t max) {
    if (len_ - pos_ < max) Fill();
    const char* p = buf_.data() + pos_;
    const std::size_t avail = len_ - pos_;
    if (avail == 0) return 0;
    // A line end among the first `max` bytes ends the piece when what it
    // gives fits: CR LF is one character.
    if (const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::min(avail, max)))) {
      const std::size_t j = static_cast<std::size_t>(lf - p);
      const bool crlf = j > 0 && p[j - 1] == '\r';
      const std::size_t n = crlf ? j : j + 1;
      if (n <= max - 1) {
        std::memcpy(out, p, n - 1);
        out[n - 1] = '\n';
        out[n] = '\0';
        pos_ += j + 1;
        return n;
      }
    }
    const std::size_t n = std::min(avail, max - 1);
    std::memcpy(out, p, n);
    out[n] = '\0';
    pos_ += n;
    return n;
  }

 private:
  static constexpr std::size_t kSize = 65536;
  // Keeps what is left and reads more behind it.
  void Fill() {
    if (eof_) return;
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    const std::size_t n = dfread(buf_.data() + len_, 1, kSize - len_, f_);
    if (n == 0) eof_ = true;
    len_ += n;
  }
  DFILE* f_;
  std::vector<char> buf_ = std::vector<char>(kSize);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// One message of the working copy as it goes on the wire, made a block at
// a time as the slot's output queue asks for it. The stored bytes are sent
// exactly: the separator line is left out, every line ends in CR LF, and a
// line that begins with "." gets one more "." (a lone "." too). Lines are
// read in pieces of at most 127 characters that join into one line on the
// wire; a message boundary is only a "From " at the start of a line.
// The reply line `first` goes out in front of the message in the same
// block: sent on its own, a short reply line would hold the message back
// until the client acknowledged it.
class MessageSource : public server::OutputSource {
 public:
  MessageSource(DFILE* f, long nLines, const char* first) : f_(f), in_(f), bodyLeft_(nLines), reply_(first) {}
  ~MessageSource() override { dfclose(f_); }
  MessageSource(const MessageSource&) = delete;
  MessageSource& operator=(const MessageSource&) = delete;

  bool Fill(std::string& out) override {
    out += reply_;
    reply_.clear();
    const std::size_t target = out.size() + 65536;
    char piece[128];
    std::size_t len;
    while (out.size() < target) {
      if (done_ || (len = in_.Next(piece, sizeof piece)) == 0) {
        // A last line without its line end still ends before the ".".
        if (midLine_ && !skipping_) out += "\r\n";
        midLine_ = false;
        out += ".\r\n";
        return false;
      }
      const bool lineStart = !midLine_;
      const bool ends = piece[len - 1] == '\n';
      if (ends) len--;
      midLine_ = !ends;
      if (lineStart) {
        if (IsMessageSeparator(piece)) {
          if (!first_) {
            done_ = true;  // the next message begins
            midLine_ = false;
            continue;
          }
          skipping_ = true;  // the separator line is never sent
        } else {
          skipping_ = false;
          if (!header_) {
            if (bodyLeft_ == 0) {
              done_ = true;
              midLine_ = false;
              continue;
            }
            if (bodyLeft_ > 0) bodyLeft_--;
          }
          if (len == 0 && ends) header_ = false;  // the empty line itself is sent
          if (len > 0 && piece[0] == '.') out += '.';
        }
        first_ = false;
      }
      if (skipping_) continue;
      out.append(piece, len);
      if (ends) out += "\r\n";
    }
    return true;
  }

 private:
  DFILE* f_;
  PieceReader in_;
  long bodyLeft_;
  bool header_ = true;
  bool first_ = true;
  bool skipping_ = false;  // within the separator line
  bool midLine_ = false;   // the last piece had no line end
  bool done_ = false;
  std::string reply_;
};
}  // namespace

int SendMsg(HWND hWnd, connect_info* rec, int index, int nLines, const char* szFirst) {
  DFILE* f = dfopen(rec->szPopBox, "rb");
  if (f != nullptr && dfseek(f, rec->msgtable[index], SEEK_SET) != 0) {
    dfclose(f);
    f = nullptr;
  }
  if (f == nullptr) {
    DoWindowPrintf(hWnd, "[E] failed to open %s for read", rec->szPopBox.c_str());
    return 0;
  }
  if (rec->nLastMsg < index + 1) rec->nLastMsg = static_cast<short>(index + 1);
  auto src = std::make_unique<MessageSource>(f, nLines, szFirst);
  if (rec->s == INVALID_SOCKET) return 1;  // the connection ended meanwhile
  const int k = server::FindConnect(rec->s);
  if (k >= 0) {
    // The slot's output queue sends it as the client takes it.
    server::QueueSource(k, std::move(src));
    return 1;
  }
  // A socket outside the slot table: sent block by block at once; after a
  // failed send nothing more is sent.
  std::string block;
  bool more = true;
  while (more) {
    more = src->Fill(block);
    if (server::ServerSendStr(rec->s, block.data(), static_cast<int>(block.size())) <= 0) break;
    block.clear();
  }
  return 1;
}

// ---- unique ids -----------------------------------------------------------

namespace {
// Digests the listed messages that have none yet. False when the copy
// cannot be read; the digests made so far are kept.
bool DigestMessages(HWND hWnd, connect_info* rec) {
  if (rec->nUidKnown >= rec->nMsgs) return true;
  DFILE* f = dfopen(rec->szPopBox, "rb");
  if (f == nullptr) {
    DoWindowPrintf(hWnd, "[E] failed to open %s for read", rec->szPopBox.c_str());
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<char> buf(65536);
  bool ok = ctx != nullptr;
  rec->uiddigest.resize(rec->nMsgs);
  while (ok && rec->nUidKnown < rec->nMsgs) {
    const int i = rec->nUidKnown;
    long left = rec->msgtable[i + 1] - rec->msgtable[i];
    ok = dfseek(f, rec->msgtable[i], SEEK_SET) == 0 && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    while (ok && left > 0) {
      const std::size_t want = static_cast<unsigned long>(left) < buf.size() ? left : buf.size();
      const std::size_t got = dfread(buf.data(), 1, want, f);
      ok = got == want && EVP_DigestUpdate(ctx, buf.data(), got) == 1;
      left -= static_cast<long>(got);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, md, &mdlen) == 1 && mdlen >= UID_DIGEST_BYTES;
    if (ok) {
      std::memcpy(rec->uiddigest[i].data(), md, UID_DIGEST_BYTES);
      rec->nUidKnown = static_cast<short>(i + 1);
    }
  }
  EVP_MD_CTX_free(ctx);
  dfclose(f);
  if (!ok) DoWindowPrintf(hWnd, "[E] failed to read %s", rec->szPopBox.c_str());
  return ok;
}
}  // namespace

int GetMsgUid(HWND hWnd, connect_info* rec, int index, char* buf, int n) {
  if (n > 0) buf[0] = '\0';
  if (!IsValidMsg(rec, index) || !DigestMessages(hWnd, rec)) return 0;
  unsigned same = 0;
  for (int i = 0; i < index; i++)
    if (rec->uiddigest[i] == rec->uiddigest[index]) same++;
  char hex[2 * UID_DIGEST_BYTES + 1];
  for (int b = 0; b < UID_DIGEST_BYTES; b++) std::snprintf(hex + 2 * b, 3, "%02x", rec->uiddigest[index][b]);
  std::snprintf(buf, static_cast<std::size_t>(n), "%s.%u", hex, same);
  return 1;
}

}  // namespace pop3
