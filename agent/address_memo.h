// Host addresses looked up once for a short while. Routing a recipient asks
// for its mail host's addresses and for this host's own (the check for
// mail that is this host's after all), and the SMTP client asks for the
// mail host's again a moment later to connect: the first answer stands for
// kAddressMemoMs, well below the lifetime any name server gives an answer.
// A lookup that failed is not kept, so a lookup tried again asks again.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace agent {

constexpr long long kAddressMemoMs = 5000;

class AddressMemo {
 public:
  using Lookup = std::function<bool(const char* name, std::vector<sockaddr_storage>* addrs)>;
  using Clock = std::function<long long()>;  // milliseconds, never going back
  AddressMemo(Lookup lookup, Clock clock, long long keepMs);
  // The addresses of `name` (compared without regard to case); false when
  // it has none.
  bool Find(const char* name, std::vector<sockaddr_storage>* addrs);

 private:
  struct Kept {
    long long at;
    std::vector<sockaddr_storage> addrs;
  };
  Lookup lookup_;
  Clock clock_;
  long long keepMs_;
  std::map<std::string, Kept> kept_;
};

// The addresses of `name` (IPv6 and IPv4, as the name service orders them),
// through the program's memo.
bool HostAddresses(const char* name, std::vector<sockaddr_storage>* addrs);

}  // namespace agent
