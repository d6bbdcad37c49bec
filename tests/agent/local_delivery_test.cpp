// Local delivery into mailbox files, the address history, and the mailbox
// format rules that every reader shares.
#include "agent/local_delivery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/locks.h"
#include "common/startup.h"
#include "formats/mailbox.h"
#include "platform/files.h"
#include "tests/agent/agent_env.h"

using namespace agent;

namespace {

const std::regex kSeparator(
    R"(From <sender@far\.test> (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");

// The fixture's users are root and joe. The alias boss leads to postmaster and on to root, while
// far ends at an outside address and so at no mailbox.
class LocalTest : public ::testing::Test {
 protected:
  AgentEnv env;
  // The line that starts with ">From" is no separator and must come back unchanged, because the
  // delivered text is compared with this string byte by byte.
  const std::string body = "Subject: hi\r\n\r\nline one\r\n>From the start\r\n";
  std::string bodyPath;
  void SetUp() override {
    env.SetUsers({"root", "joe"});
    bodyPath = env.spool() + "/DBDY0001.SMT";
    WriteFile(bodyPath, body);
    IniWriteText("_aliases", "postmaster", "root");
    IniWriteText("_aliases", "boss", "<postmaster>");
    IniWriteText("_aliases", "far", "someone@far.test");
  }
  std::string Box(const char* user) const { return env.mail() + "/" + user; }
  // The messages of a mailbox file: each separator checked, the texts returned.
  std::vector<std::string> Messages(const char* user) const {
    std::string data = ReadFile(Box(user));
    std::vector<std::string> texts;
    std::smatch m;
    while (!data.empty()) {
      // The search may also match further on, so the position is tested: anything in front of a
      // separator is reported as a failure.
      if (!std::regex_search(data, m, kSeparator) || m.position(0) != 0) {
        ADD_FAILURE() << "no separator at: " << data.substr(0, 60);
        break;
      }
      data = m.suffix();
      const std::size_t next = data.find("\r\nFrom ");
      // The CR LF found belongs to the message before it. In "hi\r\nFrom ..." next is 2, the text
      // is "hi\r\n", and the rest starts at 4 with "From ".
      texts.push_back(data.substr(0, next == std::string::npos ? data.size() : next + 2));
      data = next == std::string::npos ? "" : data.substr(next + 2);
    }
    return texts;
  }
};

TEST_F(LocalTest, FirstDeliveryCreatesTheMailboxAndTheSecondFollowsDirectly) {
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<sender@far.test>", "joe"), 1);
  // The user is found whatever the case and both messages land in the one file joe, while the log
  // below keeps the name as it was given.
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<sender@far.test>", "JOE"), 1);
  EXPECT_EQ(Messages("joe"), (std::vector<std::string>{body, body}));
  EXPECT_TRUE(env.Logged("Local delivery to joe from <sender@far.test>"));
  EXPECT_TRUE(env.Logged("Local successful to JOE from <sender@far.test>"));
  EXPECT_EQ(ListDir(env.mail() + "/LOCKS"), std::vector<std::string>{});
}

TEST_F(LocalTest, AliasesLeadToTheirUsersMailbox) {
  // Two alias steps, boss to "<postmaster>" to root, with the angle brackets removed and the case
  // ignored.
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<sender@far.test>", "Boss"), 1);
  EXPECT_EQ(Messages("root").size(), 1u);
}

TEST_F(LocalTest, OnlyUsersAndAliasesOfUsersGetAMailbox) {
  // Aliases written by hand that end at no user: a loop, a path, a program.
  IniWriteText("_aliases", "aa", "bb");
  // The second alias leads back to the first, in other case and in brackets, so the lookup has to
  // notice the loop to come to an end.
  IniWriteText("_aliases", "bb", "<AA>");
  IniWriteText("_aliases", "tmp", "/tmp/x");
  IniWriteText("_aliases", "run", "|id");
  const char* refused[] = {"nobody", "../joe", "..", "far", "CFG\\USERS.SYS", "", "aa", "tmp", "run"};
  for (const char* name : refused) {
    EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<sender@far.test>", name), 0) << name;
    EXPECT_TRUE(env.Logged(std::string("Local failed to ") + name + " from <sender@far.test>")) << name;
  }
  // The mail directory must hold nothing but its three subdirectories: a refused name leaves no
  // empty mailbox and no lock behind.
  EXPECT_EQ(ListDir(env.mail()), (std::vector<std::string>{"CFG", "LOCKS", "SPOOL"}));
}

TEST_F(LocalTest, UserFileEntryWithPathCharactersIsRefused) {
  // Being listed as a user is not enough. These names would give a path into a subdirectory and a
  // hidden file, so they are refused as mailbox names.
  env.SetUsers({"root", "a/b", ".hidden"});
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<>", "a/b"), 0);
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<>", ".hidden"), 0);
  EXPECT_EQ(ListDir(env.mail()), (std::vector<std::string>{"CFG", "LOCKS", "SPOOL"}));
}

TEST_F(LocalTest, MissingBodyDeliversNothing) {
  // The mailbox exists and is empty beforehand, so a separator written before the missing body was
  // noticed would show up in it.
  WriteFile(Box("joe"), "");
  EXPECT_EQ(LocalDeliver((env.spool() + "/DBDY9999.SMT").c_str(), "<>", "joe"), 0);
  EXPECT_EQ(ReadFile(Box("joe")), "");
  EXPECT_TRUE(env.Logged("Local failed to joe from <>"));
}

TEST_F(LocalTest, SymlinkedMailboxIsRefusedAndItsTargetUntouched) {
  const std::string target = env.mail() + "/../elsewhere";
  WriteFile(target, "mine\n");
  // The link is named like joe's mailbox and points outside the mail directory. Following it would
  // append mail to a file that is no mailbox.
  ASSERT_EQ(::symlink(target.c_str(), Box("joe").c_str()), 0);
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<>", "joe"), 0);
  EXPECT_EQ(ReadFile(target), "mine\n");
  EXPECT_TRUE(env.Logged("[E] mailbox " + env.suiteMail() + "\\joe is a symbolic link: refused"));
  EXPECT_TRUE(env.Logged("Local failed to joe from <>"));
}

TEST_F(LocalTest, LockedMailboxFailsWithoutTouchingIt) {
  // The test holds the lock in the same process, so the lock has to work against its own process
  // too. The delivery fails before it creates the mailbox file.
  const int held = SetLocks(hWndMain, Box("joe").c_str());
  ASSERT_NE(held, 0);
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<>", "joe"), 0);
  EXPECT_TRUE(env.Logged("lock failed " + env.suiteMail() + "\\joe"));
  EXPECT_FALSE(Exists(Box("joe")));
  ReleaseLocks(held);
}

TEST_F(LocalTest, AppendThatCannotBeWrittenIsCutBack) {
  const std::string before = "From <a> Mon Jan 01 00:00:00 2024\r\nold message\r\n";
  WriteFile(Box("joe"), before);
  std::string big(20000, 'x');
  WriteFile(bodyPath, "Subject: big\r\n\r\n" + big + "\r\n");
  // The file size limit makes the append fail part-way, like a full disk.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 8192 bytes leave room for the 48 bytes already there, the separator and part of the 20000 x's,
  // so the failure comes in the middle of the append. Only the soft limit is lowered, so that it
  // can be raised again.
  small.rlim_cur = 8192;
  setrlimit(RLIMIT_FSIZE, &small);
  const int r = LocalDeliver(bodyPath.c_str(), "<sender@far.test>", "joe");
  // Restored before the checks, because the limit holds for every file this process writes.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ReadFile(Box("joe")), before);
  EXPECT_EQ(ListDir(env.mail() + "/LOCKS"), std::vector<std::string>{});
}

// A delivery recorded by its caller: while it is recorded the message is in
// the mailbox and the lock still says to cut it back, unless the mark that
// is not yet placed exists; the mark is placed after the record and names
// the lock. A record that cannot be made leaves nothing delivered.
TEST_F(LocalTest, RecordedDeliveryStandsOnlyOnceItsMarkIsPlaced) {
  const std::string before = "From <sender@far.test> Mon Jan 01 00:00:00 2024\r\nold message\r\n";
  for (const bool recordable : {true, false}) {
    SCOPED_TRACE(recordable ? "recorded" : "record fails");
    WriteFile(Box("joe"), before);
    std::string seenMark, seenLock;
    bool markThen = true;
    std::size_t boxThen = 0;
    int r = 0;
    std::string placed;
    {
      // Called from inside LocalDeliver, after the append and before the mark is placed. It notes
      // the lock, the mark and the mailbox size as they are then, and its result decides whether
      // the delivery stands.
      LocalDeliveryRecord record([&](const std::string& mark, std::vector<std::string>* referrers) {
        seenMark = mark;
        seenLock = ReadFile(env.mail() + "/LOCKS/joe");
        markThen = FileExists(mark.c_str());
        boxThen = ReadFile(Box("joe")).size();
        referrers->push_back("entry-header");
        return recordable;
      });
      r = LocalDeliver(bodyPath.c_str(), "<sender@far.test>", "joe");
      placed = record.mark();
    }
    // An empty name means that the callback did not run, and the checks below would then compare
    // nothing.
    ASSERT_FALSE(seenMark.empty());
    EXPECT_NE(seenLock.find("unless " + seenMark + "\ncut " + std::to_string(before.size()) + " "),
              std::string::npos)
        << seenLock;
    EXPECT_FALSE(markThen);
    EXPECT_GT(boxThen, before.size());
    EXPECT_EQ(r, recordable ? 1 : 0);
    EXPECT_EQ(placed, recordable ? seenMark : "");
    // The record object is gone by now, so a placed mark outlives it and stays until
    // DropCommitMark is called.
    EXPECT_EQ(FileExists(seenMark.c_str()), recordable);
    if (recordable) {
      // The mark's path is written with backslashes. The part after the last one is its file name,
      // which is then read from LOCKS by the path on disk.
      const std::string mark = ReadFile(env.mail() + "/LOCKS/" + seenMark.substr(seenMark.rfind('\\') + 1));
      EXPECT_NE(mark.find("LOCKS\\joe\n"), std::string::npos) << mark;
      EXPECT_NE(mark.find("entry-header\n"), std::string::npos) << mark;
      EXPECT_EQ(Messages("joe"), (std::vector<std::string>{"old message\r\n", body}));
      DropCommitMark(seenMark);
    } else {
      EXPECT_EQ(ReadFile(Box("joe")), before);
    }
    EXPECT_EQ(ListDir(env.mail() + "/LOCKS"), std::vector<std::string>{});
  }
}

TEST_F(LocalTest, UnfinishedLastLineDoesNotSwallowTheSeparator) {
  WriteFile(Box("joe"), "From <a> Mon Jan 01 00:00:00 2024\r\ncut off mid-li");
  EXPECT_EQ(LocalDeliver(bodyPath.c_str(), "<sender@far.test>", "joe"), 1);
  const std::string data = ReadFile(Box("joe"));
  // The delivery first ends the broken line with CR LF. Otherwise "From " would follow "mid-li" on
  // the same line, and the new message would become part of the old one.
  EXPECT_NE(data.find("cut off mid-li\r\nFrom <sender@far.test> "), std::string::npos);
}

TEST_F(LocalTest, AddressHistoryKeepsEachAddressOnce) {
  AddId("joe");
  AddId("Jane@Far.test");
  AddId("JOE");
  AddId("jane@far.test");
  // Addresses are compared without regard to case, and the spelling that came first is the one
  // kept.
  EXPECT_EQ(ReadFile(env.dir() + "/aliases.txt"), "joe\r\nJane@Far.test\r\n");
}

// ---- the format rules -------------------------------------------------------

TEST(MailboxFormat, SeparatorRuleIsExact) {
  EXPECT_TRUE(IsMessageSeparator("From <a@b> Mon Jan 01 00:00:00 2024"));
  // The five characters "From " at the line start are the whole rule, case and blank included;
  // whatever follows them is not examined.
  EXPECT_TRUE(IsMessageSeparator("From "));
  EXPECT_FALSE(IsMessageSeparator(">From <a@b>"));
  EXPECT_FALSE(IsMessageSeparator("from <a@b>"));
  EXPECT_FALSE(IsMessageSeparator("From:"));
  EXPECT_FALSE(IsMessageSeparator("From"));
}

TEST(MailboxFormat, SeparatorLineAndPaths) {
  AgentEnv env;
  char buf[200];
  FormatSeparatorLine("<>", 0, buf, sizeof buf);
  // Time 0 is still 31 December 1969 in zones west of Greenwich, so both years are accepted.
  EXPECT_TRUE(std::regex_match(std::string(buf),
                               std::regex(R"(From <> \w{3} \w{3} \d\d \d\d:\d\d:\d\d 19(69|70)\n)")))
      << buf;
  MailboxPathOf("joe", buf, sizeof buf);
  EXPECT_EQ(std::string(buf), env.mail() + "\\joe");
  PopBoxPathOf("joe", buf, sizeof buf);
  EXPECT_EQ(std::string(buf), env.mail() + "\\joe.POP");
}

struct ScanResult {
  std::vector<long> starts;
  // Where the scan stopped: the end of the file, or the next separator when the limit was reached.
  // It stays -1 if the file cannot be opened, which sets that apart from the 0 of an empty file.
  long end;
};

ScanResult Scan(const std::string& path, long from = 0, std::size_t max = 200) {
  ScanResult r{{}, -1};
  DFILE* f = dfopen(path.c_str(), "r");
  if (!f) return r;
  r.end = ScanMailbox(f, from, max, &r.starts);
  dfclose(f);
  return r;
}

TEST(MailboxScan, BoundariesAndSizesAreBytesOnDisk) {
  AgentEnv env;
  const std::string path = env.mail() + "/joe";
  const std::string preamble = "junk before\r\n";
  const std::string m1 = "From <a> x\r\nSubject: one\r\n\r\n>From inside\r\nfrom lower\r\n";
  const std::string m2 = "From <b> y\n";  // a line ending in LF alone
  const std::string m3 = "From <c> z\r\nbody without end";
  WriteFile(path, preamble + m1 + m2 + m3);
  // In numbers: the preamble takes 13 bytes, so s1 is 13, s2 is 67, s3 is 78 and the size is 106.
  // The preamble belongs to no message.
  const long s1 = (long)preamble.size();
  const long s2 = s1 + (long)m1.size();
  const long s3 = s2 + (long)m2.size();
  const long size = s3 + (long)m3.size();

  ScanResult r = Scan(path);
  EXPECT_EQ(r.starts, (std::vector<long>{s1, s2, s3}));
  EXPECT_EQ(r.end, size);

  // From an offset on, and with a limit that stops at the next separator.
  r = Scan(path, s2);
  EXPECT_EQ(r.starts, (std::vector<long>{s2, s3}));
  r = Scan(path, 0, 2);
  EXPECT_EQ(r.starts, (std::vector<long>{s1, s2}));
  // With the limit reached, the scan still runs on to the third separator, so the size of the
  // second message is known: 78 - 67 = 11 bytes.
  EXPECT_EQ(r.end, s3);
}

TEST(MailboxScan, EmptyFileAndSeparatorsOnly) {
  AgentEnv env;
  const std::string path = env.mail() + "/joe";
  WriteFile(path, "");
  ScanResult r = Scan(path);
  EXPECT_TRUE(r.starts.empty());
  EXPECT_EQ(r.end, 0);
  WriteFile(path, "From a\r\nFrom b\r\n");
  r = Scan(path);
  EXPECT_EQ(r.starts, (std::vector<long>{0, 8}));
  EXPECT_EQ(r.end, 16);
}

TEST(MailboxScan, LongLinesAcrossReadsAreOneLine) {
  AgentEnv env;
  const std::string path = env.mail() + "/joe";
  std::string longLine(70000, 'a');
  // The long line starts at byte 8 of the file, so this "From " lies at 65541 and the one below at
  // exactly 65536.
  longLine.replace(65533, 5, "From ");  // not at a line start
  // Nor is the first byte of the second read, which falls inside the line.
  longLine.replace(65536 - 8, 5, "From ");
  WriteFile(path, "From a\r\n" + longLine + "\r\nFrom b\r\n");
  ScanResult r = Scan(path);
  // The second separator follows the 8 bytes of the first line and the 70000 letters with their CR
  // LF.
  EXPECT_EQ(r.starts, (std::vector<long>{0, 8 + 70002}));
}

// Every line start that begins "From ", found the slow way.
std::vector<long> LineStartsWithFrom(const std::string& text, long from, std::size_t max) {
  std::vector<long> out;
  // The offset given counts as a line start even when it falls inside a line, and the scan under
  // test has to agree with that.
  for (std::size_t at = (std::size_t)from; at < text.size() && out.size() < max;) {
    if (text.compare(at, 5, "From ") == 0) out.push_back((long)at);
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return out;
}

TEST(MailboxScan, AgreesWithALineByLineSearchOnTextFullOfNearSeparators) {
  AgentEnv env;
  const std::string path = env.mail() + "/joe";
  // Pieces that make separators, near misses ("From" without its blank, an
  // F that does not start a line, a From inside a line) and long lines,
  // over several 64 KiB reads.
  const char* pieces[] = {"From a\r\n", "Fro", "From",         "From ",  "\r\n",
                          "\n",         "F",   "x From y\r\n", "FFrom ", "body line\r\n"};
  // A fixed seed and plain unsigned arithmetic give the same texts on every run, so a failing
  // round can be repeated.
  unsigned seed = 12345;
  for (int round = 0; round < 40; ++round) {
    std::string text;
    while (text.size() < 200000) {
      seed = seed * 1103515245u + 12345u;
      const unsigned pick = (seed >> 16) % 12;
      // Picks 0 to 9 take a piece from the table; 10 and 11 give a run of up to 2999 y's without a
      // line end.
      text += pick < 10 ? std::string(pieces[pick]) : std::string((seed >> 8) % 3000, 'y');
    }
    WriteFile(path, text);
    const long from = round % 4 == 0 ? 0 : (long)((seed >> 4) % 1000);
    // Every fifth round stops after 7 separators. The other limit cannot be reached: a separator
    // line takes at least 6 bytes, and the text is about 200000 long.
    const std::size_t max = round % 5 == 0 ? 7 : 100000;
    ScanResult r = Scan(path, from, max);
    const std::vector<long> want = LineStartsWithFrom(text, from, max);
    ASSERT_EQ(r.starts, want) << "round " << round;
    if (want.size() < max) {
      EXPECT_EQ(r.end, (long)text.size()) << "round " << round;
    }
  }
}

TEST(MailboxScan, SeparatorsAroundAReadBoundaryAreSeen) {
  AgentEnv env;
  const std::string path = env.mail() + "/joe";
  // A separator line whose first bytes fall on every position around the
  // scan's 64 KiB reads; the file ends in a line too short to be one.
  for (long at = 65528; at <= 65541; ++at) {
    const std::string first = "From a\r\n";
    // The filler line is at - 8 bytes long with its CR LF and follows the 8 bytes of the first
    // line, so "From b" starts exactly at the offset wanted.
    const std::string filler = std::string((std::size_t)(at - (long)first.size() - 2), 'x') + "\r\n";
    WriteFile(path, first + filler + "From b\r\nbody\r\nFro");
    ScanResult r = Scan(path);
    EXPECT_EQ(r.starts, (std::vector<long>{0, at})) << "separator at " << at;
    // 17 is the 8 bytes of "From b\r\n", the 6 of "body\r\n" and the 3 of "Fro", which count
    // towards the end but start no message.
    EXPECT_EQ(r.end, at + 17) << "separator at " << at;
  }
}

}  // namespace
