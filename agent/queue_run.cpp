// The queue run and the processing of one spool entry. The entry's header
// is read whole (formats/spool reads, records and rewrites it); each
// delivered recipient is recorded at once, so a run that is killed part-way
// loses nothing: the next processing skips what the records show as
// delivered. At the end the header is replaced by the lines that stay: Q,
// S, lines of unknown type and the R lines that failed; an entry with
// nothing left goes with its body.
#include "agent/queue_run.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>

#include "agent/address_memo.h"
#include "agent/agent_state.h"
#include "agent/bounce.h"
#include "agent/delivery_status.h"
#include "agent/local_delivery.h"
#include "agent/remote_workers.h"
#include "agent/smtp_client.h"
#include "common/locks.h"
#include "common/startup.h"
#include "formats/queue_listing.h"
#include "formats/spool.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/winsock.h"
#include "platform/work_pool.h"

namespace agent {

RecipientDeliverer pfnDeliverRecipient = SendMailMsg;

// ---- routing --------------------------------------------------------------

namespace {

class SystemContext : public RouteContext {
 public:
  void Settings(Text<80>* gate, int* direct) override {
    IniGetText("_SMTP", "GATE", "", gate->data(), 79);
    *direct = (int)IniGetInt("_SMTP", "DIRECT", 1);
  }
  bool Resolve(const char* host, std::vector<in_addr>* addrs) override {
    addrs->clear();
    // One lookup of both families: a host with IPv6 addresses only is a
    // host all the same.
    std::vector<sockaddr_storage> any;
    if (!HostAddresses(host, &any)) return false;
    for (const sockaddr_storage& a : any)
      if (a.ss_family == AF_INET) addrs->push_back(reinterpret_cast<const sockaddr_in&>(a).sin_addr);
    return true;
  }
  bool LocalAddresses(std::vector<in_addr>* addrs) override { return Resolve(szLocalHost, addrs); }
  MxResult LookupMx(const char* domain, std::vector<MxHost>* hosts) override {
    return DomainMailHosts(domain, hosts);
  }
};

// Routing starts again only with one "%" or one source-route prefix fewer;
// the bound is a guard against a text that is not shortened.
constexpr int kMaxRoutingRounds = 64;

Route MakeError(const char* host, const char* recip, int err) {
  Route r;
  r.kind = Route::Error;
  r.host = host;
  r.longaddr = recip;
  r.err = err;
  return r;
}

// The address of a host given as a dotted address or as an address
// literal ("[a.b.c.d]", "[IPv6:...]", RFC 5321 4.1.3); empty for a name.
std::string AddressLiteral(const char* host) {
  std::string h = host;
  const bool bracketed = h.size() > 2 && h.front() == '[' && h.back() == ']';
  if (bracketed) h = h.substr(1, h.size() - 2);
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return h;
  in6_addr a6{};
  if (bracketed && strncasecmp(h.c_str(), "IPv6:", 5) == 0 && inet_pton(AF_INET6, h.c_str() + 5, &a6) == 1)
    return h.substr(5);
  return "";
}

Route MakeLocal(const char* user) {
  Route r;
  r.kind = Route::Local;
  r.user = user;
  return r;
}

}  // namespace

void ShuffleEqualPreferences(std::vector<MxHost>* hosts) {
  static std::mt19937 rng{std::random_device{}()};
  auto first = hosts->begin();
  while (first != hosts->end()) {
    auto last = first;
    while (last != hosts->end() && last->preference == first->preference) ++last;
    std::shuffle(first, last, rng);
    first = last;
  }
}

RouteContext& SystemRouteContext() {
  static SystemContext ctx;
  return ctx;
}

Route RouteRecipient(const char* recipIn, RouteContext& ctx) {
  Text<145> recip = recipIn;
  for (int round = 0; round < kMaxRoutingRounds; ++round) {
    // The address alone: from its "<" on, without the brackets.
    Text<145> addr;
    const char* lt = std::strchr(recip, '<');
    addr = lt ? lt : recip.c_str();
    if (addr[0] == '<') {
      addr = addr.c_str() + 1;
      if (char* gt = std::strchr(addr.data(), '>')) *gt = '\0';
    }
    if (!std::strchr(addr, '@')) return MakeLocal(addr);
    // The settings of the round (a local name needs none).
    Text<80> gate;
    int direct = 1;
    ctx.Settings(&gate, &direct);

    Text<145> user;  // the user part, or the rest of a source route
    Text<145> host;
    Text<144> longaddr;
    if (addr[0] == '@') {
      const char* colon = std::strchr(addr.c_str() + 1, ':');
      if (!colon) return MakeError(addr, addr, 4);
      host.assign(addr.c_str() + 1, (std::size_t)(colon - addr.c_str() - 1));
      user = colon + 1;
      longaddr = colon + 1;
    } else {
      const char* at = std::strchr(addr, '@');
      user.assign(addr.c_str(), (std::size_t)(at - addr.c_str()));
      host = at + 1;
      longaddr.printf("%s@%s", user.c_str(), host.c_str());
    }

    // Direct delivery goes to the domain's mail hosts; a domain without
    // any takes its mail at its own address, and an address given as such
    // (dotted, or as a "[a.b.c.d]" literal) is the host itself.
    const std::string literal = AddressLiteral(host);
    std::vector<std::string> mailHosts;
    std::vector<in_addr> dest;
    bool resolved = false;
    bool noDomain = false;
    bool deferred = false;  // no route now; the next run asks again
    if (direct) {
      if (!literal.empty()) {
        host = literal.c_str();
      } else {
        std::vector<MxHost> mx;
        const MxResult m = ctx.LookupMx(host, &mx);
        ShuffleEqualPreferences(&mx);
        if (m == MxResult::NullMx) {
          DoWindowPrintf(hWndMain, "%s accepts no mail (null MX)", host.c_str());
          Route e = MakeError(host, longaddr, 5);
          e.permanent = true;
          return e;
        }
        if (m == MxResult::TryAgain)
          DoWindowPrintf(hWndMain, "MX lookup for %s: %s", host.c_str(), MxResultText(m));
        noDomain = m == MxResult::NoDomain;
        // This host among the mail hosts: those it prefers no more than
        // itself are left out (RFC 5321 5.1), or a backup mail host would
        // send the mail back to itself. When it is the most preferred
        // one, the mail is its own (the local check below).
        std::vector<in_addr> local;
        const bool knowLocal = !mx.empty() && ctx.LocalAddresses(&local);
        std::vector<std::vector<in_addr>> addrsOf(mx.size());
        std::vector<bool> found(mx.size(), false);
        std::size_t localAt = mx.size();
        for (std::size_t i = 0; i < mx.size() && localAt == mx.size(); ++i) {
          found[i] = ctx.Resolve(mx[i].name.c_str(), &addrsOf[i]);
          if (!found[i]) continue;
          for (const in_addr& a : addrsOf[i])
            for (const in_addr& l : local)
              if (knowLocal && a.s_addr == l.s_addr) localAt = i;
        }
        std::size_t keep = localAt;
        while (keep > 0 && keep < mx.size() && mx[keep - 1].preference >= mx[localAt].preference) --keep;
        if (localAt < mx.size() && keep == 0) {
          dest = addrsOf[localAt];
          resolved = true;
        }
        for (std::size_t i = 0; i < keep; ++i) {
          mailHosts.push_back(mx[i].name);
          // The most preferred host that resolves is the destination.
          if (!resolved && found[i]) {
            dest = addrsOf[i];
            resolved = true;
          }
        }
        // Mail hosts that cannot be found, or a name server that does not
        // answer now, leave the mail queued: the domain's own address is
        // no mail host of a domain that names others (RFC 5321 5.1).
        if (m == MxResult::Found && !resolved) {
          DoWindowPrintf(hWndMain, "no address for the mail hosts of %s", host.c_str());
          mailHosts.clear();
          noDomain = false;
          deferred = true;
        } else if (m == MxResult::TryAgain) {
          mailHosts.clear();  // asked again at the next run
          deferred = true;
        }
      }
      // No mail host: the host's own address (the host table counts too).
      if (mailHosts.empty() && !resolved && !deferred) {
        resolved = ctx.Resolve(host, &dest);
        if (!resolved) {
          DoWindowPrintf(hWndMain, "retrying host lookup for %s", host.c_str());
          resolved = ctx.Resolve(host, &dest);
        }
      }
    }
    bool viaGateway = false;
    if (!direct || !resolved) {
      if (gate.empty()) {
        // A domain the name server says does not exist never takes mail.
        Route e = MakeError(host, longaddr, 0);
        e.permanent = noDomain;
        return e;
      }
      std::vector<in_addr> gateAddrs;
      if (!ctx.Resolve(gate, &gateAddrs)) {
        DoWindowPrintf(hWndMain, "failed to resolve the gateway %s", gate.c_str());
        return MakeError(gate, longaddr, 0);
      }
      DoWindowPrintf(hWndMain, "sending mail for %s by way of %s", longaddr.c_str(), gate.c_str());
      host = gate;
      mailHosts.clear();
      viaGateway = true;
    }

    // Mail for this host after all? Only a resolved destination can tell;
    // the gateway route has none and goes to the gateway.
    if (!viaGateway) {
      std::vector<in_addr> local;
      if (!ctx.LocalAddresses(&local)) {
        DoWindowPrintf(hWndMain, "local hostname lookup failed");
      } else {
        bool isLocal = false;
        // A destination with IPv6 addresses only is never this host, whose
        // own addresses are looked up as IPv4.
        for (const in_addr& a : local) isLocal = isLocal || (!dest.empty() && a.s_addr == dest[0].s_addr);
        if (isLocal) {
          if (char* pct = std::strrchr(user.data(), '%')) {
            *pct = '@';
            recip = user;
            continue;
          }
          if (std::strchr(user, '@')) {
            recip = user;
            continue;
          }
          return MakeLocal(user);
        }
      }
    }
    Route r;
    r.kind = Route::Remote;
    r.host = host;
    r.longaddr = longaddr;
    r.mailHosts = mailHosts.empty() ? std::vector<std::string>{host.c_str()} : mailHosts;
    return r;
  }
  return MakeError(recip, recip, 0);
}

int ErrorDeliver(const char* /*body*/, const char* sender, const char* host, const char* recip, int err) {
  if (err == 0) {
    DoWindowPrintf(hWndMain, "Unknown host %s R=%s S=%s", host, recip, sender);
  } else {
    DoWindowPrintf(hWndMain, "Unknown error %u H=%s S=%s R=%s", (unsigned)err, host, sender, recip);
  }
  return 0;
}

// ---- one copy per local user ------------------------------------------------

namespace {

// The local users that have the message of the entry being processed: a
// recipient that resolves to one of them again (another spelling of the
// address, an alias) gets no second copy, and shares the fate of the copy
// there is (it may still wait in the open batch). The R values that an
// earlier processing delivered are routed only when a local recipient
// needs to know whether they had it.
struct EntryCopies {
  std::map<std::string, bool> users;  // lower-case user id: its copy waits in the open batch
  std::vector<std::string> earlier;   // R values delivered before, not yet routed
  bool shared = false;                // the last delivery shared a copy
  bool sharedInBatch = false;         // and that copy waits in the open batch
};
EntryCopies copies;

std::string LowerId(const char* id) {
  std::string s = id;
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

void BeginEntryCopies(const SpoolHeader& header) {
  copies = EntryCopies{};
  unsigned idx = 0;
  for (const std::string& line : header.lines)
    if (line[0] == 'R' && header.delivered.count(idx++)) copies.earlier.push_back(line.substr(1));
}

// True, with the copy's fate noted, when `user` has the message already.
bool ShareCopy(const Text<22>& user, const char* given) {
  const std::string key = LowerId(user);
  if (!copies.users.count(key) && !copies.earlier.empty()) {
    std::vector<std::string> earlier;
    earlier.swap(copies.earlier);
    for (const std::string& value : earlier) {
      const Route r = RouteRecipient(value.c_str(), SystemRouteContext());
      Text<22> had;
      if (r.kind == Route::Local && ResolveLocalUser(r.user, &had)) copies.users.emplace(LowerId(had), false);
    }
  }
  const auto it = copies.users.find(key);
  if (it == copies.users.end()) return false;
  copies.shared = true;
  copies.sharedInBatch = it->second;
  DoWindowPrintf(hWndMain, "%s has the message already: no second copy for %s", user.c_str(), given);
  return true;
}

}  // namespace

int SendMailMsg(const char* body, const char* sender, char* recip) {
  ClearFailure();
  const Route r = RouteRecipient(recip, SystemRouteContext());
  char diag[300];
  Text<22> user;
  switch (r.kind) {
    case Route::Local:
      if (ResolveLocalUser(r.user, &user)) {
        if (ShareCopy(user, r.user)) return 1;
        const int pending = LocalBatchPending();
        if (LocalDeliver(body, sender, r.user)) {
          copies.users[LowerId(user)] = LocalBatchPending() > pending;
          return 1;
        }
      } else if (LocalDeliver(body, sender, r.user)) {
        return 1;
      }
      if (lastFailure.permanent) return 0;  // no such user: LocalDeliver said so
      std::snprintf(diag, sizeof diag, "delivery to the local mailbox of %s failed", r.user.c_str());
      NoteFailure(false, "4.2.0", "", diag);
      return 0;
    case Route::Remote:
      return RemoteDeliverTo(body, sender, r.host, r.mailHosts, r.longaddr);
    case Route::Error:
      break;
  }
  if (r.err == 5) {
    std::snprintf(diag, sizeof diag, "the domain %s accepts no mail (null MX)", r.host.c_str());
    NoteFailure(true, "5.1.10", "", diag);
  } else if (r.err == 0) {
    std::snprintf(diag, sizeof diag, "%s: %s", r.host.c_str(),
                  r.permanent ? "no such domain" : "the host cannot be found (tried again later)");
    NoteFailure(r.permanent, r.permanent ? "5.1.2" : "4.4.3", "", diag);
  } else {
    std::snprintf(diag, sizeof diag, "the address %s cannot be routed", r.longaddr.c_str());
    NoteFailure(false, "4.1.0", "", diag);
  }
  return ErrorDeliver(body, sender, r.host, r.longaddr, r.err);
}

// ---- processing one entry -------------------------------------------------

namespace {

// Hours a recipient may stay queued before the sender is told it failed.
constexpr long kDefaultLifetimeHours = 120;
// Hours after which the sender is told once that a message is still being
// tried; 0: never.
constexpr long kDefaultDelayWarnHours = 4;
// The envelope line that records that warning.
constexpr char kWarnedLine[] = "W";

// An envelope value up to the end of its path: from the "<" through the
// first ">" (the whole text when it has none).
std::string EnvelopePath(const char* value) {
  std::string v = value;
  const std::size_t lt = v.find('<');
  if (lt == std::string::npos) return v;
  const std::size_t gt = v.find('>', lt);
  return gt == std::string::npos ? v : v.substr(0, gt + 1);
}

// Entries of a queue run whose every recipient went into a mailbox of the
// open local batch: each keeps its lock until the batch is synced, and
// goes only then. A batch lasts at most kBatchTime and holds at most
// kBatchEntries of them, so that a POP3 session or another delivery waits
// for a mailbox only briefly.
struct WaitingEntry {
  std::string filename;
  std::string bdyname;
  int lock;
  unsigned recips;
  std::vector<unsigned> delivered;  // its R ordinals delivered in the batch
  bool endsWithLineEnd;
};
std::vector<WaitingEntry> waitingEntries;
constexpr std::size_t kBatchEntries = 128;
constexpr auto kBatchTime = std::chrono::milliseconds(50);
std::chrono::steady_clock::time_point batchStart;

// The entries of the last synced batch while their files are removed, on
// the shared threads and side by side (a removal mostly waits for the
// file system), while the run goes on with the next entries. Each entry's
// files go in their order, its lock file last, so nobody takes the entry
// up again while part of it is left. An entry counts as completed once
// its removal has ended.
struct Removal {
  std::string filename;
  unsigned recips;
};
std::vector<Removal> removing;
JobGroup removals;

// The commit mark of the last batch settled: its entries' records depend on
// it until they are gone (see SettleBatch).
std::string batchMark;

// Waits for the removals still running, logs their entries completed and
// drops the commit mark that their records depended on.
void FinishRemovals() {
  removals.Wait();
  for (const Removal& r : removing)
    DoWindowPrintf(hWndMain, "completed queue request %s (%u/%u/0)", r.filename.c_str(), r.recips, r.recips);
  removing.clear();
  DropCommitMark(batchMark);
  batchMark.clear();
}

// An entry being processed whose deliveries into the open batch are
// recorded when the batch is settled, with those of the waiting entries.
struct CurrentEntry {
  const char* filename;
  DeliveredRecords* records;
  const std::vector<unsigned>* delivered;
};

// Settles the open batch (CommitLocalBatch): the deliveries of each waiting
// entry, and of `current`, are recorded as depending on the batch's commit
// mark, so that at every moment of a run killed meanwhile either the next
// taker of a mailbox cuts the batch's mail back or the entries record it as
// delivered, never both and never neither. Then the waiting entries are
// removed, on the shared threads; with `finish` this waits until they are
// gone. When the batch failed its mail is cut back and the entries stay
// queued as they are, to be tried again: false then.
bool SettleBatch(bool finish, const CurrentEntry* current = nullptr) {
  const auto record = [current](const std::string& mark, std::vector<std::string>* referrers) {
    bool ok = true;
    for (const WaitingEntry& e : waitingEntries) {
      DeliveredRecords records(e.filename.c_str(), e.endsWithLineEnd);
      for (const unsigned idx : e.delivered) ok = ok && records.Add(idx, mark) == 1;
      referrers->push_back(e.filename);
    }
    if (current) {
      for (const unsigned idx : *current->delivered) ok = ok && current->records->Add(idx, mark) == 1;
      referrers->emplace_back(current->filename);
    }
    return ok;
  };
  std::string mark;
  const bool ok = CommitLocalBatch(record, &mark);
  // The previous batch is gone by now, mostly: its entries are logged
  // first, so that the log keeps the order of the entries.
  FinishRemovals();
  batchMark = mark;
  if (ok) {
    for (WaitingEntry& e : waitingEntries) {
      removing.push_back({e.filename, e.recips});
      removals.Post([filename = std::move(e.filename), bdyname = std::move(e.bdyname),
                     lockname = HandOverLockFile(e.lock)] {
        RemoveSpoolEntry(filename.c_str(), bdyname.c_str());
        RemoveLockFile(lockname);
      });
    }
  } else {
    std::vector<int> locks;
    locks.reserve(waitingEntries.size());
    for (const WaitingEntry& e : waitingEntries) locks.push_back(e.lock);
    ReleaseLocksTogether(locks);
    for (const WaitingEntry& e : waitingEntries)
      DoWindowPrintf(hWndMain, "completed queue request %s (%u/0/%u)", e.filename.c_str(), e.recips,
                     e.recips);
  }
  waitingEntries.clear();
  if (finish) FinishRemovals();
  batchStart = std::chrono::steady_clock::now();
  return ok;
}

int ProcessEntry(const char* filename) {
  // The open batch holds mailbox locks, and the program holding this entry
  // (its own agent) may be waiting for one of them: the batch is settled
  // before this entry's lock is waited for.
  int lock = TrySetLocks(hWndMain, filename);
  if (!lock) {
    SettleBatch(true);
    lock = SetLocks(hWndMain, filename);
  }
  if (!lock) {
    DoWindowPrintf(hWndMain, "failed to lock %s", filename);
    return 0;
  }
  SpoolHeader header;
  if (!ReadSpoolHeader(filename, &header)) {
    char tfname[200];
    SideFileName(filename, 't', tfname, (int)sizeof tfname);
    ReleaseLocks(lock);
    DoWindowPrintf(hWndMain, "failed to open %s/%s", tfname, filename);
    return 0;
  }
  const std::set<unsigned>& delivered = header.delivered;
  if (!delivered.empty()) DoWindowPrintf(hWndMain, "resuming interrupted queue request %s", filename);
  BeginEntryCopies(header);

  DeliveredRecords records(filename, header.endsWithLineEnd);
  // Recipients given up (a permanent failure, or any failure once the
  // entry is older than the queue lifetime) and where their lines are.
  std::vector<BouncedRecipient> bounced;
  std::vector<std::pair<unsigned, std::size_t>> bouncedAt;
  std::vector<BouncedRecipient> delayed;  // tried, failed, still queued
  bool warned = false;
  unsigned kept = 0;  // failed recipients that stay queued
  // When the message arrived (its body is written once, then) and whether
  // it is past the queue lifetime: looked up once a recipient failed, from
  // the body of the Q line read last; an entry delivered whole needs
  // neither.
  std::time_t arrival = 0;
  bool expired = false;
  long lifetime = kDefaultLifetimeHours;
  bool ageKnown = true;  // nothing to look up before a Q line
  Text<145> bdyname;
  Text<145> sender;
  unsigned recips = 0, oksents = 0, failedsents = 0;
  unsigned rIndex = 0;
  bool changed = !delivered.empty();
  std::vector<std::string> keep;
  std::vector<unsigned> unsynced;  // delivered into the open batch, not yet synced
  // The commit marks that records of this processing depend on: they go
  // once the header no longer holds those records.
  std::vector<std::string> marks;
  // A recipient that failed for now gets a failure line after its R line:
  // the reason and when the listener's queue timer tries it next. The old
  // line of a recipient tried again goes; one not tried stays.
  bool keptUntried = false;
  const std::time_t startedAt = std::time(nullptr);
  const std::time_t nextTry = startedAt + 60 * (IniGetInt("_SMTP", "TIMER", 30) + 1);
  const auto learnAge = [&] {
    if (ageKnown) return;
    ageKnown = true;
    lifetime = IniGetInt("_SMTP", "LIFETIME", kDefaultLifetimeHours);
    arrival = FileTime(bdyname);
    expired = arrival > 0 && lifetime >= 0 && std::time(nullptr) - arrival >= lifetime * 3600;
  };
  for (const std::string& line : header.lines) {
    const bool untriedBefore = keptUntried;
    keptUntried = false;
    switch (line[0]) {
      case '\0':
        changed = true;
        break;  // empty lines are dropped
      case 'Q':
        bdyname = line.c_str() + 1;
        ageKnown = false;
        keep.push_back(line);
        break;
      case 'S':
        // Text a client put after the path (ESMTP parameters) is no part
        // of the address.
        sender = EnvelopePath(line.c_str() + 1).c_str();
        keep.push_back(line);
        break;
      case 'R': {
        ++recips;
        const unsigned idx = rIndex++;
        if (delivered.count(idx)) {
          ++oksents;
          break;
        }
        int ok = 0;
        bool tried = false;
        bool inBatch = false;
        bool recorded = false;
        bool deferredNow = false;
        ClearFailure();
        if (!bCloseRequested) {
          Text<145> value = line.c_str() + 1;  // routing changes it in place
          const int pending = LocalBatchPending();
          copies.shared = false;
          // A mailbox delivery outside a batch is recorded before its
          // mailbox's lock goes (see LocalDeliveryRecord).
          LocalDeliveryRecord record([&](const std::string& mark, std::vector<std::string>* referrers) {
            referrers->emplace_back(filename);
            return records.Add(idx, mark) == 1;
          });
          ok = pfnDeliverRecipient(bdyname, sender, value.data());
          inBatch = ok && (LocalBatchPending() > pending || (copies.shared && copies.sharedInBatch));
          if (ok && !record.mark().empty()) {
            recorded = true;
            marks.push_back(record.mark());
          }
          tried = true;
        }
        if (!ok && tried) learnAge();
        if (!ok && tried && (lastFailure.permanent || expired)) {
          // Given up: the sender is told, and the line goes once the
          // report is queued.
          BouncedRecipient b;
          b.address = PathAddress(line.c_str() + 1);
          b.failure = lastFailure;
          b.expired = !lastFailure.permanent;
          bounced.push_back(b);
          bouncedAt.emplace_back(idx, keep.size());
        } else if (!ok && tried) {
          deferredNow = true;
          BouncedRecipient d;
          d.address = PathAddress(line.c_str() + 1);
          d.failure = lastFailure;
          delayed.push_back(d);
        }
        if (ok) {
          ++oksents;
          changed = true;
          if (inBatch)
            unsynced.push_back(idx);
          else if (!recorded)
            records.Add(idx);
        } else {
          ++failedsents;
          ++kept;
          keep.push_back(line);
        }
        if (deferredNow) {
          keep.push_back(FormatFailureLine(startedAt, nextTry, FailureText(lastFailure)));
          changed = true;
        }
        keptUntried = !ok && !tried;
        break;
      }
      case SPOOL_FAILURE_LETTER:
        // The failure of the R line before it: kept while that line was
        // not tried; otherwise replaced, or gone with its recipient.
        if (untriedBefore)
          keep.push_back(line);
        else
          changed = true;
        break;
      case 'W':
        warned = true;
        keep.push_back(line);
        break;
      default:
        DoWindowPrintf(hWndMain, "can't handle %s", line.c_str());
        keep.push_back(line);
        break;
    }
  }
  if (!unsynced.empty()) {
    if (kept == 0 && bounced.empty()) {
      // All delivered: the entry goes once the batch is synced.
      records.Close();
      waitingEntries.push_back({filename, bdyname.c_str(), lock, recips, unsynced, header.endsWithLineEnd});
      return 1;
    }
    // Anything else is written only behind synced mail. The records made
    // with the batch hold while its mark exists; those written after it
    // hold for good, before the mark goes at the next settling.
    const CurrentEntry current{filename, &records, &unsynced};
    if (!SettleBatch(false, &current)) {
      records.Close();
      ReleaseLocks(lock);
      DoWindowPrintf(hWndMain, "completed queue request %s (%u/%u/%u)", filename, recips,
                     oksents - (unsigned)unsynced.size(), failedsents + (unsigned)unsynced.size());
      return 1;
    }
    for (unsigned idx : unsynced) records.Add(idx);
  }
  if (kept > 0) learnAge();
  std::string reportHdr;
  if (!bounced.empty()) {
    if (expired) DoWindowPrintf(hWndMain, "%s is older than %ld hours: giving up", filename, lifetime);
    if (QueueBounce(bdyname, sender, bounced, arrival, &reportHdr)) {
      // The report is in the queue: the recipients are settled like
      // delivered ones, so a run that stops now does not report twice.
      std::set<std::size_t> drop;
      for (const auto& [idx, pos] : bouncedAt) {
        drop.insert(pos);
        records.Add(idx);
      }
      std::vector<std::string> rest;
      for (std::size_t i = 0; i < keep.size(); ++i)
        if (!drop.count(i)) rest.push_back(keep[i]);
      keep.swap(rest);
      kept -= (unsigned)bouncedAt.size();
      changed = true;
    }
  }
  // Still queued past the warning time: the sender hears once that the
  // message is being tried, and until when.
  std::string warningHdr;
  long warnAfter = 0;
  if (kept > 0 && !delayed.empty() && !warned && !expired && arrival > 0 &&
      (warnAfter = IniGetInt("_SMTP", "DELAYWARN", kDefaultDelayWarnHours)) > 0 &&
      std::time(nullptr) - arrival >= warnAfter * 3600 &&
      QueueDelayWarning(bdyname, sender, delayed, arrival, lifetime >= 0 ? arrival + lifetime * 3600 : 0,
                        &warningHdr) &&
      !warningHdr.empty()) {
    keep.emplace_back(kWarnedLine);
    changed = true;
  }
  records.Close();

  bool recordsGone = true;
  if (kept == 0) {
    // Every recipient is delivered: the entry goes.
    RemoveSpoolEntry(filename, bdyname);
    recordsGone = marks.empty() || !FileExists(filename);
  } else if (changed && !RewriteSpoolHeader(filename, keep)) {
    DoWindowPrintf(hWndMain, "failed to write %s", filename);
    recordsGone = false;
  }
  // Marks still named by a header stay; a later queue run removes them once
  // nothing names them (RemoveLeftLockFiles).
  if (recordsGone)
    for (const std::string& mark : marks) DropCommitMark(mark);
  ReleaseLocks(lock);
  DoWindowPrintf(hWndMain, "completed queue request %s (%u/%u/%u)", filename, recips, oksents, failedsents);
  // The report leaves at once, like any new message.
  for (const std::string& report : {reportHdr, warningHdr}) {
    if (report.empty()) continue;
    DoWindowPrintf(hWndMain, "process queue request %s", report.c_str());
    ProcessEntry(report.c_str());
  }
  return 1;
}

}  // namespace

int ProcessQueueRequest(const char* filename) {
  DoWindowPrintf(hWndMain, "process queue request %s", filename);
  ++nJobDepth;
  const int r = ProcessEntry(filename);
  --nJobDepth;
  if (bAutoStart) PostMessage(hWndMain, WM_CLOSE, 0, 0);
  return r;
}

unsigned DoCheckSpoolQueues(HWND hWnd) {
  unsigned count = 0;
  ++nJobDepth;
  // Local deliveries of the run share their syncs (see WaitingEntry).
  BeginLocalBatch();
  batchStart = std::chrono::steady_clock::now();
  auto settleWhenDue = [] {
    if (waitingEntries.size() >= kBatchEntries || std::chrono::steady_clock::now() - batchStart >= kBatchTime)
      SettleBatch(false);
  };
  QueueRunWorkers workers;
  char pattern[200];
  std::snprintf(pattern, sizeof pattern, "%s\\q*.*", szSysSpoolDir.c_str());
  // The spool is listed again until a listing shows no entry this run has
  // not taken up and none of its agents runs: entries saved meanwhile join
  // the run (the listener holds its requests for them while a run is
  // active) rather than waiting for its end and the next run. Each entry
  // is taken up once in a run.
  std::set<std::string> seen;
  for (bool more = true; more && !bCloseRequested;) {
    more = false;
    for (const std::string& name : FindFiles(pattern)) {
      if (bCloseRequested) break;
      if (!seen.insert(name).second) continue;
      more = true;
      char path[200];
      std::snprintf(path, sizeof path, "%s\\%s", szSysSpoolDir.c_str(), name.c_str());
      DoWindowPrintf(hWnd, "%s", path);
      ++count;
      // An entry for another host goes to an agent of its own; the batch's
      // mailbox locks are not held longer for a run of such entries.
      if (workers.Offer(path)) {
        settleWhenDue();
        continue;
      }
      ProcessQueueRequest(path);
      settleWhenDue();
      workers.Pump();
      YieldToOthers();
    }
    if (!more && workers.Running() && !bCloseRequested) {
      SettleBatch(true);
      workers.Linger();
      more = true;
    }
  }
  SettleBatch(true);
  for (const std::string& left : workers.Finish()) {
    ProcessQueueRequest(left.c_str());
    settleWhenDue();
  }
  // A temporary header whose entry is gone is taken up under the entry's
  // own name (ProcessQueueRequest renames it back); the entries of this
  // run are gone before it is looked for.
  SettleBatch(true);
  std::snprintf(pattern, sizeof pattern, "%s\\tHDR*.*", szSysSpoolDir.c_str());
  for (const std::string& name : FindFiles(pattern)) {
    if (bCloseRequested) break;
    char path[200];
    std::snprintf(path, sizeof path, "%s\\Q%s", szSysSpoolDir.c_str(), name.c_str() + 1);
    if (FileExists(path)) continue;
    DoWindowPrintf(hWnd, "%s", path);
    ProcessQueueRequest(path);
    ++count;
    settleWhenDue();
    YieldToOthers();
  }
  SettleBatch(true);
  EndLocalBatch();
  // An entry whose writer ended part-way never becomes whole: once nothing
  // has touched it for an hour it is removed (the session of a slow message
  // still coming in keeps its files' times fresh).
  for (const std::string& left : RemoveUnfinishedEntries(nullptr, 3600, std::time(nullptr)))
    DoWindowPrintf(hWnd, "removed unfinished entry %s", left.c_str());
  // The entries of a run killed part-way have been taken up by now: the
  // commit marks and temporary lock files it left go.
  for (const std::string& left : RemoveLeftLockFiles())
    DoWindowPrintf(hWnd, "removed left file %s", left.c_str());
  --nJobDepth;
  return count;
}

}  // namespace agent
