// The command line: which job a text asks for, and the options of the
// compose and file forms.
#include "agent/agent_window.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/agent_state.h"
#include "tests/agent/agent_env.h"

using namespace agent;

namespace {

// The expected interactive flag has no column here, since the loop derives it from the command.
struct JobCase {
  const char* text;
  unsigned command;
  bool autoStart;
  bool aproc;
};

// The rows pin near misses: "SEND" opens a new message while "send" is taken as one item to
// process, and "-qr -x" gives CMD_PROCESS_ALL while "-qr-x", without the blank, gives
// CMD_PROCESS_ONE.
TEST(ClassifyCommandLineTest, Table) {
  const JobCase cases[] = {
      {"", CMD_LOGON, false, false},
      {"-qr", CMD_LOGON, false, false},
      {"SEND", CMD_CREATE_MSG, true, false},
      {"send", CMD_PROCESS_ONE, true, false},
      {"-qr -x", CMD_PROCESS_ALL, false, true},
      {"-qr-x", CMD_PROCESS_ONE, true, false},
      {"-sq x", CMD_SHOW_QUEUES, true, false},
      {"-f letter.txt -t joe", CMD_SEND_FILE, true, false},
      {"-i \x7f/tmp/a.tmp\x7f -s \x7fRe: x\x7f", CMD_COMPOSE_PREFILLED, true, false},
      {"-t joe@far.test", CMD_COMPOSE_PREFILLED, true, false},
      {"C:\\MAIL\\SPOOL\\QHDR1A2B.SMT", CMD_PROCESS_ONE, true, false},
  };
  for (const JobCase& c : cases) {
    const CommandLineJob job = ClassifyCommandLine(c.text);
    EXPECT_EQ(job.command, c.command) << c.text;
    // Just the logon job is interactive, so "" and "-qr" expect true and the other rows false.
    EXPECT_EQ(job.interactive, c.command == CMD_LOGON) << c.text;
    EXPECT_EQ(job.autoStart, c.autoStart) << c.text;
    EXPECT_EQ(job.aproc, c.aproc) << c.text;
  }
}

// The middle fields are the values expected in the agent's globals after the parse; result is what
// ParseParams returns, 0 for the row with the unknown option -x.
struct ParamCase {
  const char* text;
  const char* to;
  const char* cc;
  const char* subject;
  const char* file;
  int regist;
  int result;
};

TEST(ParseParamsTest, Table) {
  AgentEnv env;
  // Text between \x7f marks is taken literally and the marks are dropped, so
  // "pre\x7f-mid-\x7fpost" gives "pre-mid-post". The literal around "a" is split because a hex
  // escape swallows following hex digits: "\x7fa" would be one escape. At -x the parse ends, so
  // "never" does not reach the subject.
  const ParamCase cases[] = {
      {"-f letter.txt -t joe -s hello world", "joe", "", "hello world", "letter.txt", 0, 1},
      {"junk before -t joe", "joe", "", "", "", 0, 1},
      {"-s \x7fRe: a - b -c\x7f -t joe", "joe", "", "Re: a - b -c", "", 0, 1},
      {"-i \x7f/tmp/PAB00001.tmp\x7f -t \x7fJoe User <joe@far.test>\x7f -s \x7fx\x7f", "joe@far.test", "",
       "x", "/tmp/PAB00001.tmp", 0, 1},
      {"-t joe@far.test (Joe) -c Ann <ann@far.test>", "joe@far.test ", "ann@far.test", "", "", 0, 1},
      {"-s \x7f spaced \x7f -t x", "x", "", " spaced ", "", 0, 1},
      {"-s \x7f"
       "a\x7f\x7f b\x7f"
       "c\x7f -t x",
       "x", "", "abc", "", 0, 1},
      {"-s pre\x7f-mid-\x7fpost -t x", "x", "", "pre-mid-post", "", 0, 1},
      {"-r -f f.txt -t joe", "joe", "", "", "f.txt", 1, 1},
      {"-t joe -", "joe", "", "", "", 0, 1},
      {"-t joe\r\n-s after the line end", "joe", "", "", "", 0, 1},
      {"-t Joe <joe@x> -x -s never", "Joe <joe@x>", "", "", "", 0, 0},
      // An option letter counts only at the start of a word.
      {"-f msg.txt -t user@unreachable-dns.test", "user@unreachable-dns.test", "", "", "msg.txt", 0, 1},
      {"-s re-send -t a-b@c-d.test -c x-y -r", "a-b@c-d.test", "x-y", "re-send", "", 1, 1},
      {"-s one\x7f two\x7f-t joe", "joe", "", "one two", "", 0, 1},
  };
  for (const ParamCase& c : cases) {
    // Stale values show that the parse resets what a text does not mention: "junk before -t joe"
    // must leave an empty subject and bRegist 0. The other globals carry over from the row before.
    szSubject = "stale";
    bRegist = 1;
    EXPECT_EQ(ParseParams(c.text), c.result) << c.text;
    EXPECT_STREQ(szRecipients, c.to) << c.text;
    EXPECT_STREQ(szCC, c.cc) << c.text;
    EXPECT_STREQ(szSubject, c.subject) << c.text;
    EXPECT_STREQ(szBdyName, c.file) << c.text;
    EXPECT_EQ(bRegist, c.regist) << c.text;
  }
}

// An unknown option is refused even after a valid start, as in "-qr -x --verbose", but "--help"
// between \x7f marks is plain subject text and passes.
TEST(CheckAgentCommandLineTest, NewWordsAreAnsweredOrRefused) {
  const struct {
    const char* text;
    CommandLineVerdict verdict;
  } cases[] = {
      {"", CommandLineVerdict::Go},
      {"-qr -x", CommandLineVerdict::Go},
      {"-sq -x", CommandLineVerdict::Go},
      {"SEND", CommandLineVerdict::Go},
      {"C:\\MAIL\\SPOOL\\QHDR1A2B.SMT", CommandLineVerdict::Go},
      {"-r -f a-b.txt -t x@a-b.test -c y -s s -i z", CommandLineVerdict::Go},
      {"-t joe -x", CommandLineVerdict::Go},  // the agent's own letter: its message box
      {"-s \x7f--help -z\x7f -t joe", CommandLineVerdict::Go},
      {"--help", CommandLineVerdict::Done},
      {"-f a -t b --version", CommandLineVerdict::Done},
      {"-z", CommandLineVerdict::Refused},
      {"-f a -t b -Z", CommandLineVerdict::Refused},
      {"-qr -x --verbose", CommandLineVerdict::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAgentCommandLine(c.text), c.verdict) << c.text;
}

TEST(ParseParamsTest, UnknownOptionIsShownInAMessageBox) {
  AgentEnv env;
  std::string shown, caption;
  // The lambda copies both texts into the locals and returns IDOK as the answer to the box.
  SetMessageBoxDriver([&](const char* text, const char* cap, UINT) {
    shown = text;
    caption = cap;
    return IDOK;
  });
  ParseParams("-t joe -x more -s s");
  // The driver holds references to shown and caption, so it must be removed before they go out of
  // scope.
  SetMessageBoxDriver(nullptr);
  // The box shows the rest of the command line from the unknown option on, not just "-x".
  EXPECT_EQ(shown, "-x more -s s");
  EXPECT_EQ(caption, "WS_ORVEX unknown arg");
}

}  // namespace
