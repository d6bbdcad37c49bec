// Delivery status notifications (RFC 3464): the report that tells a sender
// which recipients of a message could not be delivered, and why (or, as a
// warning, which ones are still being tried), written
// as a spool entry of its own with the null sender, so that it is
// delivered like any other mail and never answered by another report.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "agent/delivery_status.h"

namespace agent {

struct BouncedRecipient {
  std::string address;  // the recipient as the envelope named it
  DeliveryFailure failure;
  bool expired = false;  // given up after the queue lifetime
};

// The address of an envelope path: between its angle brackets, without
// what follows the ">"; "<>" gives the empty address.
std::string PathAddress(const char* path);
// What went wrong, as the sender's report and the queue listing show it:
// "host H said: REPLY (in reply to CMD command)", or the diagnostic alone.
std::string FailureText(const DeliveryFailure& f);
// True for the postmaster's own address ("postmaster", any domain).
bool IsPostmaster(const char* path);

// Queues the report on the `failed` recipients of the message in `body`
// (envelope sender `sender`, arrived at `arrival`). It goes to the sender;
// a message with the null sender was a report itself, so its failure goes
// to postmaster instead (a double bounce), unless postmaster is one of the
// failed recipients: then it is only logged. True when the report is
// queued (its header path in `hdr`) or none is due (`hdr` empty); false
// when it could not be written.
bool QueueBounce(const char* body, const char* sender, const std::vector<BouncedRecipient>& failed,
                 std::time_t arrival, std::string* hdr);

// Queues the warning that the `delayed` recipients of the message in
// `body` are still being tried (until `retryUntil`, 0: no end). A message with the
// null sender gets none. True when it is queued (`hdr`) or none is due.
bool QueueDelayWarning(const char* body, const char* sender, const std::vector<BouncedRecipient>& delayed,
                       std::time_t arrival, std::time_t retryUntil, std::string* hdr);

}  // namespace agent
