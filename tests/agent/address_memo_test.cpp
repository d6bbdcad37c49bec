// The agent's memo of host addresses: one lookup per name while the answer
// is young, a fresh one after, and failures never kept.
#include "agent/address_memo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

namespace {

sockaddr_storage V4(const char* text) {
  sockaddr_storage ss{};
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sin.sin_addr);
  return ss;
}

std::string Text(const std::vector<sockaddr_storage>& addrs) {
  std::string out;
  for (const sockaddr_storage& a : addrs) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    out += out.empty() ? buf : std::string(" ") + buf;
  }
  return out;
}

// A name service whose answers the test changes, counting the questions.
struct World {
  std::map<std::string, std::string> answers;  // name -> address
  std::map<std::string, int> asked;
  long long now = 1000;
  agent::AddressMemo memo{[this](const char* name, std::vector<sockaddr_storage>* addrs) {
                            ++asked[name];
                            addrs->clear();
                            const auto it = answers.find(name);
                            if (it == answers.end()) return false;
                            addrs->push_back(V4(it->second.c_str()));
                            return true;
                          },
                          [this] { return now; }, 5000};
  std::string Find(const char* name) {
    std::vector<sockaddr_storage> addrs;
    return memo.Find(name, &addrs) ? Text(addrs) : "none";
  }
};

TEST(AddressMemo, AnswersFromTheFirstLookupWhileItIsYoungThenAsksAgain) {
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

TEST(AddressMemo, AFailedLookupIsAskedAgainAtOnce) {
  World w;
  EXPECT_EQ(w.Find("new.test"), "none");
  w.answers["new.test"] = "192.0.2.7";
  EXPECT_EQ(w.Find("new.test"), "192.0.2.7");
  EXPECT_EQ(w.asked["new.test"], 2);
  // Other names have answers of their own.
  w.answers["other.test"] = "192.0.2.8";
  EXPECT_EQ(w.Find("other.test"), "192.0.2.8");
  EXPECT_EQ(w.Find("new.test"), "192.0.2.7");
  EXPECT_EQ(w.asked["new.test"], 2);
}

}  // namespace
