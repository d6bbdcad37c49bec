// Which clients may hand the listener mail for other hosts: `_SMTP`
// `RELAYNETS`, a list of IPv4 networks "a.b.c.d/len" or single addresses
// separated by blanks or commas, read at each use; default 127.0.0.0/8.
#pragma once

#include <netinet/in.h>

namespace listener {

constexpr const char* kDefaultRelayNets = "127.0.0.0/8";

// True when `peer` lies in one of the networks of `list`. Entries that are
// not an address or a network are passed over.
bool AddressInNetList(in_addr peer, const char* list);
// The check against the configured list.
bool ClientMayRelay(in_addr peer);

}  // namespace listener
