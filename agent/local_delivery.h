// Local delivery into a user's mailbox file, and the address history
// "aliases.txt" of every address the agent delivered to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace agent {

// 1 when the message is appended, synced and the mailbox lock released.
// While a batch is open the message is appended but not yet synced, and
// the mailbox's lock stays held for the batch's next messages: the
// caller counts it delivered only once CommitLocalBatch succeeded.
// A name that is no user and no alias of one (with the user file read)
// is noted as a permanent failure (see delivery_status.h); every other
// failure leaves the failure as it was.
int LocalDeliver(const char* body, const char* sender, const char* user);

// A batch of local deliveries that share one sync per mailbox (a queue
// run of many entries for the same users). Between BeginLocalBatch and
// CommitLocalBatch each mailbox's lock is held and records how to cut the
// mailbox back to its size before the batch, so a run killed meanwhile
// leaves none of the batch's messages behind.
void BeginLocalBatch();
// Messages appended in the open batch and not yet synced.
int LocalBatchPending();
// Records, for a batch about to be settled, every delivery of the batch as
// standing only while the commit mark `mark` exists, and adds the files it
// wrote that to `referrers`. False when a record could not be written.
using BatchRecorder = std::function<bool(const std::string& mark, std::vector<std::string>* referrers)>;
// Settles the batch: syncs every mailbox; then, while the mailboxes are
// still locked and their locks say to cut them back unless a new commit
// mark exists, `record` (when given) records the deliveries depending on
// that mark; the mark is placed and the locks given back. The batch stays
// open for more. True when every pending message stands; `placedMark` then
// names the mark ("" when none was needed), which the caller drops (see
// common/locks.h) once its records are gone or made for good. False when
// anything failed: every mailbox of the batch is cut back to its size
// before the batch, and none of its messages counts as delivered.
bool CommitLocalBatch(const BatchRecorder& record, std::string* placedMark);
// Commits and closes the batch; later deliveries sync one by one again.
bool EndLocalBatch();

// While one of these lives, a delivery outside a batch is settled as a batch
// of one: the mailbox's lock says to cut the message back unless a new commit
// mark exists; once the message is synced, `record` records it as depending
// on that mark (adding the files it wrote to `referrers`), the mark is placed
// and only then is the lock given back. So a program killed at any moment
// leaves the message either cut back by the next taker of the mailbox with
// nothing recorded, or standing and recorded. When the record or the mark
// cannot be made the message is cut back and the delivery fails.
class LocalDeliveryRecord {
 public:
  explicit LocalDeliveryRecord(BatchRecorder record);
  ~LocalDeliveryRecord();
  LocalDeliveryRecord(const LocalDeliveryRecord&) = delete;
  LocalDeliveryRecord& operator=(const LocalDeliveryRecord&) = delete;
  // The mark placed for the delivery ("" when none was): the caller drops it
  // (see common/locks.h) once its record is gone or made for good.
  const std::string& mark() const { return mark_; }

 private:
  friend int LocalDeliver(const char*, const char*, const char*);
  BatchRecorder record_;
  std::string mark_;
  LocalDeliveryRecord* outer_;
};
// Appends `addr` to "aliases.txt" in the current directory unless a line
// already equals it (without regard to case). Always 1.
int AddId(const char* addr);
// The user id whose mailbox receives mail for `name`: a user of the user
// file (as the file spells it), or the user that an alias of `name` names.
// False for anything else, so no other text ever becomes a file name.
bool ResolveLocalUser(const char* name, Text<22>* user);

}  // namespace agent
