// Local delivery into a user's mailbox file, and the address history
// "aliases.txt" of every address the agent delivered to.
#pragma once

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
// Syncs every mailbox of the batch and gives back their locks; the batch
// stays open for more. True when every pending message is on disk; false
// when a sync failed (the mailbox is cut back to its size before the
// batch: the batch's messages count as not delivered).
bool CommitLocalBatch();
// Commits and closes the batch; later deliveries sync one by one again.
bool EndLocalBatch();
// Appends `addr` to "aliases.txt" in the current directory unless a line
// already equals it (without regard to case). Always 1.
int AddId(const char* addr);
// The user id whose mailbox receives mail for `name`: a user of the user
// file (as the file spells it), or the user that an alias of `name` names.
// False for anything else, so no other text ever becomes a file name.
bool ResolveLocalUser(const char* name, Text<22>* user);

}  // namespace agent
