// The agent's memo of name-service answers (see address_memo.h).
#include "agent/address_memo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "platform/winsock.h"

namespace agent {

namespace {

// Names asked for in one agent are few (a recipient's mail hosts, this
// host); a run of many domains starts the memo afresh past this many.
constexpr std::size_t kMaxKept = 256;

// Host names compare without regard to case, so "Mail.Example.ORG" and "mail.example.org" share
// one entry. The cast matters because tolower is undefined for negative char values. A null name
// becomes "".
std::string Key(const char* name) {
  std::string key = name ? name : "";
  for (char& c : key) c = (char)std::tolower((unsigned char)c);
  return key;
}

// Times come from the system clock because they are handed over as text and compared with the
// receiver's own WallMs; both count from the same epoch.
long long WallMs() {
  return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The memo is built on first use and lives as long as the program. A failed lookup or an empty
// list returns 0 and so is never kept.
AnswerMemo<std::vector<sockaddr_storage>>& Addresses() {
  static AnswerMemo<std::vector<sockaddr_storage>> memo(
      [](const char* name, std::vector<sockaddr_storage>* addrs) -> long long {
        return winsock::LookupAddresses(name, addrs) && !addrs->empty() ? kAnswerMemoMs : 0;
      },
      WallMs);
  return memo;
}

// Here some negative answers are kept too; MxKeepMs decides from the result, which therefore has
// to be set first.
AnswerMemo<MxAnswer>& MailHosts() {
  static AnswerMemo<MxAnswer> memo(
      [](const char* domain, MxAnswer* a) -> long long {
        a->result = LookupMx(domain, &a->hosts);
        return MxKeepMs(*a);
      },
      WallMs);
  return memo;
}

// An address of any other family gives an empty text.
std::string AddressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

bool ParseAddress(const std::string& text, sockaddr_storage* a) {
  *a = sockaddr_storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(*a);
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(*a);
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return true;
  }
  return false;
}

// Empty parts are dropped, so "a,,b" gives two parts and later ones move up.
std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, at))
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

template <typename Answer>
bool AnswerMemo<Answer>::Find(const char* name, Answer* answer) {
  const std::string key = Key(name);
  // Read before the lookup, so the time a slow lookup takes counts against the answer's life. Kept
  // at 1000 for 5000 ms, an answer serves until 5999 and is looked up again at 6000.
  const long long now = clock_();
  const auto it = kept_.find(key);
  if (it != kept_.end() && now < it->second.until) {
    *answer = it->second.answer;
    return true;
  }
  if (it != kept_.end()) kept_.erase(it);
  const long long keep = lookup_(name, answer);
  // False means "not kept", not "not filled": whatever the lookup wrote to *answer stays there for
  // the caller.
  if (keep <= 0) return false;
  Put(key, *answer, now + keep);
  return true;
}

// A full memo is emptied as a whole, even when the name is already in it. The name goes through
// Key again because TakeHandedAnswers passes it as it was received.
template <typename Answer>
void AnswerMemo<Answer>::Put(const std::string& name, const Answer& answer, long long until) {
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_[Key(name.c_str())] = Kept{until, answer};
}

// Find and Put are defined in this file, so each answer type used elsewhere needs an explicit
// instantiation here to link.
template class AnswerMemo<std::vector<sockaddr_storage>>;

long long MxKeepMs(const MxAnswer& a) {
  switch (a.result) {
    case MxResult::Found: {
      long long keep = kAnswerMemoMs;
      // The shortest TTL limits the whole answer: hosts with 300 and 60 seconds give 60000 ms,
      // unless kAnswerMemoMs is less. A TTL of 0 keeps nothing.
      for (const MxHost& h : a.hosts) keep = std::min(keep, (long long)h.ttl * 1000);
      return keep;
    }
    case MxResult::NoRecords:
    case MxResult::NullMx:
    case MxResult::NoDomain:
      return kAnswerMemoMs;
    // Temporary failures give 0, so the next call asks again.
    case MxResult::TryAgain:
    case MxResult::NoServer:
      break;
  }
  return 0;
}
template class AnswerMemo<MxAnswer>;

bool HostAddresses(const char* name, std::vector<sockaddr_storage>* addrs) {
  return Addresses().Find(name, addrs);
}

MxResult DomainMailHosts(const char* domain, std::vector<MxHost>* hosts) {
  MxAnswer a;
  // The return value is not needed: an answer that is not kept still arrives in a, with its
  // result.
  MailHosts().Find(domain, &a);
  *hosts = a.hosts;
  return a.result;
}

// The text: records separated by blanks, each "A,until,name,address..."
// or "M,until,domain,result,preference/ttl/host...".
std::string HandOverAnswers() {
  std::string out;
  Addresses().EachKept(
      [&](const std::string& name, const std::vector<sockaddr_storage>& addrs, long long until) {
        out += (out.empty() ? "A," : " A,") + std::to_string(until) + "," + name;
        for (const sockaddr_storage& a : addrs) out += "," + AddressText(a);
      });
  MailHosts().EachKept([&](const std::string& domain, const MxAnswer& a, long long until) {
    // The result travels as its enum number, so sender and receiver must number MxResult alike.
    out += (out.empty() ? "M," : " M,") + std::to_string(until) + "," + domain + "," +
           std::to_string((int)a.result);
    for (const MxHost& h : a.hosts)
      out += "," + std::to_string(h.preference) + "/" + std::to_string(h.ttl) + "/" + h.name;
  });
  return out;
}

void TakeHandedAnswers(const std::string& text) {
  const long long now = WallMs();
  for (const std::string& record : Split(text, ' ')) {
    const std::vector<std::string> f = Split(record, ',');
    if (f.size() < 3 || f[0].size() != 1) continue;
    char* end = nullptr;
    // The end pointer must reach the end of the field; "12x" drops the record.
    const long long until = std::strtoll(f[1].c_str(), &end, 10);
    // An answer that no longer counts, or one that would count longer than
    // any this program keeps, is not taken.
    if (*end || until <= now || until > now + kAnswerMemoMs) continue;
    if (f[0] == "A") {
      std::vector<sockaddr_storage> addrs;
      for (std::size_t i = 3; i < f.size(); ++i) {
        sockaddr_storage a;
        if (ParseAddress(f[i], &a)) addrs.push_back(a);
      }
      // One address that does not parse drops the whole record: with two address fields and one
      // good address, 1 does not equal 5 - 3.
      if (!addrs.empty() && addrs.size() == f.size() - 3) Addresses().Put(f[2], addrs, until);
    } else if (f[0] == "M" && f.size() >= 4) {
      MxAnswer a;
      const int result = std::atoi(f[3].c_str());
      if (result < (int)MxResult::Found || result > (int)MxResult::NoDomain) continue;
      a.result = (MxResult)result;
      bool whole = true;
      for (std::size_t i = 4; i < f.size(); ++i) {
        MxHost h;
        unsigned pref = 0, ttl = 0;
        int used = -1;
        // %n is not counted in the return value, so used stays -1 when the second slash is
        // missing. For "10/300/mx.example.org" it is 7, where the name starts; an empty name is
        // refused.
        if (std::sscanf(f[i].c_str(), "%u/%u/%n", &pref, &ttl, &used) != 2 || used < 0 ||
            f[i][(std::size_t)used] == '\0') {
          whole = false;
          break;
        }
        h.preference = pref;
        h.ttl = ttl;
        h.name = f[i].substr((std::size_t)used);
        a.hosts.push_back(h);
      }
      // Hosts must be there exactly when the result is Found; a record that contradicts itself is
      // dropped.
      if (whole && (a.result == MxResult::Found) == !a.hosts.empty()) MailHosts().Put(f[2], a, until);
    }
  }
}

}  // namespace agent
