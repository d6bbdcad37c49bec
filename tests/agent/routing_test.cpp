// Routing of recipient texts: local names, display names and comments,
// source routes, the percent hack, and the DIRECT and gateway settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/queue_run.h"
#include "tests/agent/agent_env.h"

using namespace agent;

namespace {

// Callers must pass valid dotted IPv4 text, because the result of inet_pton is not looked at.
in_addr Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// A small world: mailhost.test is this host (127.0.0.1), far.test and
// relay.test are other hosts, gw.test is a gateway; six.test (and the
// address 2001:db8::1) has IPv6 addresses only.
class FakeWorld : public RouteContext {
 public:
  // An empty gate stands for no gateway. With direct at 0 the destination itself must not be
  // resolved, and mail goes to the gateway or fails.
  std::string gate;
  int direct = 1;
  bool localResolves = true;
  // Counts the calls of Resolve for each host, failed ones too; LookupMx and LocalAddresses leave
  // no trace here. Tests that expect no lookup ask with count(), since operator[] would itself add
  // an entry.
  std::map<std::string, int> lookups;
  // The value is a dotted IPv4 address or the mark "v6". A host missing from this map does not
  // resolve at all, which is how nowhere.test, nogw.test and gone.test come to be unknown.
  std::map<std::string, std::string> hosts = {
      {"mailhost.test", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"far.test", "127.0.0.2"},
      {"relay.test", "127.0.0.3"},    {"gw.test", "127.0.0.4"},   {"six.test", "v6"},
      {"2001:db8::1", "v6"},
  };

  void Settings(Text<80>* g, int* d) override {
    *g = gate.c_str();
    *d = direct;
  }
  // A "v6" host gives true with an empty list, which is not the same as false: the host exists but
  // has no IPv4 address to compare with those of this host.
  bool Resolve(const char* host, std::vector<in_addr>* addrs) override {
    ++lookups[host];
    addrs->clear();
    auto it = hosts.find(host);
    if (it == hosts.end()) return false;
    if (it->second != "v6") addrs->push_back(Addr(it->second.c_str()));
    return true;
  }
  // The address must stay the one that hosts gives mailhost.test and localhost, or the rows that
  // expect local delivery for those names lose their ground.
  bool LocalAddresses(std::vector<in_addr>* addrs) override {
    if (!localResolves) return false;
    addrs->assign({Addr("127.0.0.1")});
    return true;
  }
  // The mail hosts of a domain, by preference; a domain not named has none.
  std::map<std::string, std::vector<MxHost>> mx;
  std::vector<std::string> mxTryAgain;  // domains whose name server fails
  // A domain in mxTryAgain fails even if mx names it too, as that list is searched first. The rows
  // of kCases leave both empty, so each domain there has no mail host records and its route rests
  // on Resolve.
  MxResult LookupMx(const char* domain, std::vector<MxHost>* out) override {
    out->clear();
    for (const std::string& d : mxTryAgain)
      if (d == domain) return MxResult::TryAgain;
    auto it = mx.find(domain);
    if (it == mx.end()) {
      out->clear();
      return MxResult::NoRecords;
    }
    *out = it->second;
    return MxResult::Found;
  }
};

// For a Local row only target is compared, and err counts for Error rows alone; the other fields
// are fillers there.
struct RouteCase {
  const char* name;
  const char* recip;
  const char* gate;
  int direct;
  Route::Kind kind;
  const char* target;  // Local: user; Remote: host; Error: reported host
  const char* addr;    // Remote/Error: the address given on
  int err;
};

const RouteCase kCases[] = {
    {"bare local name", "root", "", 1, Route::Local, "root", "", 0},
    {"local name in brackets", "<root>", "", 1, Route::Local, "root", "", 0},
    {"display name and comment", "Joe Root <root> (the admin)", "", 1, Route::Local, "root", "", 0},
    {"remote address", "<jane@far.test>", "", 1, Route::Remote, "far.test", "jane@far.test", 0},
    {"remote with display name", "Jane <jane@far.test> (work)", "", 1, Route::Remote, "far.test",
     "jane@far.test", 0},
    {"address of this host", "<root@mailhost.test>", "", 1, Route::Local, "root", "", 0},
    {"source route", "<@relay.test:jane@far.test>", "", 1, Route::Remote, "relay.test", "jane@far.test", 0},
    {"source route without colon", "<@relay.test>", "", 1, Route::Error, "@relay.test", "@relay.test", 4},
    {"source route through this host", "<@mailhost.test:jane@far.test>", "", 1, Route::Remote, "far.test",
     "jane@far.test", 0},
    {"percent hack to this host", "<jane%far.test@mailhost.test>", "", 1, Route::Remote, "far.test",
     "jane@far.test", 0},
    {"percent hack twice", "<root%localhost%mailhost.test@mailhost.test>", "", 1, Route::Local, "root", "",
     0},
    {"percent to another host is not rewritten", "<jane%x@far.test>", "", 1, Route::Remote, "far.test",
     "jane%x@far.test", 0},
    {"unknown host, no gateway", "<bob@nowhere.test>", "", 1, Route::Error, "nowhere.test",
     "bob@nowhere.test", 0},
    {"unknown host through the gateway", "<bob@nowhere.test>", "gw.test", 1, Route::Remote, "gw.test",
     "bob@nowhere.test", 0},
    {"not direct, no gateway", "<jane@far.test>", "", 0, Route::Error, "far.test", "jane@far.test", 0},
    {"not direct, gateway", "<jane@far.test>", "gw.test", 0, Route::Remote, "gw.test", "jane@far.test", 0},
    {"not direct, unknown gateway", "<jane@far.test>", "nogw.test", 0, Route::Error, "nogw.test",
     "jane@far.test", 0},
    {"gateway that is this host gets the mail", "<jane@far.test>", "mailhost.test", 0, Route::Remote,
     "mailhost.test", "jane@far.test", 0},
    {"local names are never looked up", "<joe>", "gw.test", 0, Route::Local, "joe", "", 0},
    {"IPv6 address literal", "<jane@[IPv6:2001:db8::1]>", "", 1, Route::Remote, "2001:db8::1",
     "jane@[IPv6:2001:db8::1]", 0},
    {"host with IPv6 addresses only", "<jane@six.test>", "", 1, Route::Remote, "six.test", "jane@six.test",
     0},
    {"IPv6 literal that is no address", "<jane@[IPv6:nothing]>", "", 1, Route::Error, "[IPv6:nothing]",
     "jane@[IPv6:nothing]", 0},
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  AgentEnv env;
};

TEST_P(RoutingTest, Routes) {
  const RouteCase& c = GetParam();
  // A new world for each row, so that no setting or lookup count carries over.
  FakeWorld world;
  world.gate = c.gate;
  world.direct = c.direct;
  const Route r = RouteRecipient(c.recip, world);
  // A wrong kind ends the test here, because the kind decides which fields of the route are
  // compared below.
  ASSERT_EQ(r.kind, c.kind);
  switch (c.kind) {
    case Route::Local:
      EXPECT_STREQ(r.user, c.target);
      break;
    case Route::Remote:
      EXPECT_STREQ(r.host, c.target);
      EXPECT_STREQ(r.longaddr, c.addr);
      break;
    case Route::Error:
      EXPECT_STREQ(r.host, c.target);
      EXPECT_STREQ(r.longaddr, c.addr);
      EXPECT_EQ(r.err, c.err);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RoutingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RouteCase>& info) {
                           // googletest allows only letters, digits and underscores in these names
                           // and wants each one unique. "unknown host, no gateway" becomes
                           // "unknown_host__no_gateway", so two rows must not differ in
                           // punctuation alone. The cast keeps isalnum defined for bytes above
                           // 127.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

TEST(RoutingLog, UnknownHostIsLookedUpTwiceThenTheGatewayIsNamed) {
  AgentEnv env;
  FakeWorld world;
  world.gate = "gw.test";
  RouteRecipient("<bob@nowhere.test>", world);
  // The first lookup and one retry both fail; the lookup of gw.test is counted under its own name.
  EXPECT_EQ(world.lookups["nowhere.test"], 2);
  EXPECT_TRUE(env.Logged("retrying host lookup for nowhere.test"));
  EXPECT_TRUE(env.Logged("sending mail for bob@nowhere.test by way of gw.test"));
  // The gateway route has no destination address to compare: no local check.
  EXPECT_EQ(world.lookups.count("mailhost.test"), 0u);
}

TEST(RoutingLog, NotDirectNeverResolvesTheDestination) {
  AgentEnv env;
  FakeWorld world;
  world.direct = 0;
  world.gate = "nogw.test";
  const Route r = RouteRecipient("<jane@far.test>", world);
  EXPECT_EQ(r.kind, Route::Error);
  EXPECT_EQ(world.lookups.count("far.test"), 0u);
  EXPECT_TRUE(env.Logged("failed to resolve the gateway nogw.test"));
}

TEST(RoutingLog, UnresolvableLocalNameSendsRemotely) {
  AgentEnv env;
  FakeWorld world;
  world.localResolves = false;
  const Route r = RouteRecipient("<root@mailhost.test>", world);
  EXPECT_EQ(r.kind, Route::Remote);
  EXPECT_STREQ(r.host, "mailhost.test");
  EXPECT_TRUE(env.Logged("local hostname lookup failed"));
}

// This host among a domain's mail hosts: it takes only mail that no host it
// prefers to itself would take, and never sends it back to itself.
TEST(RoutingMx, ThisHostAmongTheMailHosts) {
  AgentEnv env;
  struct Case {
    const char* name;
    std::vector<MxHost> mx;
    Route::Kind kind;
    std::vector<std::string> hosts;  // Remote: the hosts to try
  };
  // The list is cut at this host's own preference. In "backup" this host stands at 20, so far.test
  // at 10 stays and relay.test at 30 goes. With both at 10 nothing is strictly better than this
  // host, and the mail is local.
  const Case cases[] = {
      {"others only", {{10, "far.test"}, {20, "relay.test"}}, Route::Remote, {"far.test", "relay.test"}},
      {"backup", {{10, "far.test"}, {20, "mailhost.test"}, {30, "relay.test"}}, Route::Remote, {"far.test"}},
      {"most preferred", {{10, "mailhost.test"}, {20, "far.test"}}, Route::Local, {}},
      {"as preferred as another", {{10, "far.test"}, {10, "mailhost.test"}}, Route::Local, {}},
      {"IPv6 only host first", {{10, "six.test"}, {20, "far.test"}}, Route::Remote, {"six.test", "far.test"}},
      {"unresolvable first host kept",
       {{5, "gone.test"}, {10, "far.test"}, {20, "mailhost.test"}},
       Route::Remote,
       {"gone.test", "far.test"}},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    // example.test is not in hosts, so a route can come only from these records, not from an
    // address of the domain.
    world.mx["example.test"] = c.mx;
    const Route r = RouteRecipient("<jane@example.test>", world);
    ASSERT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == Route::Local) {
      EXPECT_STREQ(r.user, "jane") << c.name;
    } else {
      // The vectors are compared in order, so the hosts must also come by rising preference.
      EXPECT_EQ(r.mailHosts, c.hosts) << c.name;
      EXPECT_STREQ(r.longaddr, "jane@example.test") << c.name;
    }
  }
}

// Mail hosts without an address, or a name server that fails, keep the
// mail queued (or send it to the gateway): the domain's own address record
// is not taken for its mail host.
TEST(RoutingMx, NoUsableMailHostDefers) {
  AgentEnv env;
  for (const char* gate : {"", "gw.test"}) {
    FakeWorld unresolvable;
    unresolvable.gate = gate;
    // far.test does have an address in hosts, so a fall back to it would succeed and show up in
    // the lookup count checked below.
    unresolvable.mx["far.test"] = {{10, "gone.test"}};
    FakeWorld failing;
    failing.gate = gate;
    failing.mxTryAgain = {"far.test"};
    for (FakeWorld* world : {&unresolvable, &failing}) {
      const Route r = RouteRecipient("<jane@far.test>", *world);
      EXPECT_EQ(world->lookups.count("far.test"), 0u) << gate;
      if (*gate) {
        EXPECT_EQ(r.kind, Route::Remote) << gate;
        EXPECT_STREQ(r.host, "gw.test");
      } else {
        ASSERT_EQ(r.kind, Route::Error);
        // Not permanent means the mail may be tried again. The host reported is the domain of the
        // recipient, not the mail host gone.test.
        EXPECT_FALSE(r.permanent);
        EXPECT_STREQ(r.host, "far.test");
      }
    }
  }
}

// Error 0 gives the "Unknown host" line; another number, such as the 4 of a source route without a
// colon, is printed with the host. The two lines name sender and recipient in opposite order, and
// both calls return 0.
TEST(ErrorDeliverTest, LinesForUnknownHostAndOtherErrors) {
  AgentEnv env;
  EXPECT_EQ(ErrorDeliver("b", "<s@x>", "nowhere.test", "bob@nowhere.test", 0), 0);
  EXPECT_EQ(ErrorDeliver("b", "<s@x>", "@relay", "@relay", 4), 0);
  EXPECT_TRUE(env.Logged("Unknown host nowhere.test R=bob@nowhere.test S=<s@x>"));
  EXPECT_TRUE(env.Logged("Unknown error 4 H=@relay S=<s@x> R=@relay"));
}

}  // namespace
