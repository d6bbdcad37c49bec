// The relay permission of a client address against `_SMTP` `RELAYNETS`.
#include "listener/relaynets.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "common/startup.h"
#include "platform/text.h"

namespace listener {

namespace {

// One entry "a.b.c.d" or "a.b.c.d/len" into a network and mask (host order).
bool ParseNetwork(const char* item, std::uint32_t* net, std::uint32_t* mask) {
  Text<32> addr;
  const char* slash = std::strchr(item, '/');
  addr.assign(item, slash ? (std::size_t)(slash - item) : std::strlen(item));
  in_addr a{};
  if (inet_pton(AF_INET, addr, &a) != 1) return false;
  // Without a slash the entry is a single host: a length of 32 makes the mask all ones, so just
  // that address matches.
  unsigned len = 32;
  if (slash) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(slash + 1, &end, 10);
    // An empty length, trailing text or a value over 32 drops the entry; a larger one would also
    // make the shift count below wrap.
    if (end == slash + 1 || *end != '\0' || v > 32) return false;
    len = (unsigned)v;
  }
  *mask = len == 0 ? 0u : ~0u << (32 - len);
  *net = ntohl(a.s_addr) & *mask;
  return true;
}

}  // namespace

bool AddressInNetList(in_addr peer, const char* list) {
  const std::uint32_t host = ntohl(peer.s_addr);
  const char* p = list ? list : "";
  while (*p) {
    const std::size_t skip = std::strspn(p, " \t,");
    p += skip;
    const std::size_t n = std::strcspn(p, " \t,");
    // Separators at the end of the list leave an empty item, which ends the scan.
    if (n == 0) break;
    Text<64> item;
    item.assign(p, n);
    p += n;
    std::uint32_t net = 0, mask = 0;
    if (ParseNetwork(item, &net, &mask) && (host & mask) == net) return true;
  }
  return false;
}

// AcceptRemote answers 550 when this is false.
bool ClientMayRelay(in_addr peer) {
  Text<256> list;
  IniGetText("_SMTP", "RELAYNETS", kDefaultRelayNets, list);
  return AddressInNetList(peer, list);
}

}  // namespace listener
