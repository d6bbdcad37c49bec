// The sendmail command line, the reading of the message and its address
// fields.
#include "sendmail/sendmail.h"

#include <gtest/gtest.h>

using namespace sendmail;

namespace {

using Strings = std::vector<std::string>;

// Each row gives the arguments, whether they are accepted, and the options expected from them.
// Refused rows are checked only for the error text.
TEST(SendmailArguments, OptionsCallersUse) {
  struct Case {
    Strings args;
    bool ok;
    // Expected values of fromHeaders (-t) and ignoreDots (-i or -oi).
    bool t, i;
    std::string sender, name;
    char mode;
    Strings rcpts;
  };
  // Values may be attached, as in "-fann", or follow as the next argument. "never" belongs to -N
  // and must not turn up as a recipient, and one argument holding a comma list yields several
  // recipients. The sender keeps its angle brackets at this stage. Without -od the delivery mode
  // is 'b'. The refused rows cover unknown letters, flags run together as in "-tq", and -f without
  // its value.
  const Case cases[] = {
      // cron, mail(1), git send-email, scripts
      {{"-t", "-oi", "-oem"}, true, true, true, "", "", 'b', {}},
      {{"-i", "--", "joe", "a@far.test, b@far.test"},
       true,
       false,
       true,
       "",
       "",
       'b',
       {"joe", "a@far.test", "b@far.test"}},
      {{"-f", "<ann@x.test>", "-F", "Ann X", "-odi", "joe"},
       true,
       false,
       false,
       "<ann@x.test>",
       "Ann X",
       'i',
       {"joe"}},
      {{"-fann", "-FAnn", "-odq", "-oee", "-om", "-v", "-N", "never", "-B8BITMIME", "joe"},
       true,
       false,
       false,
       "ann",
       "Ann",
       'q',
       {"joe"}},
      {{"-r", "<>", "joe"}, true, false, false, "<>", "", 'b', {"joe"}},
      {{"-x"}, false, false, false, "", "", 'b', {}},
      {{"-odx"}, false, false, false, "", "", 'b', {}},
      {{"-tq"}, false, false, false, "", "", 'b', {}},
      {{"-f"}, false, false, false, "", "", 'b', {}},
      {{"-bs"}, false, false, false, "", "", 'b', {}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Options o;
    std::string error;
    ASSERT_EQ(ParseArguments("/usr/sbin/sendmail", c.args, &o, &error), c.ok) << error;
    if (!c.ok) {
      // The message has to name the argument that was refused, which is the last one in every
      // refused row.
      EXPECT_NE(error.find(c.args.back()), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(o.mode, Options::Deliver);
    EXPECT_EQ(o.fromHeaders, c.t);
    EXPECT_EQ(o.ignoreDots, c.i);
    EXPECT_EQ(o.sender, c.sender);
    EXPECT_EQ(o.fullName, c.name);
    EXPECT_EQ(o.deliveryMode, c.mode);
    EXPECT_EQ(o.recipients, c.rcpts);
  }
}

// The mode can come from the name the program was called by, with its directory ignored, or from
// an option: mailq without arguments equals -bp. The interval in -q30m is accepted and still
// selects RunQueue.
TEST(SendmailArguments, QueueModesAndTheInstallation) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseArguments("/usr/bin/mailq", {}, &o, &error));
  EXPECT_EQ(o.mode, Options::ListQueue);
  Options p;
  ASSERT_TRUE(ParseArguments("sendmail", {"-C", "/srv/mail", "-bp"}, &p, &error));
  EXPECT_EQ(p.mode, Options::ListQueue);
  EXPECT_EQ(p.installDir, "/srv/mail");
  Options q;
  ASSERT_TRUE(ParseArguments("sendmail", {"-q30m"}, &q, &error));
  EXPECT_EQ(q.mode, Options::RunQueue);
}

// A line end or another control character in an address or a name would
// add lines of its own to the spool entry's envelope (a recipient, a body
// path) or commands to an SMTP conversation: the command line is refused.
TEST(SendmailArguments, ControlCharactersInAddressesAndNamesRefused) {
  // Covers every way in: plain recipients, lists after "--", and -f and -F with attached or
  // separate values. The explicit length 4 keeps the NUL inside the string, which would otherwise
  // end at "jo". DEL counts as a control character too.
  const Strings cases[] = {
      {"joe\nQ/etc/shadow"},
      {"--", "a@x.test, joe\r\nRCPT TO:<b@x.test>"},
      {"-f", "ann\nR<far@y.test>", "joe"},
      {"-fann\r", "joe"},
      {"-F", "Ann\nBcc: far@y.test", "joe"},
      {std::string("jo\0e", 4)},
      {"jo\x7f"},
  };
  for (const Strings& args : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseArguments("sendmail", args, &o, &error)) << args.back();
    EXPECT_NE(error.find("control character"), std::string::npos) << error;
  }
  EXPECT_TRUE(HasControlCharacter("joe\r"));
  // The two UTF-8 bytes of ö lie above 0x7f. They are negative where char is signed, so a bare
  // "less than space" test would wrongly refuse the name.
  EXPECT_FALSE(HasControlCharacter("J\xc3\xb6rg <j@x.test>"));
}

// The last argument, 1000, is the caller. Ownership alone is not enough: root's own file is
// refused with mode 0662, because others may write to it. The leading 0100000 marks a regular
// file.
TEST(SendmailArguments, SettingsFileOfTheCurrentDirectoryTrustedOnlyFromTheCallerOrRoot) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool trusted;
  };
  const Case cases[] = {
      {1000, 0100644, true},   // the caller's own
      {0, 0100644, true},      // root's
      {1001, 0100644, false},  // another user's, left in /tmp say
      {1000, 0100666, false},  // anyone may change it
      {0, 0100662, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrustedSettingsFile(c.owner, c.mode, 1000), c.trusted) << c.owner << " " << std::oct << c.mode;
}

// LF and CR LF both end a line, and a last line without an ending still counts. With dots ignored
// ".." stays as it is; no dot is taken away. Just one CR is removed before the LF, so "a\r\r\n"
// keeps the other, and empty input gives no lines at all, not one empty line.
TEST(SendmailMessage, LoneDotEndsTheInputUnlessIgnored) {
  const std::string in = "Subject: x\r\n\r\none\n.\n..\nlast";
  EXPECT_EQ(SplitMessage(in, false), (Strings{"Subject: x", "", "one"}));
  EXPECT_EQ(SplitMessage(in, true), (Strings{"Subject: x", "", "one", ".", "..", "last"}));
  EXPECT_EQ(SplitMessage("a\r\r\n", true), (Strings{"a\r"}));
  EXPECT_EQ(SplitMessage("", true), Strings{});
}

TEST(SendmailMessage, AddressLists) {
  const std::pair<const char*, Strings> cases[] = {
      {"joe", {"joe"}},
      {"a@x.test, b@y.test", {"a@x.test", "b@y.test"}},
      {"\"Doe, Jane\" <jane@x.test>, Bob (the boss) <bob@x.test>", {"jane@x.test", "bob@x.test"}},
      {"jane@x.test (Jane, at home)", {"jane@x.test"}},
      {"friends: a@x.test, b@x.test;, c@x.test", {"a@x.test", "b@x.test", "c@x.test"}},
      {"undisclosed-recipients:;", {}},
      {"<@relay.test:joe@x.test>", {"joe@x.test"}},
      {"\"j doe\"@x.test", {"\"j doe\"@x.test"}},
      {" , ,", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseAddressList(text), want) << text;
}

// Field names match in any case, and indented lines belong to the field above. Bcc recipients are
// collected by ReadHeader, so it must see the message before WithoutBcc takes that field out
// together with its continuation line.
TEST(SendmailMessage, HeaderRecipientsAndBccRemoved) {
  const Strings msg = {"From: ann@x.test",
                       "To: joe,",
                       " b@y.test",
                       "cc: c@y.test",
                       "BCC: hidden@y.test,",
                       "\tother@y.test",
                       "Subject: Bcc: not a field here",
                       "",
                       "Bcc: in the body stays"};
  const HeaderInfo h = ReadHeader(msg);
  EXPECT_EQ(h.recipients, (Strings{"joe", "b@y.test", "c@y.test", "hidden@y.test", "other@y.test"}));
  EXPECT_TRUE(h.hasFrom);
  EXPECT_FALSE(h.hasDate);
  // Seven physical lines, counting both continuations but not the empty line that closes the
  // header.
  EXPECT_EQ(h.headerLines, 7u);
  EXPECT_TRUE(h.endsWithEmptyLine);
  EXPECT_EQ(WithoutBcc(msg), (Strings{"From: ann@x.test", "To: joe,", " b@y.test", "cc: c@y.test",
                                      "Subject: Bcc: not a field here", "", "Bcc: in the body stays"}));
  // Text that is no header at all.
  const HeaderInfo none = ReadHeader({"hello there", "Bcc: x"});
  // The first line is no field, so the header is empty and the "Bcc: x" after it counts as body
  // text.
  EXPECT_EQ(none.headerLines, 0u);
  EXPECT_TRUE(none.recipients.empty());
}

// Case is ignored in the whole address, and the first spelling and its position are kept: "Joe"
// gives way to the earlier "joe".
TEST(SendmailMessage, RecipientsNamedTwiceGetOneCopy) {
  EXPECT_EQ(WithoutRepeats({"joe", "a@x.test", "Joe", "b@x.test", "A@X.test"}),
            (Strings{"joe", "a@x.test", "b@x.test"}));
}

// "<>", the null sender, and an empty string both give an empty result. A display name is
// stripped, while a bare user name is returned without a domain being added.
TEST(SendmailMessage, EnvelopeSender) {
  EXPECT_EQ(EnvelopeSender("<>"), "");
  EXPECT_EQ(EnvelopeSender(""), "");
  EXPECT_EQ(EnvelopeSender("Ann <ann@x.test>"), "ann@x.test");
  EXPECT_EQ(EnvelopeSender("ann"), "ann");
}

}  // namespace
