// The starter thread's choice of what to start next: agents in order while
// few run; past the bound the waiting agents become one queue run, and no
// request is dropped without a queue run that covers it.
#include "listener/agent_starter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace listener;

namespace {

std::deque<StartRequest> Requests(const std::vector<std::string>& lines) {
  std::deque<StartRequest> d;
  for (const std::string& l : lines) d.emplace_back(l, 1);
  return d;
}

std::vector<std::string> Lines(const std::deque<StartRequest>& d) {
  std::vector<std::string> v;
  v.reserve(d.size());
  for (const StartRequest& r : d) v.push_back(r.first);
  return v;
}

TEST(AgentStarterChoice, StartsInOrderWhileBelowTheBound) {
  auto waiting = Requests(
      {"ws_oxd C:\\MAIL\\SPOOL\\QHDR0001.SMT", "ws_oxd -qr -x", "ws_oxd C:\\MAIL\\SPOOL\\QHDR0002.SMT"});
  StartRequest next;
  bool replaced = true;
  // While a queue run started here is active, what it covers waits for
  // it below the bound too, and nothing is dropped; other lines start.
  const auto before = Lines(waiting);
  EXPECT_FALSE(TakeNextStart(&waiting, false, true, false, &next, &replaced));
  EXPECT_EQ(Lines(waiting), before);
  waiting.emplace_back("ws_oxd -sq ", 0);
  ASSERT_TRUE(TakeNextStart(&waiting, false, true, false, &next, &replaced));
  EXPECT_EQ(next.first, "ws_oxd -sq ");
  EXPECT_FALSE(replaced);
  EXPECT_EQ(Lines(waiting), before);
  // At the run's end they start in order.
  ASSERT_TRUE(TakeNextStart(&waiting, false, false, false, &next, &replaced));
  EXPECT_EQ(next.first, "ws_oxd C:\\MAIL\\SPOOL\\QHDR0001.SMT");
  EXPECT_FALSE(replaced);
  ASSERT_TRUE(TakeNextStart(&waiting, false, false, false, &next, &replaced));
  EXPECT_EQ(next.first, "ws_oxd -qr -x");
  EXPECT_FALSE(replaced);
  EXPECT_EQ(Lines(waiting), std::vector<std::string>{"ws_oxd C:\\MAIL\\SPOOL\\QHDR0002.SMT"});
  waiting.clear();
  EXPECT_FALSE(TakeNextStart(&waiting, false, false, false, &next, &replaced));
}

TEST(AgentStarterChoice, AtTheBoundWaitingAgentsBecomeOneQueueRun) {
  auto waiting = Requests({"ws_oxd C:\\MAIL\\SPOOL\\QHDR0001.SMT", "ws_oxd -sq ", "ws_oxd -qr -x",
                           "ws_oxd C:\\MAIL\\SPOOL\\QHDR0002.SMT", "ws_oxd -f letter.txt", "other_program x",
                           "ws_oxd C:\\MAIL\\SPOOL\\QHDR0003.SMT"});
  StartRequest next;
  bool replaced = false;
  // While a queue run started earlier is active, nothing starts and
  // nothing is dropped: it may have listed the spool before these came.
  const auto before = Lines(waiting);
  EXPECT_FALSE(TakeNextStart(&waiting, true, true, false, &next, &replaced));
  EXPECT_EQ(Lines(waiting), before);

  ASSERT_TRUE(TakeNextStart(&waiting, true, false, false, &next, &replaced));
  EXPECT_TRUE(replaced);
  EXPECT_EQ(next.first, kQueueRunCommand);
  EXPECT_EQ(std::string(kQueueRunCommand), "ws_oxd -qr -x");
  // Lines a queue run does not do stay, in order, for a free place.
  EXPECT_EQ(Lines(waiting),
            (std::vector<std::string>{"ws_oxd -sq ", "ws_oxd -f letter.txt", "other_program x"}));
  EXPECT_FALSE(TakeNextStart(&waiting, true, false, false, &next, &replaced));
  ASSERT_TRUE(TakeNextStart(&waiting, false, true, false, &next, &replaced));
  EXPECT_EQ(next.first, "ws_oxd -sq ");
}

TEST(AgentStarterChoice, AtProgramEndEverythingStartsWithoutTheBound) {
  auto waiting = Requests(
      {"ws_oxd C:\\MAIL\\SPOOL\\QHDR0001.SMT", "ws_oxd -sq ", "ws_oxd C:\\MAIL\\SPOOL\\QHDR0002.SMT"});
  std::vector<std::string> started;
  StartRequest next;
  bool replaced = false;
  while (TakeNextStart(&waiting, true, true, true, &next, &replaced)) started.push_back(next.first);
  EXPECT_EQ(started, (std::vector<std::string>{"ws_oxd -qr -x", "ws_oxd -sq "}));
  EXPECT_TRUE(waiting.empty());
}

}  // namespace
