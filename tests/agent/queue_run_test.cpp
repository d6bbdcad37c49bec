// Processing of spool entries: the header rewrite, removal of finished
// entries, the lock, the progress record and the resumption of a run that
// was cut short, and the queue run.
#include "agent/queue_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/agent_window.h"
#include "agent/delivery_status.h"
#include "agent/local_delivery.h"
#include "common/startup.h"
#include "formats/spool.h"
#include "platform/files.h"
#include "tests/agent/agent_env.h"

using namespace agent;

namespace {

// A header's text without the failure lines of its deferred recipients
// (the test of those lines looks at them).
std::string Envelope(const std::string& path) {
  std::string out;
  const std::string text = ReadFile(path);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text[at] != 'F') out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  AgentEnv env;
  std::vector<std::string> tried;  // R values handed to the deliverer
  std::vector<std::string> failOn;

  void SetUp() override {
    pfnDeliverRecipient = [this](const char*, const char*, char* recip) {
      tried.emplace_back(recip);
      for (const auto& f : failOn)
        if (f == recip) return 0;
      return 1;
    };
  }
  void TearDown() override { pfnDeliverRecipient = SendMailMsg; }

  std::string Hdr(const char* name = "QHDR0001.SMT") const { return env.spool() + "/" + name; }
  std::string Bdy(const char* name = "DBDY0001.SMT") const { return env.spool() + "/" + name; }
  // An entry with the given envelope lines (the Q line is put first).
  void MakeEntry(const std::string& lines, const char* hdr = "QHDR0001.SMT",
                 const char* bdy = "DBDY0001.SMT") {
    WriteFile(Bdy(bdy), "Subject: x\r\n\r\nhello\r\n");
    WriteFile(Hdr(hdr), "Q" + Bdy(bdy) + "\r\n" + lines);
  }
};

TEST_F(QueueTest, FailedRecipientStaysWithUnknownLinesAndEmptyLinesGo) {
  MakeEntry("S<sender@far.test>\r\n\r\nR<one>\r\nXkeep me\r\n\r\nR<two@far.test>\r\nR<three>\r\n");
  failOn = {"<two@far.test>"};
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);

  EXPECT_EQ(tried, (std::vector<std::string>{"<one>", "<two@far.test>", "<three>"}));
  EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\nS<sender@far.test>\r\nXkeep me\r\nR<two@far.test>\r\n");
  EXPECT_TRUE(Exists(Bdy()));
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"DBDY0001.SMT", "QHDR0001.SMT", "SYSLOG"}));
  EXPECT_TRUE(env.Logged("process queue request " + Hdr()));
  EXPECT_TRUE(env.Logged("can't handle Xkeep me"));
  EXPECT_TRUE(env.Logged("completed queue request " + Hdr() + " (3/2/1)"));

  // The next run tries only what stayed, and the entry is then gone.
  tried.clear();
  failOn.clear();
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_EQ(tried, (std::vector<std::string>{"<two@far.test>"}));
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"SYSLOG"}));
}

// Text after the address on a MAIL or RCPT line comes from the client and
// is kept in the envelope; a line longer than one read of the header must
// stay one line, or its tail would be taken as an envelope line of its own
// (another recipient, another body file).
TEST_F(QueueTest, LongLineStaysOneLine) {
  const std::string pad(137, 'x');  // the tail starts a new read
  MakeEntry("S<s@x> " + pad + "R<victim@far.test>\r\nR<one> " + pad + "Q/etc/passwd\r\nR<two>\r\n");
  std::vector<std::pair<std::string, std::string>> seen;  // body, address
  pfnDeliverRecipient = [&](const char* body, const char* sender, char* recip) {
    // What follows the path on the S line is no part of the sender.
    EXPECT_EQ(std::string(sender), "<s@x>");
    std::string r = recip;
    seen.emplace_back(body, r.substr(0, r.find('>') + 1));
    return r == "<two>" ? 1 : 0;
  };
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{Bdy(), "<one>"}, {Bdy(), "<two>"}}));
  EXPECT_FALSE(env.LoggedPrefix("can't handle"));
  // The failed recipient's line is kept whole.
  EXPECT_EQ(Envelope(Hdr()),
            "Q" + Bdy() + "\r\nS<s@x> " + pad + "R<victim@far.test>\r\nR<one> " + pad + "Q/etc/passwd\r\n");
}

TEST_F(QueueTest, EntryWithoutRecipientsIsRemovedWithItsBody) {
  MakeEntry("S<>\r\n");
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_TRUE(tried.empty());
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"SYSLOG"}));
  EXPECT_TRUE(env.Logged("completed queue request " + Hdr() + " (0/0/0)"));
}

TEST_F(QueueTest, LockedEntryIsLeftAlone) {
  MakeEntry("S<>\r\nR<one>\r\n");
  const std::string before = Envelope(Hdr());
  const int held = SetLocks(hWndMain, Hdr().c_str());
  ASSERT_NE(held, 0);
  bAutoStart = 1;
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 0);
  EXPECT_TRUE(env.Logged("failed to lock " + Hdr()));
  EXPECT_EQ(Envelope(Hdr()), before);
  EXPECT_TRUE(tried.empty());
  ReleaseLocks(held);
  // A job ends after its entry, also when the entry could not be had.
  env.Pump();
  EXPECT_EQ(AgentEnv::closes, 1);
}

TEST_F(QueueTest, MissingEntryCannotBeOpened) {
  const std::string hdr = Hdr("QHDR0BAD.SMT");
  EXPECT_EQ(ProcessQueueRequest(hdr.c_str()), 0);
  EXPECT_TRUE(env.Logged("failed to open " + env.spool() + "/tHDR0BAD.SMT/" + hdr));
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"SYSLOG"}));
}

TEST_F(QueueTest, HeaderThatCannotBeReadLeavesTheEntryAlone) {
  MakeEntry("S<>\r\nR<one>\r\n");
  const std::string hdr = Hdr("QHDR0002.SMT");
  ASSERT_EQ(::mkdir(hdr.c_str(), 0700), 0);  // opens, but every read fails
  EXPECT_EQ(ProcessQueueRequest(hdr.c_str()), 0);
  EXPECT_TRUE(env.Logged("failed to open " + env.spool() + "/tHDR0002.SMT/" + hdr));
  EXPECT_FALSE(env.LoggedPrefix("completed queue request"));
  EXPECT_TRUE(tried.empty());
  ::rmdir(hdr.c_str());
}

TEST_F(QueueTest, EachDeliveryIsRecordedInTheHeaderAtOnce) {
  MakeEntry("S<>\r\nR<one>\r\nR<two>\r\nR<three>\r\n");
  const std::string original = Envelope(Hdr());
  std::vector<std::string> seen;
  pfnDeliverRecipient = [&](const char*, const char*, char* recip) {
    seen.push_back(Envelope(Hdr()).substr(original.size()));
    return std::string(recip) == "<two>" ? 0 : 1;
  };
  ProcessQueueRequest(Hdr().c_str());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "+delivered 0\r\n", "+delivered 0\r\n"}));
  EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\nS<>\r\nR<two>\r\n");
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"DBDY0001.SMT", "QHDR0001.SMT", "SYSLOG"}));
}

// What a run killed after delivering the first and third recipient leaves
// behind: the header with its records, perhaps a partial temporary file.
TEST_F(QueueTest, InterruptedRunIsResumedWithoutDeliveringTwice) {
  MakeEntry("S<s@x>\r\nR<one>\r\nR<two>\r\nR<three>\r\nR<four>\r\n+delivered 0\r\n+delivered 2\r\n+deliv");
  WriteFile(env.spool() + "/tHDR0001.SMT", "Q" + Bdy() + "\r\nS<s@x>\r\nR<tw");
  failOn = {"<four>"};
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_EQ(tried, (std::vector<std::string>{"<two>", "<four>"}));
  EXPECT_TRUE(env.Logged("resuming interrupted queue request " + Hdr()));
  EXPECT_TRUE(env.Logged("can't handle +deliv"));
  EXPECT_TRUE(env.Logged("completed queue request " + Hdr() + " (4/3/1)"));
  EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\nS<s@x>\r\nR<four>\r\n+deliv\r\n");
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"DBDY0001.SMT", "QHDR0001.SMT", "SYSLOG"}));
}

// A run killed after writing the temporary header but before its rename
// leaves that file beside the entry; once the entry is done it must go too,
// or a later queue run would take it up as an entry of its own.
TEST_F(QueueTest, StaleTemporaryHeaderGoesWithTheFinishedEntry) {
  MakeEntry("S<s@x>\r\nR<one>\r\nR<two>\r\n+delivered 0\r\n");
  WriteFile(env.spool() + "/tHDR0001.SMT", "Q" + Bdy() + "\r\nS<s@x>\r\nR<two>\r\n");
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_EQ(tried, (std::vector<std::string>{"<two>"}));
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"SYSLOG"}));
  tried.clear();
  EXPECT_EQ(DoCheckSpoolQueues(hWndMain), 0u);
  EXPECT_TRUE(tried.empty());
}

// A header whose last line has no line end: the first record must not be
// glued to that line, or the next run would redeliver recipients.
TEST_F(QueueTest, RecordAfterALastLineWithoutLineEnd) {
  MakeEntry("S<s@x>\r\nR<one>\r\nR<two>");
  std::string atCrash;
  pfnDeliverRecipient = [&](const char*, const char*, char* recip) {
    tried.emplace_back(recip);
    if (std::string(recip) == "<two>") atCrash = Envelope(Hdr());
    return 1;
  };
  ProcessQueueRequest(Hdr().c_str());
  // What a run killed while delivering the second recipient leaves behind.
  EXPECT_EQ(atCrash, "Q" + Bdy() + "\r\nS<s@x>\r\nR<one>\r\nR<two>\r\n+delivered 0\r\n");
  MakeEntry(atCrash.substr(atCrash.find("\r\n") + 2));
  tried.clear();
  pfnDeliverRecipient = [&](const char*, const char*, char* recip) {
    tried.emplace_back(recip);
    return 1;
  };
  ProcessQueueRequest(Hdr().c_str());
  EXPECT_EQ(tried, (std::vector<std::string>{"<two>"}));
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"SYSLOG"}));
}

// A recipient that fails for now gets one failure line after its R line:
// when it failed, when the queue timer tries it next and why. A later
// failure replaces the line; a run that does not try the recipient leaves
// the entry as it is; a delivery takes the line along with the recipient.
TEST_F(QueueTest, DeferredRecipientCarriesItsLastFailure) {
  MakeEntry("S<>\r\nR<one@far.test>\r\nR<two@far.test>\r\n");
  IniWriteText("_SMTP", "TIMER", "9");
  std::string reason = "451 first";
  pfnDeliverRecipient = [&](const char*, const char*, char* recip) {
    tried.emplace_back(recip);
    if (std::string(recip) != "<one@far.test>") return 0;
    NoteFailure(false, "4.3.0", "far.test", reason.c_str(), "RCPT TO");
    return 0;
  };
  const std::time_t before = std::time(nullptr);
  ProcessQueueRequest(Hdr().c_str());
  const std::string first = ReadFile(Hdr());
  const std::regex form(
      "Q[^\r]*\r\nS<>\r\nR<one@far.test>\r\nF([0-9]+) ([0-9]+) (host far.test said: 451 "
      "first \\(in reply to RCPT TO command\\))\r\nR<two@far.test>\r\nF[0-9]+ [0-9]+\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, form)) << first;
  const long at = std::stol(m[1]);
  EXPECT_GE(at, (long)before);
  EXPECT_LE(at, (long)std::time(nullptr));
  EXPECT_EQ(std::stol(m[2]) - at, 10 * 60);  // the timer's TIMER + 1 minutes

  reason = "452 second";
  ProcessQueueRequest(Hdr().c_str());
  const std::string second = ReadFile(Hdr());
  EXPECT_EQ(second.find("first"), std::string::npos) << second;
  EXPECT_NE(second.find("R<one@far.test>\r\nF"), std::string::npos) << second;
  EXPECT_NE(second.find("452 second"), std::string::npos) << second;

  // Not tried: neither the lines nor the file change.
  struct stat st1;
  ::stat(Hdr().c_str(), &st1);
  bCloseRequested = 1;
  ProcessQueueRequest(Hdr().c_str());
  bCloseRequested = 0;
  struct stat st2;
  ::stat(Hdr().c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(ReadFile(Hdr()), second);

  // The first recipient is delivered: its failure line goes with it.
  pfnDeliverRecipient = [&](const char*, const char*, char* recip) {
    return std::string(recip) == "<one@far.test>";
  };
  ProcessQueueRequest(Hdr().c_str());
  const std::string third = ReadFile(Hdr());
  EXPECT_EQ(third.find("one@far.test"), std::string::npos) << third;
  EXPECT_EQ(third.find("452 second"), std::string::npos) << third;
  EXPECT_NE(third.find("R<two@far.test>\r\nF"), std::string::npos) << third;
}

TEST_F(QueueTest, QueueRunTakesEveryEntryAndLeftoversWithoutHeader) {
  MakeEntry("S<>\r\nR<a>\r\n", "QHDR0001.SMT", "DBDY0001.SMT");
  MakeEntry("S<>\r\nR<b>\r\n", "qhdr00ff.oxd", "dbdy00ff.oxd");
  // A temporary header whose entry is gone.
  MakeEntry("S<>\r\nR<c>\r\n", "tHDR0002.SMT", "DBDY0002.SMT");
  WriteFile(env.spool() + "/DBDY0009.SMT", "a body alone is no entry\r\n");
  EXPECT_EQ(DoCheckSpoolQueues(hWndMain), 3u);
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(tried, (std::vector<std::string>{"<a>", "<b>", "<c>"}));
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"DBDY0009.SMT", "SYSLOG"}));
  EXPECT_TRUE(env.Logged(env.suiteSpool() + "\\QHDR0002.SMT"));

  tried.clear();
  EXPECT_EQ(DoCheckSpoolQueues(hWndMain), 0u);
}

TEST_F(QueueTest, LocalDeliveriesOfARunShareTheMailboxLockAndEveryEntryGoes) {
  // Entries for local users in one run: the mailbox's lock is taken once
  // for many messages and every entry goes; an entry that also keeps a
  // failed recipient settles the batch first and keeps only that one.
  env.SetUsers({"root", "joe"});
  const int n = 30;
  for (int i = 0; i < n; i++) {
    char hdr[20], bdy[20];
    std::snprintf(hdr, sizeof hdr, "QHDR%04X.SMT", i);
    std::snprintf(bdy, sizeof bdy, "DBDY%04X.SMT", i);
    MakeEntry(i == 17 ? "S<a@b.test>\r\nR<joe>\r\nR<far>\r\nR<root>\r\n" : "S<a@b.test>\r\nR<joe>\r\n", hdr,
              bdy);
  }
  int lockTakenBefore = 0;
  pfnDeliverRecipient = [&](const char* body, const char* sender, char* recip) {
    if (std::string(recip) == "<far>") return 0;
    if (FileExists((env.mail() + "/LOCKS/joe").c_str())) lockTakenBefore++;
    std::string user(recip + 1);
    user.pop_back();
    return LocalDeliver(body, sender, user.c_str());
  };
  EXPECT_EQ(DoCheckSpoolQueues(hWndMain), (unsigned)n);
  EXPECT_GT(lockTakenBefore, n / 2);
  const std::string joe = ReadFile(env.mail() + "/joe");
  std::size_t msgs = 0;
  for (std::size_t at = 0; (at = joe.find("From <a@b.test>", at)) != std::string::npos; at++) msgs++;
  EXPECT_EQ(msgs, (std::size_t)n);
  EXPECT_NE(ReadFile(env.mail() + "/root").find("From <a@b.test>"), std::string::npos);
  // Only the entry with the failed recipient stays, with that one alone.
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"DBDY0011.SMT", "QHDR0011.SMT", "SYSLOG"}));
  EXPECT_EQ(Envelope(Hdr("QHDR0011.SMT")), "Q" + Bdy("DBDY0011.SMT") + "\r\nS<a@b.test>\r\nR<far>\r\n");
  EXPECT_TRUE(ListDir(env.mail() + "/LOCKS").empty());
}

TEST_F(QueueTest, RunHoldsNoMailboxLockWhileWaitingForAnEntryLock) {
  // The program holding an entry (its own agent) may be waiting for the
  // mailbox the run's batch holds: the batch is settled (the mailbox lock
  // given back, the finished entry gone) before the run waits, so neither
  // waits for the other until its lock wait ends.
  env.SetUsers({"joe"});
  for (const char* n : {"0001", "0002", "0003"})
    MakeEntry("S<a@b.test>\r\nR<joe>\r\n", ("QHDR" + std::string(n) + ".SMT").c_str(),
              ("DBDY" + std::string(n) + ".SMT").c_str());
  const int held = SetLocks(hWndMain, Hdr("QHDR0002.SMT").c_str());
  ASSERT_NE(held, 0);
  pfnDeliverRecipient = [&](const char* body, const char* sender, char*) {
    return LocalDeliver(body, sender, "joe");
  };
  EXPECT_EQ(DoCheckSpoolQueues(hWndMain), 3u);
  ReleaseLocks(held);
  const std::vector<std::string> log = env.Log();
  const auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  const auto first = at("completed queue request " + env.suiteSpool() + "\\QHDR0001.SMT (1/1/0)");
  const auto waited = at("failed to lock " + env.suiteSpool() + "\\QHDR0002.SMT");
  ASSERT_LT(waited, (long)log.size());
  EXPECT_LT(first, waited);
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"DBDY0002.SMT", "QHDR0002.SMT", "SYSLOG"}));
  const std::string joe = ReadFile(env.mail() + "/joe");
  std::size_t msgs = 0;
  for (std::size_t p = 0; (p = joe.find("From <a@b.test>", p)) != std::string::npos; p++) msgs++;
  EXPECT_EQ(msgs, 2u);
  EXPECT_TRUE(ListDir(env.mail() + "/LOCKS").empty());
}

TEST_F(QueueTest, AnEntryWhoseMailIsSyncedIsGoneOrMarkedDeliveredAtEveryMoment) {
  // Entries are removed while the run goes on. A run killed at any
  // delivery must not deliver again what its batches already synced: each
  // entry whose message lies in the synced part of the mailbox (in front
  // of the size the batch's lock would cut back to) is gone or records its
  // recipient as delivered.
  env.SetUsers({"joe"});
  const int n = 200;
  for (int i = 0; i < n; i++) {
    char hdr[20], bdy[20], lines[40];
    std::snprintf(hdr, sizeof hdr, "QHDR%04X.SMT", i);
    std::snprintf(bdy, sizeof bdy, "DBDY%04X.SMT", i);
    std::snprintf(lines, sizeof lines, "S<e%d@b.test>\r\nR<joe>\r\n", i);
    MakeEntry(lines, hdr, bdy);
  }
  int unmarked = 0;
  int synced = 0;  // synced messages seen at the last delivery
  pfnDeliverRecipient = [&](const char* body, const char* sender, char*) {
    const std::string box = ReadFile(env.mail() + "/joe");
    std::size_t end = box.size();
    const std::string lock = ReadFile(env.mail() + "/LOCKS/joe");
    if (const std::size_t cut = lock.find("\ncut "); cut != std::string::npos)
      end = std::stoul(lock.substr(cut + 5));
    synced = 0;
    for (std::size_t at = 0; (at = box.find("From <e", at)) != std::string::npos && at < end; at++) {
      ++synced;
      char hdr[20];
      std::snprintf(hdr, sizeof hdr, "QHDR%04X.SMT", std::stoi(box.substr(at + 7)));
      // Read whole, or gone meanwhile (its removal runs beside the run).
      const std::string header = ReadFile(Hdr(hdr));
      if (!header.empty() && header.find("+delivered 0") == std::string::npos) ++unmarked;
    }
    return LocalDeliver(body, sender, "joe");
  };
  EXPECT_EQ(DoCheckSpoolQueues(hWndMain), (unsigned)n);
  EXPECT_EQ(unmarked, 0);
  // The check saw every batch but the last synced (a batch holds at most
  // 128 entries, fewer when its 50 ms are up first).
  EXPECT_GE(synced, n - 128);
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"SYSLOG"}));
  EXPECT_TRUE(ListDir(env.mail() + "/LOCKS").empty());
  const std::string joe = ReadFile(env.mail() + "/joe");
  std::size_t msgs = 0;
  for (std::size_t at = 0; (at = joe.find("From <e", at)) != std::string::npos; at++) msgs++;
  EXPECT_EQ(msgs, (std::size_t)n);
  // The last entry is logged completed too, once it is gone.
  EXPECT_TRUE(env.Logged("completed queue request " + env.suiteSpool() + "\\QHDR00C7.SMT (1/1/0)"));
}

TEST_F(QueueTest, CloseRequestStopsTryingAndKeepsTheRest) {
  MakeEntry("S<>\r\nR<one>\r\nR<two>\r\n");
  pfnDeliverRecipient = [&](const char*, const char*, char* recip) {
    tried.emplace_back(recip);
    bCloseRequested = 1;
    return 1;
  };
  ProcessQueueRequest(Hdr().c_str());
  EXPECT_EQ(tried, (std::vector<std::string>{"<one>"}));
  EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\nS<>\r\nR<two>\r\n");
}

TEST_F(QueueTest, ShowQueuesLogsEachEntryWithItsLinesOrThatTheQueueIsEmpty) {
  WNDPROC(hWndMain, WM_COMMAND, CMD_SHOW_QUEUES, 0);
  EXPECT_EQ(env.Log(), (std::vector<std::string>{"outbound queue is empty"}));

  env.ClearLog();
  MakeEntry("S<s@x>\r\nR<one>\r\n");
  WNDPROC(hWndMain, WM_COMMAND, CMD_SHOW_QUEUES, 0);
  const std::vector<std::string> log = env.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(std::regex_match(log[0], std::regex("QHDR0001.SMT  21 bytes  age [0-9]s  from <s@x>")))
      << log[0];
  EXPECT_EQ(log[1], "  to <one>");
  EXPECT_EQ(log[2], "     not tried yet");
}

TEST(SideFileNameTest, ReplacesTheFirstCharacterOfTheName) {
  char buf[200];
  SideFileName("C:\\MAIL\\SPOOL\\QHDR1A2B.OXD", 't', buf, sizeof buf);
  EXPECT_STREQ(buf, "C:\\MAIL\\SPOOL\\tHDR1A2B.OXD");
  SideFileName("/var/mail/SPOOL/QHDR1A2B.SMT", 'p', buf, sizeof buf);
  EXPECT_STREQ(buf, "/var/mail/SPOOL/pHDR1A2B.SMT");
  SideFileName("QHDR1A2B.SMT", 't', buf, sizeof buf);
  EXPECT_STREQ(buf, "tHDR1A2B.SMT");
}

}  // namespace

namespace {

// Permanent failures leave the entry at once and give the sender one
// report; temporary ones stay; the report itself is delivered at once.
class BounceTest : public QueueTest {
 protected:
  std::vector<std::string> permanentOn;
  std::vector<std::pair<std::string, std::string>> reports;  // recipient, body text
  void SetUp() override {
    pfnDeliverRecipient = [this](const char* body, const char* sender, char* recip) {
      tried.emplace_back(recip);
      if (std::string(sender) == "<>") {  // a report: keep what it says
        reports.emplace_back(recip, ReadFile(NativePath(body)));
        return 1;
      }
      for (const auto& f : permanentOn)
        if (f == recip) {
          NoteFailure(true, "5.1.1", "far.test", "550 5.1.1 no such user", "RCPT TO");
          return 0;
        }
      for (const auto& f : failOn)
        if (f == recip) return 0;
      return 1;
    };
  }
};

TEST_F(BounceTest, PermanentFailuresAreReportedOnceTemporaryOnesStay) {
  MakeEntry("S<sender@far.test> SIZE=10\r\nR<one@far.test>\r\nR<two@far.test>\r\nR<three>\r\n");
  permanentOn = {"<one@far.test>"};
  failOn = {"<two@far.test>"};
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\nS<sender@far.test> SIZE=10\r\nR<two@far.test>\r\n");
  EXPECT_TRUE(env.Logged("completed queue request " + Hdr() + " (3/1/2)"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "<sender@far.test>");
  const std::string& r = reports[0].second;
  EXPECT_NE(r.find("\r\nContent-Type: multipart/report; report-type=delivery-status;\r\n"),
            std::string::npos);
  EXPECT_NE(r.find("\r\nFinal-Recipient: rfc822; one@far.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
                   "Remote-MTA: dns; far.test\r\n"
                   "Diagnostic-Code: smtp; 550 5.1.1 no such user\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(
      r.find(
          "\r\n<one@far.test>: host far.test said: 550 5.1.1 no such user (in reply to RCPT TO command)\r\n"),
      std::string::npos);
  EXPECT_EQ(r.find("two@far.test"), std::string::npos);
  EXPECT_NE(r.find("\r\nSubject: x\r\n"), std::string::npos);  // the header it is about
  // The report is gone once delivered; the entry stays with its temporary failure.
  EXPECT_EQ(ListDir(env.spool()), (std::vector<std::string>{"DBDY0001.SMT", "QHDR0001.SMT", "SYSLOG"}));

  // A later run tries only what stayed and reports nothing again.
  tried.clear();
  reports.clear();
  failOn.clear();
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_EQ(tried, (std::vector<std::string>{"<two@far.test>"}));
  EXPECT_TRUE(reports.empty());
}

TEST_F(QueueTest, UnknownLocalUserBouncesAtOnceWhatMayPassStaysQueued) {
  // Real local delivery: a name that the user file and the aliases do not
  // lead to is given up at once with a report to the (local) sender; a
  // busy mailbox, or a user file that cannot be read, is tried again.
  pfnDeliverRecipient = SendMailMsg;
  IniWriteText("_aliases", "ghost", "<gone>");  // an alias of a user who left
  struct Case {
    const char* recip;
    bool lockRoot;
    bool noUserFile;
    const char* report;  // the line of the sender's report, nullptr: stays queued
  };
  const Case cases[] = {
      {"<nobody>", false, false, "<nobody>: unknown user nobody"},
      {"<ghost>", false, false, "<ghost>: unknown user ghost"},
      {"<root>", true, false, nullptr},
      {"<nobody>", false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recip);
    env.SetUsers({"root", "joe"});
    std::remove((env.mail() + "/joe").c_str());
    if (c.noUserFile) std::remove((env.mail() + "/CFG/USERS.SYS").c_str());
    const int held = c.lockRoot ? SetLocks(hWndMain, (env.mail() + "/root").c_str()) : 0;
    ASSERT_EQ(held != 0, c.lockRoot);
    const std::string lines = std::string("S<joe>\r\nR") + c.recip + "\r\n";
    MakeEntry(lines);
    EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
    if (held) ReleaseLocks(held);
    if (c.report) {
      EXPECT_FALSE(Exists(Hdr()));
      const std::string box = ReadFile(env.mail() + "/joe");
      EXPECT_NE(box.find(std::string("\r\n") + c.report + "\r\n"), std::string::npos) << box;
      EXPECT_NE(box.find("\r\nAction: failed\r\nStatus: 5.1.1\r\n"), std::string::npos) << box;
    } else {
      EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\n" + lines);
      EXPECT_FALSE(Exists(env.mail() + "/joe"));
      RemoveSpoolEntry(Hdr().c_str(), Bdy().c_str());
    }
  }
}

TEST_F(BounceTest, AHeaderLineTooLongForMailIsContinuedInTheReport) {
  MakeEntry("S<sender@far.test>\r\nR<one@far.test>\r\n");
  const std::string refs = "References: " + std::string(2500, 'r');
  WriteFile(Bdy(), refs + "\r\nSubject: x\r\n\r\nhello\r\n");
  permanentOn = {"<one@far.test>"};
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  ASSERT_EQ(reports.size(), 1u);
  const std::string& r = reports[0].second;
  for (std::size_t p = 0, nl; p < r.size(); p = nl + 2) {
    nl = r.find("\r\n", p);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_LE(nl - p, 998u);
  }
  // Unfolded, the attached header holds the line whole.
  const std::size_t at = r.find("\r\nReferences: ");
  ASSERT_NE(at, std::string::npos);
  std::string unfolded;
  for (std::size_t p = at + 2;;) {
    const std::size_t nl = r.find("\r\n", p);
    unfolded += r.substr(p, nl - p);
    p = nl + 2;
    if (r[p] != ' ') break;
    ++p;
  }
  EXPECT_EQ(unfolded, refs);
  EXPECT_NE(r.find("\r\nSubject: x\r\n", at), std::string::npos);
}

// A message still queued after _SMTP DELAYWARN hours (default 4): its
// sender hears once that it is being tried, and until when.
class DelayWarningTest : public QueueTest {
 protected:
  std::vector<std::pair<std::string, std::string>> reports;  // recipient, body text
  void SetUp() override {
    pfnDeliverRecipient = [this](const char* body, const char*, char* recip) {
      tried.emplace_back(recip);
      if (std::string(body) != Bdy()) {  // a report: keep what it says
        reports.emplace_back(recip, ReadFile(NativePath(body)));
        return 1;
      }
      if (std::string(recip) != "<one@far.test>") return 1;
      NoteFailure(false, "4.3.0", "far.test", "451 4.3.0 busy", "RCPT TO");
      return 0;
    };
  }
  // An entry for one@far.test (which fails for now) and two@far.test,
  // arrived `hours` ago.
  void MakeAgedEntry(const char* sender, double hours) {
    MakeEntry(std::string("S") + sender + "\r\nR<one@far.test>\r\nR<two@far.test>\r\n");
    const std::time_t t = std::time(nullptr) - (std::time_t)(hours * 3600);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Bdy().c_str(), times, 0), 0);
  }
};

TEST_F(DelayWarningTest, SentOnceWithTheReplyAndTheEndOfRetries) {
  MakeAgedEntry("<sender@far.test>", 5);
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "<sender@far.test>");
  const std::string& r = reports[0].second;
  EXPECT_NE(r.find("\r\nSubject: Delayed Mail (still being retried)\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nFinal-Recipient: rfc822; one@far.test\r\nAction: delayed\r\nStatus: 4.3.0\r\n"
                   "Remote-MTA: dns; far.test\r\nDiagnostic-Code: smtp; 451 4.3.0 busy\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\r\nWill-Retry-Until: "), std::string::npos);
  EXPECT_NE(r.find("It is still being tried until "), std::string::npos);
  EXPECT_EQ(r.find("two@far.test"), std::string::npos);  // delivered
  // The entry records the warning; the next run tries again and warns no more.
  EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\nS<sender@far.test>\r\nR<one@far.test>\r\nW\r\n");
  reports.clear();
  tried.clear();
  EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1);
  EXPECT_EQ(tried, (std::vector<std::string>{"<one@far.test>"}));
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(env.LoggedPrefix("can't handle"));
  EXPECT_EQ(Envelope(Hdr()), "Q" + Bdy() + "\r\nS<sender@far.test>\r\nR<one@far.test>\r\nW\r\n");
}

TEST_F(DelayWarningTest, NoneBeforeItsTimeForTheNullSenderOrWhenTurnedOff) {
  struct Case {
    const char* what;
    const char* sender;
    double hours;
    const char* delaywarn;  // nullptr: the default
  };
  const Case cases[] = {
      {"before its time", "<sender@far.test>", 3.9, nullptr},
      {"a report that is delayed", "<>", 5, nullptr},
      {"turned off", "<sender@far.test>", 50, "0"},
      {"a later time", "<sender@far.test>", 5, "6"},
  };
  for (const Case& c : cases) {
    IniWriteText("_SMTP", "DELAYWARN", c.delaywarn ? c.delaywarn : "4");
    reports.clear();
    MakeAgedEntry(c.sender, c.hours);
    EXPECT_EQ(ProcessQueueRequest(Hdr().c_str()), 1) << c.what;
    EXPECT_TRUE(reports.empty()) << c.what;
    EXPECT_EQ(Envelope(Hdr()).find("\r\nW\r\n"), std::string::npos) << c.what;
  }
}

}  // namespace
