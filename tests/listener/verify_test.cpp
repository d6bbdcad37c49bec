// The recipient check of RCPT and VRFY: local users, aliases, other hosts,
// the relay rule, the percent and source-route rewrites, and the record an
// accepted RCPT leaves in the header file.
#include "listener/relaynets.h"
#include "tests/listener/smtp_session_test.h"

using namespace listener;

namespace {

struct RcptCase {
  std::string given;   // the text from "<" on
  std::string peer;    // client address
  std::string reply;   // the only reply
  std::string record;  // the R record's value; empty: refused, nothing recorded
};

class RecipientCheck : public SessionTest, public ::testing::WithParamInterface<RcptCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    IniWriteText("_SMTP", "RELAYNETS", "127.0.0.1, 127.0.3.0/24");
  }
};

TEST_P(RecipientCheck, RcptRepliesOnceAndRecords) {
  const RcptCase& tc = GetParam();
  const int k = Open(tc.peer.c_str());
  const std::string hdr = NativePath(CONNECTS[k].spool.newname);
  const std::string q = "Q" + std::string(CONNECTS[k].spool.bdyname) + "\r\n";
  EXPECT_EQ(Say(k, "RCPT TO:" + tc.given + "\r\n"), (std::vector<std::string>{tc.reply}));
  dfflush(CONNECTS[k].spool.hdrfp);
  EXPECT_EQ(ReadFile(hdr), tc.record.empty() ? q : q + "R" + tc.record + "\r\n");
  EXPECT_EQ(CONNECTS[k].flags, tc.record.empty() ? SMTP_COMMAND : SMTP_HAVE_RCPT);
}

TEST_P(RecipientCheck, VrfyRepliesAlikeAndRecordsNothing) {
  const RcptCase& tc = GetParam();
  const int k = Open(tc.peer.c_str());
  const std::string hdr = NativePath(CONNECTS[k].spool.newname);
  EXPECT_EQ(Say(k, "VRFY " + tc.given + "\r\n"), (std::vector<std::string>{tc.reply}));
  dfflush(CONNECTS[k].spool.hdrfp);
  EXPECT_EQ(ReadFile(hdr), "Q" + std::string(CONNECTS[k].spool.bdyname) + "\r\n");
}

const char* kRelay = "127.0.0.1";
const char* kOutside = "127.0.0.2";

INSTANTIATE_TEST_SUITE_P(
    Addresses, RecipientCheck,
    ::testing::Values(
        RcptCase{"<root>", kOutside, "250 ok, its for <root>", "<root>"},
        RcptCase{"<JOE>", kOutside, "250 ok, its for <JOE>", "<JOE>"},
        RcptCase{"<postmaster>", kOutside, "250 ok, its for <root>", "<root>"},
        RcptCase{"<PostMaster>", kOutside, "250 ok, its for <root>", "<root>"},
        // An alias whose target is on another host is accepted from anyone.
        RcptCase{"<author>", kOutside, "250 ok, its for <someone@else.test>", "<someone@else.test>"},
        RcptCase{"<nobody>", kRelay, "503 unknown user <nobody>", ""},
        RcptCase{"<>", kRelay, "503 unknown user <>", ""},
        RcptCase{"<root", kOutside, "250 ok, its for <root", "<root"},
        RcptCase{"<root@mailhost.test>", kOutside, "250 ok, its for <root@mailhost.test>",
                 "<root@mailhost.test>"},
        RcptCase{"<postmaster@mailhost.test>", kOutside, "250 ok, its for <root>", "<root>"},
        RcptCase{"<nobody@mailhost.test>", kRelay, "503 unknown user <nobody@mailhost.test>", ""},
        // Any address of this host counts, in the order the lookup gives.
        RcptCase{"<joe@multi.test>", kOutside, "250 ok, its for <joe@multi.test>", "<joe@multi.test>"},
        // Only the first address of the domain is compared.
        RcptCase{"<joe@late.test>", kOutside, "550 relaying denied", ""},
        RcptCase{"<x@nohost.test>", kRelay, "503 unknown host nohost.test", ""},
        // No answer from the name server is no verdict: the client tries again.
        RcptCase{"<x@servfail.test>", kRelay, "451 4.4.3 temporary failure looking up servfail.test", ""},
        RcptCase{"<x@noserver.test>", kOutside, "451 4.4.3 temporary failure looking up noserver.test", ""},
        RcptCase{"<x%servfail.test@mailhost.test>", kRelay,
                 "451 4.4.3 temporary failure looking up servfail.test", ""},
        // An address literal is the host at that address: this host's own,
        // or another one under the relay rule; a malformed one is no host.
        RcptCase{"<joe@[127.0.0.6]>", kOutside, "250 ok, its for <joe@[127.0.0.6]>", "<joe@[127.0.0.6]>"},
        RcptCase{"<postmaster@[127.0.0.1]>", kOutside, "250 ok, its for <root>", "<root>"},
        RcptCase{"<nobody@[127.0.0.1]>", kRelay, "503 unknown user <nobody@[127.0.0.1]>", ""},
        RcptCase{"<x@[127.0.0.9]>", kRelay, "250 ok, its for <x@[127.0.0.9]>", "<x@[127.0.0.9]>"},
        RcptCase{"<x@[127.0.0.9]>", kOutside, "550 relaying denied", ""},
        RcptCase{"<x@[127.0.0.999]>", kRelay, "503 unknown host [127.0.0.999]", ""},
        // An IPv6 literal is another host's, under the relay rule.
        RcptCase{"<x@[IPv6:2001:db8::1]>", kRelay, "250 ok, its for <x@[IPv6:2001:db8::1]>",
                 "<x@[IPv6:2001:db8::1]>"},
        RcptCase{"<x@[IPv6:2001:db8::1]>", kOutside, "550 relaying denied", ""},
        RcptCase{"<x@[IPv6:no]>", kRelay, "503 unknown host [IPv6:no]", ""},
        // A domain with mail hosts and no address of its own is another host's.
        RcptCase{"<x@mxonly.test>", kRelay, "250 ok, its for <x@mxonly.test>", "<x@mxonly.test>"},
        RcptCase{"<x@mxonly.test>", kOutside, "550 relaying denied", ""},
        RcptCase{"<x@other.test>", kRelay, "250 ok, its for <x@other.test>", "<x@other.test>"},
        RcptCase{"<x@other.test>", "127.0.3.77", "250 ok, its for <x@other.test>", "<x@other.test>"},
        RcptCase{"<x@other.test>", kOutside, "550 relaying denied", ""},
        // The percent rule: the rewritten address is checked as if given.
        RcptCase{"<x%other.test@mailhost.test>", kRelay, "250 ok, its for <x@other.test>", "x@other.test"},
        RcptCase{"<x%other.test@mailhost.test>", kOutside, "550 relaying denied", ""},
        RcptCase{"<root%mailhost.test@mailhost.test>", kOutside, "250 ok, its for <root@mailhost.test>",
                 "root@mailhost.test"},
        RcptCase{"<postmaster%mailhost.test@mailhost.test>", kOutside, "250 ok, its for <root>", "<root>"},
        RcptCase{"<nobody%mailhost.test@mailhost.test>", kRelay, "503 unknown user <nobody@mailhost.test>",
                 ""},
        RcptCase{"<x%nohost.test@mailhost.test>", kRelay, "503 unknown host nohost.test", ""},
        RcptCase{"<a%b%mailhost.test@mailhost.test>", kRelay, "503 unknown host b", ""},
        // Two at signs: the part before the last one is checked in its place.
        RcptCase{"<x@other.test@mailhost.test>", kRelay, "250 ok, its for <x@other.test>", "x@other.test"},
        RcptCase{"<x@other.test@mailhost.test>", kOutside, "550 relaying denied", ""},
        RcptCase{"<joe@mailhost.test@mailhost.test>", kOutside, "250 ok, its for <joe@mailhost.test>",
                 "joe@mailhost.test"}));

TEST_F(SessionTest, LocalHostThatDoesNotResolveMakesEveryDomainRemote) {
  IniWriteText("_SMTP", "RELAYNETS", "127.0.0.1");
  szLocalHost = "unresolvable.test";
  const int relay = Open("127.0.0.1");
  EXPECT_EQ(Say(relay, "RCPT TO:<x@other.test>\r\n"),
            (std::vector<std::string>{"250 ok, its for <x@other.test>"}));
  const int outside = Open("127.0.0.2");
  EXPECT_EQ(Say(outside, "RCPT TO:<x@other.test>\r\n"), (std::vector<std::string>{"550 relaying denied"}));
}

TEST_F(SessionTest, AliasTargetLongerThanTheGivenTextStaysWhole) {
  const std::string target = std::string(70, 't') + "@else.test";
  IniWriteText("_aliases", "a", target.c_str());
  const int k = Open();
  // The given text is short and at the very end of a long line.
  const std::string line = "RCPT" + std::string(498, ' ') + "<a>\r\n";
  EXPECT_EQ(Say(k, line), (std::vector<std::string>{"250 ok, its for <" + target.substr(0, 78) + ">"}));
  dfflush(CONNECTS[k].spool.hdrfp);
  const std::string hdr = ReadFile(NativePath(CONNECTS[k].spool.newname));
  EXPECT_NE(hdr.find("R<" + target.substr(0, 78) + ">\r\n"), std::string::npos);
}

TEST_F(SessionTest, UserListThatCannotBeReadRefusesLocalNames) {
  ASSERT_EQ(unlink((root + "/MAIL/CFG/USERS.SYS").c_str()), 0);
  const int k = Open();
  EXPECT_EQ(Say(k, "RCPT TO:<root>\r\n"), (std::vector<std::string>{"503 unknown user <root>"}));
  // An alias of a user is no better: without the list it ends at no user.
  EXPECT_EQ(Say(k, "RCPT TO:<postmaster>\r\n"), (std::vector<std::string>{"503 unknown user <postmaster>"}));
  // One that ends at another host does not need the list.
  EXPECT_EQ(Say(k, "RCPT TO:<author>\r\n"),
            (std::vector<std::string>{"250 ok, its for <someone@else.test>"}));
}

TEST_F(SessionTest, AliasThatEndsNowhereMailCanGoIsAnUnknownUser) {
  // What an administrator could have written into the settings by hand.
  const struct {
    const char* alias;
    const char* target;
    const char* why;
  } aliases[] = {
      {"tmpfile", "/tmp/x", "\"/tmp/x\" is a file path, not an address"},
      {"runner", "|/bin/sh -c id", "\"|/bin/sh -c id\" is a program, not an address"},
      {"self", "<SELF>", "it leads back to \"SELF\" (an alias loop)"},
      {"aa", "bb", "it leads back to \"aa\" (an alias loop)"},
      {"gone", "nobody", "\"nobody\" is no user or alias"},
  };
  IniWriteText("_aliases", "bb", "aa");
  for (const auto& a : aliases) IniWriteText("_aliases", a.alias, a.target);
  // A chain of aliases is followed to its end, which the R record names.
  IniWriteText("_aliases", "boss", "<postmaster>");
  const int k = Open("127.0.0.2");
  for (const auto& a : aliases) {
    SCOPED_TRACE(a.alias);
    const std::string given = std::string("<") + a.alias + ">";
    EXPECT_EQ(Say(k, "RCPT TO:" + given + "\r\n"), (std::vector<std::string>{"503 unknown user " + given}));
    EXPECT_TRUE(LogHas(std::string("[E] alias ") + a.alias + " refused: " + a.why));
  }
  EXPECT_EQ(Say(k, "RCPT TO:<boss>\r\n"), (std::vector<std::string>{"250 ok, its for <root>"}));
  dfflush(CONNECTS[k].spool.hdrfp);
  EXPECT_EQ(ReadFile(NativePath(CONNECTS[k].spool.newname)),
            "Q" + std::string(CONNECTS[k].spool.bdyname) + "\r\nR<root>\r\n");
}

struct NetCase {
  const char* list;
  const char* address;
  bool inside;
};

class RelayNets : public ::testing::TestWithParam<NetCase> {};

TEST_P(RelayNets, AddressInList) {
  in_addr a{};
  a.s_addr = inet_addr(GetParam().address);
  EXPECT_EQ(AddressInNetList(a, GetParam().list), GetParam().inside)
      << GetParam().list << " " << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RelayNets,
    ::testing::Values(
        NetCase{kDefaultRelayNets, "127.0.0.1", true}, NetCase{kDefaultRelayNets, "127.255.1.2", true},
        NetCase{kDefaultRelayNets, "128.0.0.1", false}, NetCase{"127.0.0.1", "127.0.0.2", false},
        NetCase{"127.0.0.1", "127.0.0.1", true}, NetCase{"10.0.0.0/8,127.0.0.2", "127.0.0.2", true},
        NetCase{"10.0.0.0/8 , 127.0.0.2", "10.200.0.1", true},
        NetCase{"192.168.1.0/24", "192.168.2.1", false}, NetCase{"0.0.0.0/0", "203.0.113.9", true},
        NetCase{"", "127.0.0.1", false}, NetCase{"junk 127.0.0.5/33 x/8", "127.0.0.5", false},
        NetCase{"127.0.0.4/32", "127.0.0.4", true}, NetCase{"127.0.0.9/31", "127.0.0.8", true}));

}  // namespace
