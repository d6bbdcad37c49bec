// The agent's memo of name-service answers: one lookup per name while the
// answer counts, a fresh one after, failures never kept; an MX answer kept
// no longer than its records' TTL; and the hand-over of the answers from a
// queue run to the agents it starts.
#include "agent/address_memo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

using Addresses = std::vector<sockaddr_storage>;

std::string Text(const Addresses& addrs) {
  std::string out;
  for (const sockaddr_storage& a : addrs) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    out += out.empty() ? buf : std::string(" ") + buf;
  }
  return out;
}

// A name service whose answers the test changes, counting the questions.
struct World {
  std::map<std::string, std::string> answers;  // name -> IPv4 address
  std::map<std::string, int> asked;
  long long now = 1000;
  agent::AnswerMemo<Addresses> memo{[this](const char* name, Addresses* addrs) -> long long {
                                      ++asked[name];
                                      addrs->clear();
                                      const auto it = answers.find(name);
                                      if (it == answers.end()) return 0;
                                      sockaddr_storage ss{};
                                      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
                                      sin.sin_family = AF_INET;
                                      inet_pton(AF_INET, it->second.c_str(), &sin.sin_addr);
                                      addrs->push_back(ss);
                                      return 5000;
                                    },
                                    [this] { return now; }};
  std::string Find(const char* name) {
    Addresses addrs;
    return memo.Find(name, &addrs) ? Text(addrs) : "none";
  }
};

TEST(AnswerMemo, AnswersFromTheFirstLookupWhileItCountsThenAsksAgain) {
  World w;
  w.answers["mx.far.test"] = "192.0.2.1";
  EXPECT_EQ(w.Find("mx.far.test"), "192.0.2.1");
  w.answers["mx.far.test"] = "192.0.2.2";
  w.now += 4999;
  EXPECT_EQ(w.Find("MX.Far.Test"), "192.0.2.1");  // the same name in other letters
  EXPECT_EQ(w.asked["mx.far.test"], 1);
  w.now += 1;
  EXPECT_EQ(w.Find("mx.far.test"), "192.0.2.2");
  EXPECT_EQ(w.asked["mx.far.test"], 2);
}

TEST(AnswerMemo, AFailedLookupIsAskedAgainAtOnce) {
  World w;
  EXPECT_EQ(w.Find("new.test"), "none");
  w.answers["new.test"] = "192.0.2.7";
  EXPECT_EQ(w.Find("new.test"), "192.0.2.7");
  EXPECT_EQ(w.asked["new.test"], 2);
  w.answers["other.test"] = "192.0.2.8";
  EXPECT_EQ(w.Find("other.test"), "192.0.2.8");
  EXPECT_EQ(w.Find("new.test"), "192.0.2.7");
  EXPECT_EQ(w.asked["new.test"], 2);
}

TEST(AnswerMemo, AnMxAnswerCountsNoLongerThanItsShortestTtl) {
  agent::MxAnswer a;
  a.result = MxResult::Found;
  a.hosts = {MxHost{10, "mx1.far.test", 300}, MxHost{20, "mx2.far.test", 2}};
  EXPECT_EQ(agent::MxKeepMs(a), 2000);
  a.hosts[1].ttl = 0;
  EXPECT_EQ(agent::MxKeepMs(a), 0);
  a.hosts.pop_back();
  EXPECT_EQ(agent::MxKeepMs(a), agent::kAnswerMemoMs);
  // A name server that could not answer is asked again; a domain without
  // mail hosts, or without any mail, is an answer like any other.
  for (const MxResult r : {MxResult::TryAgain, MxResult::NoServer})
    EXPECT_EQ(agent::MxKeepMs(agent::MxAnswer{r, {}}), 0);
  for (const MxResult r : {MxResult::NoRecords, MxResult::NullMx, MxResult::NoDomain})
    EXPECT_EQ(agent::MxKeepMs(agent::MxAnswer{r, {}}), agent::kAnswerMemoMs);
}

long long WallMs() {
  return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AnswerMemo, HandedAnswersAreTakenWhileTheyCountAndHandedOnAgain) {
  const std::string soon = std::to_string(WallMs() + 3000);
  const std::string past = std::to_string(WallMs() - 1);
  const std::string tooLate = std::to_string(WallMs() + 60000);
  agent::TakeHandedAnswers("A," + soon + ",Handed.Test,192.0.2.5,2001:db8::5 M," + soon +
                           ",handed.test,0,10/300/mx.handed.test,20/300/mx2.handed.test M," + soon +
                           ",bare.handed.test,1"
                           // answers that no longer count, or would count too long
                           " A," +
                           past + ",gone.handed.test,192.0.2.6 A," + tooLate +
                           ",late.handed.test,192.0.2.7"
                           // and what cannot be read
                           " A," +
                           soon + ",bad.handed.test,192.0.2.999 M," + soon + ",bad.handed.test,0,10/mx M," +
                           soon + ",empty.handed.test,0 junk X");
  Addresses addrs;
  ASSERT_TRUE(agent::HostAddresses("handed.test", &addrs));
  EXPECT_EQ(Text(addrs), "192.0.2.5 2001:db8::5");
  std::vector<MxHost> hosts;
  ASSERT_EQ(agent::DomainMailHosts("handed.test", &hosts), MxResult::Found);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].name, "mx.handed.test");
  EXPECT_EQ(hosts[1].preference, 20u);
  EXPECT_EQ(agent::DomainMailHosts("bare.handed.test", &hosts), MxResult::NoRecords);
  EXPECT_TRUE(hosts.empty());

  const std::string out = agent::HandOverAnswers();
  EXPECT_NE(out.find("A," + soon + ",handed.test,192.0.2.5,2001:db8::5"), std::string::npos) << out;
  EXPECT_NE(out.find("M," + soon + ",handed.test,0,10/300/mx.handed.test,20/300/mx2.handed.test"),
            std::string::npos)
      << out;
  for (const char* left : {"gone.", "late.", "bad.", "empty."})
    EXPECT_EQ(out.find(left), std::string::npos) << out;
}

}  // namespace
