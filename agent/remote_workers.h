// Remote delivery side by side in a queue run. An entry with a recipient
// that goes to another host is handed to an agent of its own ("ws_oxd
// <header file>"), which processes the entry under the entry's lock as any
// agent does, while the run goes on with the next entries; entries for this
// host alone stay with the run, which shares their mailbox syncs. At most
// kWorkersPerDestination agents work for one destination (the next hop: a
// recipient's domain, or the gateway) and kWorkersInAll in all; an entry
// whose destination is full waits for a place while the run goes on. Each
// entry is handed over once in a run, so only its agent delivers it then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ParallelStarter;

namespace agent {

constexpr int kWorkersPerDestination = 20;
constexpr int kWorkersInAll = 100;
// Threads that start a queue run's agents.
constexpr int kStarterThreads = 4;

// The R values of a header file's text (its lines after the "R"), in order.
std::vector<std::string> RecipientValues(const std::string& headerText);

class RemoteWorkers {
 public:
  struct Hooks {
    // The destination of one R value, lower case; empty when the recipient
    // is delivered on this host (or cannot be routed).
    std::function<std::string(const std::string& recip)> destinationOf;
    // Starts the agent for one entry: a number for it (its process id, or
    // a start still under way), 0 when none started.
    std::function<pid_t(const std::string& entry)> start;
    // Whether a started agent still runs (or is still being started).
    std::function<bool(pid_t)> running;
    // Whether an agent that no longer runs was never started after all
    // (may be empty: every start that gave a number started an agent).
    std::function<bool(pid_t)> failed;
  };
  RemoteWorkers(Hooks hooks, int perDestination, int inAll);

  // Takes the entry whose recipients are `recips` (its R values) when one
  // goes to another host: started now, or when its destinations have room.
  // False: the entry is the caller's to process.
  bool Offer(const std::string& entry, const std::vector<std::string>& recips);
  // Forgets the agents that have ended and starts waiting entries that fit.
  void Pump();
  // Whether an agent runs or an entry waits.
  bool Busy() const { return !running_.empty() || !waiting_.empty(); }
  // Whether an agent runs.
  bool Running() const { return !running_.empty(); }
  // The most agents that ran at once, in all and for one destination.
  int PeakInAll() const { return peakInAll_; }
  int PeakPerDestination() const { return peakPerDestination_; }
  // Takes the waiting entries off (they are not started), and those whose
  // agent could not be started after all.
  std::vector<std::string> Drop();

 private:
  struct Entry {
    std::string path;
    std::vector<std::string> destinations;
  };
  bool Fits(const Entry& e) const;
  bool Start(const Entry& e);

  Hooks hooks_;
  int perDestination_;
  int inAll_;
  std::map<pid_t, Entry> running_;      // agent -> its entry
  std::vector<std::string> unstarted_;  // entries whose start failed
  std::map<std::string, int> perHost_;
  std::deque<Entry> waiting_;
  int peakInAll_ = 0;
  int peakPerDestination_ = 0;
};

// The queue run's use of it: null when this run delivers every entry
// itself (a replaced deliverer, as in tests). Otherwise agents of this
// program, routing by the real name service (a destination looked up once
// per domain and run); each agent gets the run's answers for its entry's
// domains (see address_memo.h), so that it need not ask again.
class QueueRunWorkers {
 public:
  QueueRunWorkers();
  ~QueueRunWorkers();
  // True when the entry `path` went to an agent of its own (or waits for one).
  bool Offer(const char* path);
  void Pump();
  // Keeps the program responsive for a short while (some milliseconds) as
  // the agents work, then forgets those that ended and starts waiting ones.
  void Linger();
  // Whether an agent of the run delivers now (or is being started).
  bool Running() const { return workers_ && workers_->Running(); }
  // Waits, keeping the program responsive, until every handed-over entry
  // is delivered. Returns the entries that waited and could not be handed
  // over after all (no agent could be started): the run's own to process.
  // At a close request waiting entries are left for a later run and running
  // agents finish on their own.
  std::vector<std::string> Finish();

 private:
  void WarmAnswers(const std::string& domain);
  // Takes in the finished starts: their process ids, or their failure.
  void Collect();
  // Agents are started on threads of their own, so that the run does not
  // wait while each process is made; an agent is known by its start's
  // number until then.
  std::unique_ptr<ParallelStarter> starter_;
  std::vector<std::string> environment_;   // the agents' own, without answers
  std::map<pid_t, std::string> starting_;  // start -> its entry
  std::map<pid_t, pid_t> pidOf_;           // start -> its agent
  std::set<pid_t> failed_;                 // starts that started nothing
  std::map<std::string, std::string> domainDestination_;
  std::map<std::string, std::vector<std::string>> domainsOf_;  // entry -> its plain domains
  std::map<std::string, std::chrono::steady_clock::time_point> warmed_;
  std::unique_ptr<RemoteWorkers> workers_;
};

}  // namespace agent
