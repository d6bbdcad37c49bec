// The recipient check VerifyUser and the sender check of authenticated
// sessions: which addresses this host takes mail for (users, aliases,
// address literals and names of this host), which it relays, and which
// senders belong to a user.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/startup.h"
#include "common/users.h"
#include "listener/relaynets.h"
#include "listener/smtp_session.h"
#include "logwindow/logwindow.h"

namespace listener {

bool (*pfnLookupHost)(const char* name, std::vector<in_addr>* addrs) = CachedLookupHost;

bool CachedLookupHost(const char* name, std::vector<in_addr>* addrs) {
  struct Found {
    std::vector<in_addr> addrs;
    std::chrono::steady_clock::time_point at;
  };
  static std::map<std::string, Found> found;
  constexpr auto kKeep = std::chrono::seconds(1);
  std::string key = name ? name : "";
  for (char& ch : key) ch = (char)std::tolower((unsigned char)ch);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = found.find(key); it != found.end()) {
    if (now - it->second.at < kKeep) {
      *addrs = it->second.addrs;
      return true;
    }
    found.erase(it);
  }
  if (!winsock::gethostbyname(name, addrs)) return false;
  if (found.size() >= 64) found.clear();
  if (!addrs->empty()) found[key] = Found{*addrs, now};
  return true;
}
MxResult (*pfnLookupMx)(const char* domain, std::vector<MxHost>* hosts) = LookupMx;

namespace {

int ReplyFor(SOCKET skt, const char* text) {
  smtpSendPacket(skt, 250, "ok, its for %s", text);
  return 1;
}

// An address of another host: accepted only from clients that may relay.
// An authenticated user may send to any host.
int AcceptRemote(SOCKET skt, const char* given, RcptText& out) {
  const int k = FindConnect(skt);
  if (k < 0 || (CONNECTS[k].szAuthUser.empty() && !ClientMayRelay(CONNECTS[k].sa.sin_addr))) {
    smtpSendPacket(skt, 550, "relaying denied");
    return 0;
  }
  out = given;
  return ReplyFor(skt, given);
}

int LocalLookup(SOCKET skt, const char* name, const char* given, RcptText& out) {
  if (*name && GetAliasTarget(name, nullptr, 0)) {
    // The R record names where the alias ends; one that ends nowhere mail
    // can go is refused like an unknown user, and a loop is not followed.
    const AliasResolution r = ResolveAlias(name);
    if (r.CanTakeMail()) {
      out.printf("<%s>", r.target.c_str());
      return ReplyFor(skt, out);
    }
    DoWindowPrintf(hWndServer, "[E] alias %s refused: %s", name, r.Why().c_str());
    smtpSendPacket(skt, 503, "unknown user %s", given);
    return 0;
  }
  if (*name && IsLocalUser(name)) {
    out = given;
    return ReplyFor(skt, given);
  }
  smtpSendPacket(skt, 503, "unknown user %s", given);
  return 0;
}

// The address of an address literal "[a.b.c.d]": the host is that
// address as it stands, without a lookup (which would not take the brackets).
bool LiteralAddress(const char* domain, std::vector<in_addr>* addrs) {
  const std::size_t n = std::strlen(domain);
  if (n < 3 || domain[0] != '[' || domain[n - 1] != ']') return false;
  const std::string inner(domain + 1, n - 2);
  in_addr a{};
  if (inet_pton(AF_INET, inner.c_str(), &a) != 1) return false;
  addrs->assign(1, a);
  return true;
}

// "[IPv6:...]" with an IPv6 address (RFC 5321 4.1.3).
bool IsIpv6Literal(const char* domain) {
  const std::size_t n = std::strlen(domain);
  if (n < 8 || domain[0] != '[' || domain[n - 1] != ']' || strncasecmp(domain + 1, "IPv6:", 5) != 0)
    return false;
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(domain + 6, n - 7).c_str(), &a) == 1;
}

// The check of a rewritten address, as if it had been given in brackets.
// Its reply is the only one; on acceptance the R record takes the address
// without brackets, or what that check made of it (an alias target).
int CheckRewritten(SOCKET skt, const char* address, RcptText& out) {
  RcptText inner;
  inner.printf("<%s>", address);
  RcptText innerOut;
  if (!VerifyUser(skt, inner, innerOut)) return 0;
  if (innerOut == inner.view())
    out = address;
  else
    out = innerOut;
  return 1;
}

}  // namespace

int VerifyUser(SOCKET skt, const char* lpszUser, RcptText& out) {
  Text<200> work;
  work.assign(lpszUser + 1, 190);
  work.truncate(std::strcspn(work, ">\n"));
  char* field = work.data();
  char* at = std::strrchr(field, '@');
  if (at) {
    *at = '\0';
    const char* domain = at + 1;
    char* local = field;
    // An IPv6 address literal names another host: this one knows its own
    // addresses as IPv4 only.
    if (IsIpv6Literal(domain)) return AcceptRemote(skt, lpszUser, out);
    std::vector<in_addr> addrs;
    if (!LiteralAddress(domain, &addrs) && (!pfnLookupHost(domain, &addrs) || addrs.empty())) {
      // Many mail domains have mail hosts (MX) and no address of their own:
      // mail for them goes to another host.
      std::vector<MxHost> mx;
      const MxResult m = pfnLookupMx(domain, &mx);
      if (m == MxResult::Found) return AcceptRemote(skt, lpszUser, out);
      // No answer (a server failure, a timeout, no name server) says
      // nothing of the host: the client is to try again later.
      if (m == MxResult::TryAgain || m == MxResult::NoServer) {
        smtpSendPacket(skt, 451, "4.4.3 temporary failure looking up %s", domain);
        return 0;
      }
      smtpSendPacket(skt, 503, "unknown host %s", domain);
      return 0;
    }
    const in_addr first = addrs.front();
    std::vector<in_addr> mine;
    if (!pfnLookupHost(szLocalHost, &mine)) return AcceptRemote(skt, lpszUser, out);
    bool isLocal = false;
    for (const in_addr& a : mine) isLocal = isLocal || a.s_addr == first.s_addr;
    if (!isLocal) return AcceptRemote(skt, lpszUser, out);
    if (char* pct = std::strrchr(local, '%')) {
      *pct = '@';
      return CheckRewritten(skt, local, out);
    }
    if (std::strchr(local, '@')) return CheckRewritten(skt, local, out);
    return LocalLookup(skt, local, lpszUser, out);
  }
  return LocalLookup(skt, field, lpszUser, out);
}

bool AuthAllowed(const connect_info& c) {
  return c.bSubmission && (ConnectionUsesTls(c.s) || ClientIsLoopback(c));
}

bool SplitPlainResponse(const std::string& decoded, std::string* user, std::string* password) {
  const std::size_t first = decoded.find('\0');
  if (first == std::string::npos) return false;
  const std::size_t second = decoded.find('\0', first + 1);
  if (second == std::string::npos || decoded.find('\0', second + 1) != std::string::npos) return false;
  const std::string authzid = decoded.substr(0, first);
  *user = decoded.substr(first + 1, second - first - 1);
  *password = decoded.substr(second + 1);
  // Acting for another user is not offered: an authorization identity must
  // be the user's own name.
  return !user->empty() && (authzid.empty() || strcasecmp(authzid.c_str(), user->c_str()) == 0);
}

namespace {
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The address of a "<...>" path or of a MAILADDR value that may carry a
// display name ("Joe <joe@x.test>").
std::string AddressOf(const char* text) {
  std::string t = text ? text : "";
  const std::size_t lt = t.find('<');
  if (lt != std::string::npos) {
    const std::size_t gt = t.find('>', lt);
    t = t.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  }
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  std::size_t b = 0;
  while (b < t.size() && (t[b] == ' ' || t[b] == '\t')) b++;
  return t.substr(b);
}

// A local name of this host (no domain, or this host's name) names `user`
// itself or an alias whose target is `user` here.
bool LocalNameIsUsers(const std::string& local, const std::string& user) {
  if (SameText(local, user)) return true;
  char target[80];
  if (local.empty() || !GetAliasTarget(local.c_str(), target, sizeof target)) return false;
  std::string t = AddressOf(target);
  const std::size_t at = t.rfind('@');
  if (at != std::string::npos) {
    if (!SameText(t.substr(at + 1), szLocalHost.c_str())) return false;
    t.resize(at);
  }
  return SameText(t, user);
}
}  // namespace

bool SenderBelongsTo(const char* user, const char* path) {
  const std::string address = AddressOf(path);
  if (address.empty() || !user || !*user) return false;
  char fullName[80] = "", mailAddr[80] = "";
  GetUserDetails(user, fullName, sizeof fullName, mailAddr, sizeof mailAddr);
  if (!AddressOf(mailAddr).empty() && SameText(AddressOf(mailAddr), address)) return true;
  const std::size_t at = address.rfind('@');
  if (at == std::string::npos) return LocalNameIsUsers(address, user);
  if (!SameText(address.substr(at + 1), szLocalHost.c_str())) return false;
  return LocalNameIsUsers(address.substr(0, at), user);
}

}  // namespace listener
