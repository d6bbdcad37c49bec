// DKIM: the relaxed forms of header fields and bodies, and the signing
// failures that leave a message unsigned. The signatures themselves are
// verified by an independent verifier in the MX integration test.
#include "agent/dkim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "tests/support/files.h"

using namespace agent;

namespace {

TEST(DkimRelaxed, HeaderFields) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // The examples of RFC 6376 3.4.5.
      {"A: X\r\n", "a:X\r\n"},
      {"B : Y\t\r\n\tZ  \r\n", "b:Y Z\r\n"},
      {"Subject:  two   blanks\t here ", "subject:two blanks here\r\n"},
      {"From:\r\n  Joe <joe@x.test>\r\n", "from:Joe <joe@x.test>\r\n"},
      {"X-Empty:\r\n", "x-empty:\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RelaxedHeader(c.in), c.out) << c.in;
}

TEST(DkimRelaxed, Bodies) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},  // RFC 6376 3.4.5
      {"", ""},
      {"\r\n\r\n", ""},
      {"no line end", "no line end\r\n"},
      {"a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"trailing \t\r\n \r\n", "trailing\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RelaxedBody(c.in), c.out) << c.in;
}

class DkimKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<ScratchDir>("dkim_test_");
    key = dir->path() + "/ed.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null").c_str()), 0);
    chmod(key.c_str(), 0600);
    settings.domain = "mailhost.test";
    settings.keys = {DkimKey{"ed1", key}};
  }
  std::unique_ptr<ScratchDir> dir;
  std::string key;
  DkimSettings settings;
};

TEST_F(DkimKeyTest, SignsTheUsualFieldsAndRefusesWhatItCannotSign) {
  std::string fields, why;
  const std::string msg =
      "Received: from x\r\nFrom: a@mailhost.test\r\nTo: b@far.test\r\nSubject: s\r\nX-Other: o\r\n"
      "Date: Thu, 31 Dec 2026 06:00:00 +0000\r\n\r\nbody\r\n";
  ASSERT_TRUE(SignMessage(msg, settings, 1798696800, &fields, &why)) << why;
  EXPECT_EQ(
      fields.rfind("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=mailhost.test; s=ed1;\r\n"
                   "\tt=1798696800; h=from:subject:date:to;\r\n\tbh=",
                   0),
      0u)
      << fields;
  EXPECT_EQ(fields.substr(fields.size() - 2), "\r\n");

  EXPECT_FALSE(SignMessage("To: b@far.test\r\n\r\nbody\r\n", settings, 0, &fields, &why));
  EXPECT_EQ(why, "the message has no From field");
  EXPECT_EQ(fields, "");
  // The key file's rule is the TLS key's: nobody else may read it.
  chmod(key.c_str(), 0644);
  EXPECT_FALSE(SignMessage(msg, settings, 0, &fields, &why));
  EXPECT_NE(why.find("may be used by others"), std::string::npos) << why;
}

// A key setting that names a FIFO (or anything else that is no regular
// file) is refused at once: opening it to look would wait for a writer
// that never comes, and hold every message that leaves.
TEST_F(DkimKeyTest, AKeyThatIsAFifoIsRefusedWithoutWaiting) {
  const std::string fifo = dir->path() + "/fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  settings.keys = {DkimKey{"ed1", fifo}};
  std::string fields, why;
  auto signing = std::async(std::launch::async, [&] {
    return SignMessage("From: a@mailhost.test\r\n\r\nbody\r\n", settings, 0, &fields, &why);
  });
  if (signing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the waiting open go, so that the test can end.
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    signing.wait();
    close(w);
    FAIL() << "the key was waited for";
  }
  EXPECT_FALSE(signing.get());
  EXPECT_NE(why.find("no regular file"), std::string::npos) << why;
}

}  // namespace
