// The 7-bit form of 8-bit messages for servers without 8BITMIME, and the
// random order of equally preferred mail hosts.
#include "agent/seven_bit.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/queue_run.h"

using namespace agent;

namespace {

TEST(QuotedPrintable, EncodesWhatMustBeAndKeepsLines) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text\r\n", "plain text\r\n"},
      {"K\xc3\xb6ln = 100\r\n", "K=C3=B6ln =3D 100\r\n"},
      {"trailing blank \r\nand tab\t\r\n", "trailing blank=20\r\nand tab=09\r\n"},
      {"no line end \xff", "no line end =FF"},
      {"bare\rcr and\nlf\r\n", "bare=0Dcr and=0Alf\r\n"},
      // A long line is broken softly at 75 characters and an "=".
      {std::string(80, 'x') + "\r\n", std::string(75, 'x') + "=\r\n" + std::string(5, 'x') + "\r\n"},
      // An encoded byte is never split by a soft break.
      {std::string(74, 'x') + "\xe9" + "\r\n", std::string(74, 'x') + "=\r\n=E9\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeQuotedPrintable(c.in), c.out) << c.in;
  const std::string big = EncodeQuotedPrintable(std::string(1000, '\xe4') + "\r\n");
  std::size_t pos = 0, next;
  while ((next = big.find("\r\n", pos)) != std::string::npos) {
    EXPECT_LE(next - pos, 76u);
    pos = next + 2;
  }
}

TEST(SevenBit, MessagesAndParts) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"7-bit message stays", "Subject: hi\r\n\r\nplain\r\n", "Subject: hi\r\n\r\nplain\r\n"},
      {"no MIME headers: they are added", "Subject: hi\r\n\r\nK\xf6ln\r\n",
       "Subject: hi\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=unknown-8bit\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nK=F6ln\r\n"},
      {"8bit encoding replaced",
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
       "Subject: x\r\n\r\n\xc3\xa9\r\n",
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nSubject: x\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n=C3=A9\r\n"},
      {"multipart: only the 8-bit part changes",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"b1\"\r\n\r\npre\r\n--b1\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xe9t\xe9\r\n"
       "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"
       "--b1--\r\nepilogue\r\n",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"b1\"\r\n\r\npre\r\n--b1\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "=E9t=E9\r\n"
       "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"
       "--b1--\r\nepilogue\r\n"},
  };
  for (const Case& c : cases) {
    const std::string got = ConvertToSevenBit(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    // Headers may keep 8-bit bytes (their charset is unknown); bodies not.
    EXPECT_FALSE(HasEightBitBytes(got.substr(got.find("\r\n\r\n")))) << c.what;
  }
}

// A message nested deeper than any mail program makes (an attached message
// in an attached message, a multipart in a multipart, a hundred thousand
// times) is still converted, in time, without running out of stack: the
// parts below a depth are converted whole.
TEST(SevenBit, DeeplyNestedPartsConvertedWithinBounds) {
  for (const std::string& level : {std::string("Content-Type: message/rfc822\r\n\r\n"),
                                   std::string("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n")}) {
    std::string msg = "From: a@x.test\r\n";
    for (int i = 0; i < 100000; ++i) msg += level;
    msg += "Subject: deep\r\n\r\ncaf\xc3\xa9\r\n";
    const std::string out = ConvertToSevenBit(msg);
    EXPECT_FALSE(HasEightBitBytes(out));
    EXPECT_NE(out.find("caf=C3=A9"), std::string::npos);
  }
}

TEST(MailHosts, EqualPreferencesShuffledOrderByPreferenceKept) {
  std::set<std::string> firsts;
  for (int i = 0; i < 200; i++) {
    std::vector<MxHost> mx = {{10, "a"}, {10, "b"}, {10, "c"}, {20, "d"}, {30, "e"}, {30, "f"}};
    ShuffleEqualPreferences(&mx);
    firsts.insert(mx[0].name);
    EXPECT_EQ(mx[3].name, "d");
    for (std::size_t k = 1; k < mx.size(); k++) EXPECT_LE(mx[k - 1].preference, mx[k].preference);
    EXPECT_EQ(std::set<std::string>({mx[4].name, mx[5].name}), std::set<std::string>({"e", "f"}));
  }
  EXPECT_EQ(firsts, std::set<std::string>({"a", "b", "c"}));
}

}  // namespace
