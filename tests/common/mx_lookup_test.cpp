// Reading MX answers: preference order, null MX, a domain without MX, a
// missing domain, a failing server, and answers that do not parse.
#include "common/mx_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void Name(Bytes* b, const std::string& dotted) {
  std::size_t p = 0;
  while (p < dotted.size()) {
    std::size_t dot = dotted.find('.', p);
    if (dot == std::string::npos) dot = dotted.size();
    b->push_back((unsigned char)(dot - p));
    b->insert(b->end(), dotted.begin() + (long)p, dotted.begin() + (long)dot);
    p = dot + 1;
  }
  b->push_back(0);
}
void U16(Bytes* b, unsigned v) {
  b->push_back((unsigned char)(v >> 8));
  b->push_back((unsigned char)v);
}

// An answer to "MX of `domain`" with the given records and rcode.
Bytes Answer(const std::string& domain, const std::vector<std::pair<unsigned, std::string>>& mx,
             int rcode = 0) {
  Bytes b;
  U16(&b, 0x1234);
  U16(&b, 0x8180 | (unsigned)rcode);  // response, recursion, rcode
  U16(&b, 1);
  U16(&b, (unsigned)mx.size());
  U16(&b, 0);
  U16(&b, 0);
  Name(&b, domain);
  U16(&b, 15);
  U16(&b, 1);
  for (const auto& [pref, host] : mx) {
    b.push_back(0xc0);  // the question's name, compressed
    b.push_back(12);
    U16(&b, 15);
    U16(&b, 1);
    U16(&b, 0);
    U16(&b, 60);
    Bytes rdata;
    U16(&rdata, pref);
    if (host != ".")
      Name(&rdata, host);
    else
      rdata.push_back(0);
    U16(&b, (unsigned)rdata.size());
    b.insert(b.end(), rdata.begin(), rdata.end());
  }
  return b;
}

std::vector<std::string> Names(const std::vector<MxHost>& h) {
  std::vector<std::string> n;
  for (const MxHost& x : h) n.push_back(x.name);
  return n;
}

TEST(MxAnswerTest, Results) {
  std::vector<MxHost> hosts;
  Bytes a = Answer("far.test", {{20, "b.far.test"}, {10, "a.far.test"}, {20, "c.far.test"}});
  EXPECT_EQ(ParseMxAnswer(a.data(), (int)a.size(), &hosts), MxResult::Found);
  EXPECT_EQ(Names(hosts), (std::vector<std::string>{"a.far.test", "b.far.test", "c.far.test"}));

  a = Answer("far.test", {{0, "."}});
  EXPECT_EQ(ParseMxAnswer(a.data(), (int)a.size(), &hosts), MxResult::NullMx);
  EXPECT_TRUE(hosts.empty());

  a = Answer("far.test", {});
  EXPECT_EQ(ParseMxAnswer(a.data(), (int)a.size(), &hosts), MxResult::NoRecords);
  a = Answer("far.test", {}, 3);
  EXPECT_EQ(ParseMxAnswer(a.data(), (int)a.size(), &hosts), MxResult::NoDomain);
  a = Answer("far.test", {}, 2);
  EXPECT_EQ(ParseMxAnswer(a.data(), (int)a.size(), &hosts), MxResult::TryAgain);

  // Cut short anywhere: never a host read from beyond the answer.
  const Bytes full = Answer("far.test", {{10, "a.far.test"}});
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + (long)n);
    EXPECT_NE(ParseMxAnswer(cut.data(), (int)cut.size(), &hosts), MxResult::Found) << n;
  }
}

}  // namespace
