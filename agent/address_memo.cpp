// The agent's memo of host addresses (see address_memo.h).
#include "agent/address_memo.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "platform/winsock.h"

namespace agent {

namespace {
// Names asked for in one agent are few (a recipient's mail hosts, this
// host); a run of many domains starts the memo afresh past this many.
constexpr std::size_t kMaxKept = 256;
}  // namespace

AddressMemo::AddressMemo(Lookup lookup, Clock clock, long long keepMs)
    : lookup_(std::move(lookup)), clock_(std::move(clock)), keepMs_(keepMs) {}

bool AddressMemo::Find(const char* name, std::vector<sockaddr_storage>* addrs) {
  std::string key = name ? name : "";
  for (char& c : key) c = (char)std::tolower((unsigned char)c);
  const long long now = clock_();
  const auto it = kept_.find(key);
  if (it != kept_.end() && now - it->second.at < keepMs_) {
    *addrs = it->second.addrs;
    return true;
  }
  if (it != kept_.end()) kept_.erase(it);
  if (!lookup_(name, addrs) || addrs->empty()) return false;
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_[key] = Kept{now, *addrs};
  return true;
}

bool HostAddresses(const char* name, std::vector<sockaddr_storage>* addrs) {
  static AddressMemo memo(
      [](const char* n, std::vector<sockaddr_storage>* a) { return winsock::LookupAddresses(n, a); },
      [] {
        return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      kAddressMemoMs);
  return memo.Find(name, addrs);
}

}  // namespace agent
