// The queue run's agents for remote entries: which entries go to one, the
// bounds per destination and in all, and the wait for them at the run's end.
#include "agent/remote_workers.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "agent/address_memo.h"
#include "agent/agent_state.h"
#include "agent/bounce.h"
#include "agent/queue_run.h"
#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/starter.h"
#include "platform/winapi.h"

namespace agent {

std::vector<std::string> RecipientValues(const std::string& headerText) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < headerText.size()) {
    std::size_t end = headerText.find('\n', at);
    if (end == std::string::npos) end = headerText.size();
    std::string line = headerText.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == 'R') out.push_back(line.substr(1));
    at = end + 1;
  }
  return out;
}

RemoteWorkers::RemoteWorkers(Hooks hooks, int perDestination, int inAll)
    : hooks_(std::move(hooks)), perDestination_(std::max(1, perDestination)), inAll_(std::max(1, inAll)) {}

bool RemoteWorkers::Offer(const std::string& entry, const std::vector<std::string>& recips) {
  std::set<std::string> dests;
  for (const std::string& r : recips) {
    std::string d = hooks_.destinationOf(r);
    if (!d.empty()) dests.insert(std::move(d));
  }
  if (dests.empty()) return false;
  Entry e{entry, std::vector<std::string>(dests.begin(), dests.end())};
  Pump();
  // Entries wait in their order: a later one does not pass one that waits
  // for the same destination.
  bool behind = false;
  for (const Entry& w : waiting_)
    for (const std::string& d : w.destinations) behind = behind || dests.count(d) > 0;
  if (!behind && Fits(e) && Start(e)) return true;
  if (behind || !running_.empty()) {
    waiting_.push_back(std::move(e));
    return true;
  }
  // Nothing runs and nothing could start: the run delivers it itself.
  return false;
}

bool RemoteWorkers::Fits(const Entry& e) const {
  if ((int)running_.size() >= inAll_) return false;
  for (const std::string& d : e.destinations) {
    const auto it = perHost_.find(d);
    if (it != perHost_.end() && it->second >= perDestination_) return false;
  }
  return true;
}

bool RemoteWorkers::Start(const Entry& e) {
  const pid_t pid = hooks_.start(e.path);
  if (pid <= 0) return false;
  running_[pid] = e;
  for (const std::string& d : e.destinations)
    peakPerDestination_ = std::max(peakPerDestination_, ++perHost_[d]);
  peakInAll_ = std::max(peakInAll_, (int)running_.size());
  return true;
}

void RemoteWorkers::Pump() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (hooks_.running(it->first)) {
      ++it;
      continue;
    }
    for (const std::string& d : it->second.destinations)
      if (--perHost_[d] <= 0) perHost_.erase(d);
    if (hooks_.failed && hooks_.failed(it->first)) unstarted_.push_back(it->second.path);
    it = running_.erase(it);
  }
  // Each waiting entry in order; one that does not fit keeps those behind
  // it with a destination of its own waiting too.
  std::set<std::string> blocked;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    bool held = false;
    for (const std::string& d : it->destinations) held = held || blocked.count(d) > 0;
    if (!held && Fits(*it) && Start(*it)) {
      it = waiting_.erase(it);
      continue;
    }
    blocked.insert(it->destinations.begin(), it->destinations.end());
    ++it;
  }
}

std::vector<std::string> RemoteWorkers::Drop() {
  std::vector<std::string> left;
  left.swap(unstarted_);
  for (const Entry& e : waiting_) left.push_back(e.path);
  waiting_.clear();
  return left;
}

// ---- in the queue run -------------------------------------------------------

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

std::string ReadText(const char* path) {
  std::string text;
  DFILE* f = dfopen(path, "rb");
  if (!f) return text;
  char buf[4096];
  std::size_t n;
  while ((n = dfread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  dfclose(f);
  return text;
}

}  // namespace

QueueRunWorkers::QueueRunWorkers() {
  // Tests that put another deliverer in see every entry delivered by it.
  if (!pfnDeliverRecipient.target<int (*)(const char*, const char*, char*)>() ||
      *pfnDeliverRecipient.target<int (*)(const char*, const char*, char*)>() != &SendMailMsg)
    return;
  RemoteWorkers::Hooks hooks;
  hooks.destinationOf = [this](const std::string& recip) -> std::string {
    const std::string addr = PathAddress(recip.c_str());
    const std::size_t at = addr.rfind('@');
    if (at == std::string::npos) return "";
    // A plain user@domain is routed once per domain; a source route or a
    // "%" in the user part is routed as it stands.
    const bool plain = addr[0] != '@' && addr.find('%') == std::string::npos && addr.find('@') == at;
    const std::string domain = Lower(addr.substr(at + 1));
    if (plain) {
      const auto it = domainDestination_.find(domain);
      if (it != domainDestination_.end()) return it->second;
    }
    const Route r = RouteRecipient(recip.c_str(), SystemRouteContext());
    std::string dest = r.kind == Route::Remote ? Lower(r.host.c_str()) : "";
    if (plain) domainDestination_[domain] = dest;
    return dest;
  };
  hooks.start = [this](const std::string& entry) -> pid_t {
    // The agent gets the answers this run holds for the entry's
    // destinations, made fresh when they are about to stop counting.
    const auto it = domainsOf_.find(entry);
    if (it != domainsOf_.end()) {
      for (const std::string& domain : it->second) WarmAnswers(domain);
      domainsOf_.erase(it);
    }
    std::vector<std::string> env = environment_;
    const std::string answers = HandOverAnswers();
    if (!answers.empty()) env.push_back(std::string(kAnswersVariable) + "=" + answers);
    const std::string cmd = "ws_oxd " + entry;
    const long ticket = starter_->Queue(cmd.c_str(), std::move(env));
    if (ticket <= 0) return 0;
    starting_[(pid_t)ticket] = entry;
    return (pid_t)ticket;
  };
  hooks.running = [this](pid_t ticket) {
    if (starting_.count(ticket)) return true;
    const auto it = pidOf_.find(ticket);
    return it != pidOf_.end() && ChildRunning(it->second);
  };
  hooks.failed = [this](pid_t ticket) {
    pidOf_.erase(ticket);
    return failed_.erase(ticket) > 0;
  };
  environment_ = EnvironmentWithout(kAnswersVariable);
  starter_ = std::make_unique<ParallelStarter>(kStarterThreads);
  workers_ = std::make_unique<RemoteWorkers>(std::move(hooks), kWorkersPerDestination, kWorkersInAll);
}

QueueRunWorkers::~QueueRunWorkers() {
  // Starts still under way (the run was asked to close) finish; their
  // agents deliver on their own.
  if (!starter_) return;
  while (starter_->Pending() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Collect();
  }
}

void QueueRunWorkers::Collect() {
  if (!starter_) return;
  for (const ParallelStarter::Started& s : starter_->Collect()) {
    const pid_t ticket = (pid_t)s.ticket;
    const auto it = starting_.find(ticket);
    if (it == starting_.end()) continue;
    if (s.pid > 0) {
      DoWindowPrintf(hWndMain, "delivering %s in agent %d", it->second.c_str(), (int)s.pid);
      pidOf_[ticket] = s.pid;
    } else {
      DoWindowPrintf(hWndMain, "could not start an agent for %s", it->second.c_str());
      failed_.insert(ticket);
    }
    starting_.erase(it);
  }
}

bool QueueRunWorkers::Offer(const char* path) {
  if (!workers_ || bCloseRequested) return false;
  const std::vector<std::string> recips = RecipientValues(ReadText(path));
  std::vector<std::string> domains;
  for (const std::string& r : recips) {
    const std::string addr = PathAddress(r.c_str());
    const std::size_t at = addr.rfind('@');
    if (at != std::string::npos && addr[0] != '@' && addr.find('%') == std::string::npos &&
        addr.find('@') == at)
      domains.push_back(Lower(addr.substr(at + 1)));
  }
  domainsOf_[path] = domains;
  Collect();
  if (workers_->Offer(path, recips)) return true;
  domainsOf_.erase(path);
  return false;
}

// What the agent of a recipient in `domain` asks the name service, asked
// here (through the memo: a question at most every few seconds): the
// domain's mail hosts and their addresses, or its own address, and this
// host's. A domain whose lookups fail is asked again only after a while.
void QueueRunWorkers::WarmAnswers(const std::string& domain) {
  const auto now = std::chrono::steady_clock::now();
  const auto last = warmed_.find(domain);
  if (last != warmed_.end() && now - last->second < std::chrono::milliseconds(kAnswerMemoMs / 2)) return;
  if (warmed_.size() > 1024) warmed_.clear();
  warmed_[domain] = now;
  Text<80> gate;
  int direct = 1;
  SystemRouteContext().Settings(&gate, &direct);
  if (!direct) return;
  std::vector<MxHost> mx;
  std::vector<sockaddr_storage> addrs;
  const MxResult m = DomainMailHosts(domain.c_str(), &mx);
  if (m == MxResult::Found)
    for (const MxHost& h : mx) HostAddresses(h.name.c_str(), &addrs);
  else if (m == MxResult::NoRecords)
    HostAddresses(domain.c_str(), &addrs);
  HostAddresses(szLocalHost, &addrs);
}

void QueueRunWorkers::Pump() {
  Collect();
  if (workers_) workers_->Pump();
}

void QueueRunWorkers::Linger() {
  // Waiting entries start as soon as an agent ends, not at the end of the
  // while: an agent lives about as long as this waits in all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  DispatchPendingEvents();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Running()) break;
    WaitForChildNews((int)left.count());
    Pump();
  }
  Pump();
}

std::vector<std::string> QueueRunWorkers::Finish() {
  if (!workers_) return {};
  while (workers_->Busy()) {
    DispatchPendingEvents();
    if (bCloseRequested) {
      for (const std::string& left : workers_->Drop())
        DoWindowPrintf(hWndMain, "%s left for the next queue run", left.c_str());
      return {};
    }
    Collect();
    workers_->Pump();
    if (!workers_->Busy()) break;
    // Entries wait while nothing runs only when no agent can be started.
    if (!workers_->Running()) return workers_->Drop();
    WaitForChildNews(10);
  }
  if (workers_->PeakInAll() > 0)
    DoWindowPrintf(hWndMain, "remote entries delivered by up to %d agents at once", workers_->PeakInAll());
  // Entries whose agent could not be started after all.
  return workers_->Drop();
}

}  // namespace agent
