// The bookkeeping of the queue run's agents for remote entries: which
// entries are taken, the bounds per destination and in all, the order of
// waiting entries, and entries that no agent could take.
#include "agent/remote_workers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace agent {
namespace {

// Recipients "<u@host>" go to "host" unless the host is "here".
struct Fake {
  std::vector<std::string> started;  // entries, in start order
  std::set<pid_t> alive;
  pid_t next = 100;
  bool refuse = false;     // no agent can be started
  std::set<pid_t> failed;  // starts that turn out to have started nothing
  RemoteWorkers Make(int perDestination, int inAll) {
    RemoteWorkers::Hooks h;
    h.destinationOf = [](const std::string& r) -> std::string {
      const std::size_t at = r.find('@');
      if (at == std::string::npos) return "";
      const std::string host = r.substr(at + 1, r.find('>') - at - 1);
      return host == "here" ? "" : host;
    };
    h.start = [this](const std::string& entry) -> pid_t {
      if (refuse) return 0;
      started.push_back(entry);
      alive.insert(next);
      return next++;
    };
    h.running = [this](pid_t p) { return alive.count(p) > 0; };
    h.failed = [this](pid_t p) { return failed.count(p) > 0; };
    return RemoteWorkers(h, perDestination, inAll);
  }
  void End(pid_t p) { alive.erase(p); }
  void Fail(pid_t p) {
    alive.erase(p);
    failed.insert(p);
  }
};

TEST(RecipientValues, TakesTheRLinesOnly) {
  EXPECT_EQ(RecipientValues("Qbody\r\nS<a@b>\r\nR<x@far>\r\nW\r\nR<y@here> NOTIFY=NEVER\nR"),
            (std::vector<std::string>{"<x@far>", "<y@here> NOTIFY=NEVER", ""}));
}

TEST(RemoteWorkers, LocalEntriesStayWithTheRun) {
  Fake f;
  RemoteWorkers w = f.Make(2, 4);
  EXPECT_FALSE(w.Offer("q1", {"<u@here>", "<joe>"}));
  EXPECT_TRUE(w.Offer("q2", {"<u@here>", "<v@far>"}));  // mixed: the agent takes all of it
  EXPECT_EQ(f.started, (std::vector<std::string>{"q2"}));
}

TEST(RemoteWorkers, BoundsPerDestinationAndInAllAndTheOrderOfWaitingEntries) {
  Fake f;
  RemoteWorkers w = f.Make(2, 3);
  EXPECT_TRUE(w.Offer("a1", {"<u@a>"}));
  EXPECT_TRUE(w.Offer("a2", {"<u@a>"}));
  EXPECT_TRUE(w.Offer("a3", {"<u@a>"}));  // waits: two work for a
  EXPECT_TRUE(w.Offer("b1", {"<u@b>"}));  // another destination starts at once
  EXPECT_TRUE(w.Offer("c1", {"<u@c>"}));  // waits: three in all
  EXPECT_TRUE(w.Offer("ab", {"<u@a>", "<u@b>"}));
  EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(w.PeakInAll(), 3);
  EXPECT_EQ(w.PeakPerDestination(), 2);

  f.End(100);  // a1
  w.Pump();    // a3 first: it waited longest; then nothing fits
  EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
  f.End(102);  // b1
  w.Pump();
  EXPECT_EQ(f.started.back(), "c1");
  // "ab" counts for both of its destinations: it waits for a place at a.
  f.End(101);  // a2
  w.Pump();
  EXPECT_EQ(f.started.back(), "ab");
  EXPECT_TRUE(w.Busy());
  for (pid_t p = 100; p < f.next; ++p) f.End(p);
  w.Pump();
  EXPECT_FALSE(w.Busy());
  EXPECT_EQ(f.started.size(), 6u);  // each entry started exactly once
  EXPECT_LE(w.PeakInAll(), 3);
  EXPECT_LE(w.PeakPerDestination(), 2);
}

TEST(RemoteWorkers, AnEntryNoAgentTakesIsTheRunsOwn) {
  Fake f;
  RemoteWorkers w = f.Make(1, 10);
  f.refuse = true;
  EXPECT_FALSE(w.Offer("a1", {"<u@a>"}));  // nothing runs: delivered by the run
  f.refuse = false;
  EXPECT_TRUE(w.Offer("a2", {"<u@a>"}));
  f.refuse = true;
  EXPECT_TRUE(w.Offer("a3", {"<u@a>"}));  // waits behind a2
  f.End(100);
  w.Pump();  // a3 cannot be started
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(w.Drop(), (std::vector<std::string>{"a3"}));
  EXPECT_FALSE(w.Busy());
}

// A start under way takes its place in the bounds; one that turns out to
// have started nothing frees its place and hands its entry back to the run,
// once, while the others go on.
TEST(RemoteWorkers, AStartThatFailsLaterGivesItsEntryBackOnce) {
  Fake f;
  RemoteWorkers w = f.Make(2, 10);
  EXPECT_TRUE(w.Offer("a1", {"<u@a>"}));
  EXPECT_TRUE(w.Offer("a2", {"<u@a>"}));
  EXPECT_TRUE(w.Offer("a3", {"<u@a>"}));  // the destination is full
  EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2"}));
  f.Fail(100);
  w.Pump();
  EXPECT_EQ(f.started, (std::vector<std::string>{"a1", "a2", "a3"}));
  f.End(101);
  f.End(102);
  w.Pump();
  EXPECT_FALSE(w.Busy());
  EXPECT_EQ(w.Drop(), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(w.Drop(), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace agent
