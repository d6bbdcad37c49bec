// LocalDeliver appends a spooled body to a local user's mailbox under the
// mailbox's lock. The mailbox path is built only from a user id found in
// the user file (directly or through one alias), never from the recipient
// text itself.
#include "agent/local_delivery.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "agent/delivery_status.h"
#include "common/locks.h"
#include "common/startup.h"
#include "common/users.h"
#include "formats/mailbox.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace agent {

namespace {

constexpr int kMaxUserId = 8;

// A user id that can name a file in the mail directory.
bool IsSafeUserId(const std::string& id) {
  if (id.empty() || id.size() > (std::size_t)kMaxUserId || id[0] == '.') return false;
  for (const char c : id) {
    if (c == '\\' || c == '/' || c == ':' || c == '\0' || (unsigned char)c < ' ') return false;
  }
  return true;
}

bool FindUser(const char* name, Text<22>* user) {
  for (const std::string& id : ListUserIds()) {
    if (strcasecmp(id.c_str(), name) == 0 && IsSafeUserId(id)) {
      *user = id.c_str();
      return true;
    }
  }
  return false;
}

}  // namespace

bool ResolveLocalUser(const char* name, Text<22>* user) {
  if (!name || !*name || std::strchr(name, '@')) return false;
  if (FindUser(name, user)) return true;
  // An alias counts only when it ends at a user; a loop is found, not
  // followed.
  const AliasResolution r = ResolveAlias(name);
  return r.end == AliasEnd::User && FindUser(r.target.c_str(), user);
}

int AddId(const char* addr) {
  Text<99> want = addr;
  if (want.empty()) return 1;
  bool found = false;
  if (DFILE* f = dfopen("aliases.txt", "r")) {
    char line[100];
    while (!found && dfgets(line, 99, f)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      found = strcasecmp(line, want) == 0;
    }
    dfclose(f);
  }
  if (!found) {
    if (DFILE* f = dfopen("aliases.txt", "a")) {
      dfprintf(f, "%s\n", addr);
      dfclose(f);
    }
  }
  return 1;
}

namespace {
// Puts the mailbox `path` back to its size `before` (-1: it did not exist).
void CutBack(const char* path, long before) {
  if (before < 0)
    FileDelete(path);
  else
    FileTruncate(path, before);
}

// One mailbox appended to in the open batch.
struct BatchMailbox {
  std::string path;
  int lock;
  long before;  // its size when the batch took its lock (-1: absent)
};
struct LocalBatch {
  bool open = false;
  int pending = 0;
  std::vector<BatchMailbox> mailboxes;
};
LocalBatch batch;

// The batch's lock on `path`, taken (with its undo record) on first use.
const BatchMailbox* BatchLock(const char* path) {
  for (const BatchMailbox& m : batch.mailboxes)
    if (m.path == path) return &m;
  const int lock = SetLocks(hWndMain, path);
  if (!lock) return nullptr;
  const long before = FileSize(path);
  SetLockUndo(lock, {{LockUndo::Cut, before < 0 ? 0 : before, path}});
  batch.mailboxes.push_back({path, lock, before});
  return &batch.mailboxes.back();
}
}  // namespace

void BeginLocalBatch() {
  batch.open = true;
}

int LocalBatchPending() {
  return batch.pending;
}

namespace {
// Puts every mailbox of the batch back to its size before the batch, gives
// their locks back and empties the batch.
void CutBackLocalBatch() {
  for (const BatchMailbox& m : batch.mailboxes) {
    CutBack(m.path.c_str(), m.before);
    ReleaseLocks(m.lock);
  }
  batch.mailboxes.clear();
  batch.pending = 0;
}
}  // namespace

bool CommitLocalBatch(const BatchRecorder& record, std::string* placedMark) {
  if (placedMark) placedMark->clear();
  bool ok = true;
  for (const BatchMailbox& m : batch.mailboxes) {
    DFILE* f = dfopen(m.path.c_str(), "rb");
    const bool synced = f != nullptr && dfsync(f) == 0;
    if (f) dfclose(f);
    if (!synced) {
      DoWindowPrintf(hWndMain, "failed to sync %s", m.path.c_str());
      ok = false;
    }
  }
  // Until the mark is placed each lock says to cut its mailbox back, and the
  // records the caller writes say nothing; once it is placed the mail stays
  // and the records hold. A kill at any moment leaves the one or the other.
  std::string mark;
  if (ok && record && !batch.mailboxes.empty()) {
    mark = NewCommitMark();
    std::vector<std::string> referrers;
    for (const BatchMailbox& m : batch.mailboxes) {
      ok = ok && SetLockUndo(m.lock, {{LockUndo::Cut, m.before < 0 ? 0 : m.before, m.path}}, mark) == 1;
      referrers.push_back(LockFileName(m.lock));
    }
    ok = ok && record(mark, &referrers) && PlaceCommitMark(mark, referrers);
  }
  if (!ok) {
    // Nothing of the batch stays, so that nothing is delivered twice.
    CutBackLocalBatch();
    return false;
  }
  for (const BatchMailbox& m : batch.mailboxes) ReleaseLocks(m.lock);
  batch.mailboxes.clear();
  batch.pending = 0;
  if (placedMark) *placedMark = mark;
  return true;
}

bool EndLocalBatch() {
  const bool ok = CommitLocalBatch(nullptr, nullptr);
  batch.open = false;
  return ok;
}

namespace {
LocalDeliveryRecord* deliveryRecord = nullptr;  // the innermost one alive
}  // namespace

LocalDeliveryRecord::LocalDeliveryRecord(BatchRecorder record)
    : record_(std::move(record)), outer_(deliveryRecord) {
  deliveryRecord = this;
}

LocalDeliveryRecord::~LocalDeliveryRecord() {
  deliveryRecord = outer_;
}

int LocalDeliver(const char* body, const char* sender, const char* user) {
  DoWindowPrintf(hWndMain, "Local delivery to %s from %s", user, sender);
  AddId(user);
  int ok = 0;
  Text<22> id;
  if (ResolveLocalUser(user, &id)) {
    char path[512];
    MailboxPathOf(id, path, (int)sizeof path);
    // In a batch the lock is the batch's; otherwise it is taken for this
    // message alone and, should this program end while appending, tells
    // the next taker to cut the mailbox back to where the message began.
    int lock = 0;
    if (batch.open ? BatchLock(path) == nullptr : (lock = SetLocks(hWndMain, path)) == 0) {
      DoWindowPrintf(hWndMain, "lock failed %s", path);
      return 0;
    }
    // Settled as a batch of one when the caller records the delivery: the
    // cut record holds until the mark is placed.
    LocalDeliveryRecord* const record =
        lock && deliveryRecord && deliveryRecord->record_ ? deliveryRecord : nullptr;
    const std::string mark = record ? NewCommitMark() : std::string();
    const long before = lock ? FileSize(path) : -1;
    if (lock && SetLockUndo(lock, {{LockUndo::Cut, before < 0 ? 0 : before, path}}, mark) != 1 && record) {
      // Without its cut record a kill after the append would leave the
      // message standing and unrecorded.
      DoWindowPrintf(hWndMain, "lock failed %s", path);
      ReleaseLocks(lock);
      return 0;
    }
    char separator[200];
    FormatSeparatorLine(sender, std::time(nullptr), separator, (int)sizeof separator);
    bool bodyError = false;
    ok = AppendToMailbox(path, separator, body, &bodyError, lock != 0);
    // The file layer opens no mailbox through a symbolic link.
    if (!ok && IsSymbolicLink(path))
      DoWindowPrintf(hWndMain, "[E] mailbox %s is a symbolic link: refused", path);
    if (ok && record) {
      std::vector<std::string> referrers{LockFileName(lock)};
      // The mark's directory is not synced: for one message that sync would
      // cost about as much as the mailbox's, and the mark's link is ordered
      // before the removals that follow it by the file system's journal.
      if (record->record_(mark, &referrers) && PlaceCommitMark(mark, referrers, false)) {
        record->mark_ = mark;
      } else {
        // Nothing of it stays, so that nothing is delivered twice.
        DoWindowPrintf(hWndMain, "failed to record the delivery to %s", path);
        CutBack(path, before);
        ok = 0;
      }
    }
    if (lock) {
      ReleaseLocks(lock);
    } else if (ok) {
      ++batch.pending;
    }
  } else if (!ListUserIds().empty()) {
    // The user file was read and names no such user: that holds at the
    // next run too, so the recipient is given up and the sender told now.
    // Without a readable user file nothing is known yet; it stays queued.
    char diag[120];
    std::snprintf(diag, sizeof diag, "unknown user %s", user);
    NoteFailure(true, "5.1.1", "", diag);
  }
  DoWindowPrintf(hWndMain, "Local %s to %s from %s", ok ? "successful" : "failed", user, sender);
  return ok;
}

}  // namespace agent
