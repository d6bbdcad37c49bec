// The mailbox engine on fixture mailboxes: the move into the working copy,
// offsets and sizes, incremental scans, the write-back and its failures.
#include "popserver/pop3_mailbox.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

#include "common/startup.h"
#include "formats/mailbox.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "popserver/pop3_session.h"
#include "tests/popserver/pop_fixture.h"

using namespace pop3;

namespace poptest {
namespace {

const std::string m1 = Msg("<a@x.org>", {"Subject: one", "", "first body"});
const std::string m2 = Msg("<b@x.org>", {"Subject: two", "", "second", "body"});
const std::string m3 = Msg("<c@x.org>", {"Subject: three", "", ">From the start", "end"});

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Makes writes past `bytes` in any file fail, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_;
};

using MboxTest = PopTest;

TEST_F(MboxTest, ScanListsMessagesAtTheirDiskOffsets) {
  // Text before the first separator is no message; a line with LF alone
  // counts one byte for its line end, a CR LF two.
  const std::string junk = "not a message\r\n";
  const std::string bare = "From <d@x.org> Tue Mar 01 10:00:00 1994\nSubject: bare\n\nx\n";
  WriteFile(MailboxFile(), junk + m1 + m2 + bare);
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);

  ASSERT_EQ(rec.nMsgs, 3);
  EXPECT_EQ(rec.msgtable[0], (long)junk.size());
  EXPECT_EQ(rec.msgtable[1], (long)(junk + m1).size());
  EXPECT_EQ(rec.msgtable[2], (long)(junk + m1 + m2).size());
  EXPECT_EQ(GetMsgSize(&rec, 0), m1.size());
  EXPECT_EQ(GetMsgSize(&rec, 1), m2.size());
  EXPECT_EQ(GetMsgSize(&rec, 2), bare.size());
  EXPECT_EQ(GetMsgSize(&rec, 3), 0u);
  EXPECT_EQ(rec.lSize, (long)(junk + m1 + m2 + bare).size());

  // The mailbox was moved by a rename; the session holds the copy's lock.
  EXPECT_FALSE(Exists(MailboxFile()));
  EXPECT_EQ(ReadFile(CopyFile()), junk + m1 + m2 + bare);
  EXPECT_NE(rec.nLock, 0);
  EXPECT_TRUE(Exists(LockFile("joe.POP")));
  EXPECT_FALSE(Exists(LockFile("joe")));
  EXPECT_TRUE(Logged("[I] ParseMailbox " + std::string(rec.szMailBox) + " " + std::string(rec.szPopBox)));
  // Information lines stay out of the system log.
  EXPECT_EQ(SysLog().find("ParseMailbox"), std::string::npos);
}

TEST_F(MboxTest, FromInsideALongLineIsNoBoundary) {
  // The scan reads the copy in blocks of 64 KiB; a line that runs past the
  // end of a block goes on in the next one, where a "From " is no line start.
  const std::string head = "From <a@x.org> Tue Mar 01 10:00:00 1994\r\nSubject: long\r\n\r\n";
  const std::size_t block = 65536;
  const std::string toBlock(block - head.size(), 'a');
  const std::string lines[] = {
      toBlock + "From the next block on\r\n",
      toBlock + "From here" + std::string(block - 9, 'b') + "From there\r\n",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.size());
    const std::string big = head + line;
    WriteFile(MailboxFile(), big + m2);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    ASSERT_EQ(rec.nMsgs, 2);
    EXPECT_EQ(GetMsgSize(&rec, 0), big.size());
    EXPECT_EQ(GetMsgSize(&rec, 1), m2.size());
    ASSERT_EQ(CloseMailbox(hWnd_, &rec), 1);
    std::filesystem::remove(MailboxFile());
  }
}

TEST_F(MboxTest, AbsentMailboxListsNothingAndTouchesNothing) {
  connect_info rec = Session();
  EXPECT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(rec.nMsgs, 0);
  EXPECT_EQ(rec.nLock, 0);
  EXPECT_FALSE(Exists(CopyFile()));
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 0);
  EXPECT_FALSE(Exists(MailboxFile()));
  EXPECT_FALSE(Exists(CopyFile()));
  EXPECT_TRUE(Log().empty());
}

TEST_F(MboxTest, LaterScanListsOnlyNewMail) {
  WriteFile(MailboxFile(), m1 + m2);
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  const long firstEnd = rec.lSize;

  // No new mail: nothing is locked, moved or scanned.
  ClearLog();
  WriteFile(MailboxFile(), "");
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_TRUE(Log().empty());

  AppendFile(MailboxFile(), m3 + m1);
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  ASSERT_EQ(rec.nMsgs, 4);
  EXPECT_EQ(rec.msgtable[1], (long)m1.size());
  EXPECT_EQ(rec.msgtable[2], firstEnd);
  EXPECT_EQ(rec.msgtable[3], firstEnd + (long)m3.size());
  EXPECT_EQ(GetMsgSize(&rec, 3), m1.size());
  EXPECT_EQ(rec.lSize, (long)(m1 + m2 + m3 + m1).size());
  // The second move appended to the copy and emptied the mailbox.
  EXPECT_TRUE(Logged("[I] allocated 4096 bytes"));
  EXPECT_EQ(ReadFile(MailboxFile()), "");
  EXPECT_EQ(ReadFile(CopyFile()), m1 + m2 + m3 + m1);
}

TEST_F(MboxTest, WriteBackDropsDeletedMessagesOnly) {
  WriteFile(MailboxFile(), m1 + m2 + m3);
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(DeleteMsg(&rec, 1), 1);
  EXPECT_EQ(DeleteMsg(&rec, 1), 0);
  EXPECT_EQ(DeleteMsg(&rec, 3), 0);
  EXPECT_EQ(IsMsgNotDeleted(&rec, 1), 0);
  EXPECT_EQ(IsMsgNotDeleted(&rec, 2), 1);

  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(ReadFile(MailboxFile()), m1 + m3);
  EXPECT_FALSE(Exists(CopyFile()));
  EXPECT_FALSE(Exists(LockFile("joe.POP")));
  EXPECT_FALSE(Exists(LockFile("joe")));
  EXPECT_EQ(rec.nLock, 0);
  EXPECT_EQ(rec.nMsgs, 0);
  EXPECT_TRUE(Logged("[I] updated mailbox " + std::string(rec.szMailBox)));
  // A second close has nothing to do.
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 0);
  EXPECT_EQ(ReadFile(MailboxFile()), m1 + m3);
}

TEST_F(MboxTest, NothingDeletedGivesTheCopyTheMailboxsName) {
  // Once with the mailbox gone (moved by a rename), once with it left empty
  // by a later move: both times the copy itself becomes the mailbox.
  for (bool laterMove : {false, true}) {
    SCOPED_TRACE(laterMove);
    WriteFile(MailboxFile(), m1 + m2);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    if (laterMove) {
      WriteFile(MailboxFile(), m3);
      ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
      ASSERT_EQ(ReadFile(MailboxFile()), "");
    }
    const ino_t copy = Inode(CopyFile());
    EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
    EXPECT_EQ(Inode(MailboxFile()), copy);
    EXPECT_EQ(ReadFile(MailboxFile()), laterMove ? m1 + m2 + m3 : m1 + m2);
    EXPECT_FALSE(Exists(CopyFile()));
    std::filesystem::remove(MailboxFile());
  }
}

TEST_F(MboxTest, MailArrivingDuringTheSessionIsKept) {
  struct Case {
    bool lastScan;  // the session ends by QUIT, which scans once more
    std::vector<int> deleted;
    std::string expected;
  };
  const std::string arrived = Msg("<new@x.org>", {"Subject: new", "", "late"});
  const Case cases[] = {
      {false, {0}, arrived + m2},      // dropped connection: new mail stays in front
      {true, {0}, m2 + arrived},       // QUIT: arrival order
      {true, {}, m1 + m2 + arrived},   // QUIT, nothing deleted
      {false, {}, arrived + m1 + m2},  // dropped, nothing deleted: copied behind
      {false, {0, 1}, arrived},        // everything deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    WriteFile(MailboxFile(), m1 + m2);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    for (int i : c.deleted) DeleteMsg(&rec, i);
    WriteFile(MailboxFile(), arrived);  // a delivery re-creates the mailbox
    if (c.lastScan) {
      ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    }
    EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
    EXPECT_EQ(ReadFile(MailboxFile()), c.expected);
    EXPECT_FALSE(Exists(CopyFile()));
    std::filesystem::remove(MailboxFile());
  }
}

TEST_F(MboxTest, AllDeletedAndNoNewMailLeavesAnEmptyMailbox) {
  WriteFile(MailboxFile(), m1);
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  DeleteMsg(&rec, 0);
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
  EXPECT_TRUE(Exists(MailboxFile()));
  EXPECT_EQ(ReadFile(MailboxFile()), "");
  EXPECT_FALSE(Exists(CopyFile()));
}

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> msgs;
  for (int i = from; i <= to; i++)
    msgs.push_back(Msg("<n" + std::to_string(i) + "@x.org>", {"Subject: " + std::to_string(i), "", "body"}));
  return msgs;
}

std::string Joined(const std::vector<std::string>& msgs, std::size_t from, std::size_t to) {
  std::string all;
  for (std::size_t i = from; i < to; i++) all += msgs[i];
  return all;
}

TEST_F(MboxTest, TwoHundredMessagesListsTheLast195AndLeavesTheFirstInPlace) {
  const std::vector<std::string> msgs = Numbered(1, 200);
  WriteFile(MailboxFile(), Joined(msgs, 0, 200));
  const ino_t mailbox = Inode(MailboxFile());
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  ASSERT_EQ(rec.nMsgs, 195);
  EXPECT_EQ(GetMsgSize(&rec, 0), msgs[5].size());
  EXPECT_EQ(GetMsgSize(&rec, 194), msgs[199].size());
  EXPECT_EQ(IsValidMsg(&rec, 195), 0);
  // Only the listed messages left the mailbox; the file itself stayed.
  EXPECT_EQ(ReadFile(CopyFile()), Joined(msgs, 5, 200));
  EXPECT_EQ(ReadFile(MailboxFile()), Joined(msgs, 0, 5));
  EXPECT_EQ(Inode(MailboxFile()), mailbox);

  // New mail during the session is moved in behind the listed messages
  // but not listed; the end of the 195th message stays where it was.
  const long end195 = rec.msgtable[195];
  const std::string arrived = Msg("<late@x.org>", {"", "late"});
  AppendFile(MailboxFile(), arrived);
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(rec.nMsgs, 195);
  EXPECT_EQ(rec.msgtable[195], end195);
  EXPECT_EQ(ReadFile(MailboxFile()), Joined(msgs, 0, 5));

  // The kept messages and the new mail go back behind the first five.
  DeleteMsg(&rec, 0);
  DeleteMsg(&rec, 194);
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(ReadFile(MailboxFile()), Joined(msgs, 0, 5) + Joined(msgs, 6, 199) + arrived);
  EXPECT_EQ(Inode(MailboxFile()), mailbox);
  EXPECT_FALSE(Exists(CopyFile()));
}

TEST_F(MboxTest, MaxListBoundsTheNewestMessagesOrListsAll) {
  // [_POP3] MAXLIST as the server reads it: 0 (and anything past the
  // highest message number a command names) lists all it can.
  const struct {
    const char* value;
    int limit;
  } settings[] = {
      {nullptr, 195}, {"10", 10}, {"0", LIST_CEILING}, {"-3", LIST_CEILING}, {"99999", LIST_CEILING}};
  const std::string ini = ProfilePath("WS_ORVEX.INI");
  for (const auto& c : settings) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    WritePrivateProfileString("_POP3", "MAXLIST", c.value, ini.c_str());
    ReadPopLimits();
    EXPECT_EQ(nMaxListed, c.limit);
  }
  const std::vector<std::string> msgs = Numbered(1, 300);
  const struct {
    int limit;
    int listed;
  } cases[] = {{10, 10}, {LIST_CEILING, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    nMaxListed = c.limit;
    WriteFile(MailboxFile(), Joined(msgs, 0, 300));
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    ASSERT_EQ(rec.nMsgs, c.listed);
    // The newest messages, in their order; the rest stays in the mailbox.
    EXPECT_EQ(ReadFile(CopyFile()), Joined(msgs, 300 - c.listed, 300));
    EXPECT_EQ(ReadFile(MailboxFile()), Joined(msgs, 0, 300 - c.listed));
    char uid[UID_TEXT];
    EXPECT_EQ(GetMsgUid(hWnd_, &rec, c.listed - 1, uid, sizeof uid), 1);
    for (int i = 0; i < rec.nMsgs; i += 2) DeleteMsg(&rec, i);
    EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
    std::string kept = Joined(msgs, 0, 300 - c.listed);
    for (int i = 1; i < c.listed; i += 2) kept += msgs[300 - c.listed + i];
    EXPECT_EQ(ReadFile(MailboxFile()), kept);
  }
  nMaxListed = MAX_LISTED;
}

TEST_F(MboxTest, SessionsDrainALargeMailboxEachMessageOnce) {
  // Retrieve-and-delete sessions with mail arriving now and then, one of
  // them dropped before QUIT: every message is listed exactly once, and a
  // session lists at most 195 of them.
  const std::vector<std::string> msgs = Numbered(1, 700);
  WriteFile(MailboxFile(), Joined(msgs, 0, 600));
  std::multiset<long> seen;
  std::size_t next = 600;
  for (int session = 0; session < 10 && !ReadFile(MailboxFile()).empty(); session++) {
    SCOPED_TRACE(session);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    ASSERT_LE(rec.nMsgs, 195);
    for (int i = 0; i < rec.nMsgs; i++) {
      const std::string text = ReadFile(CopyFile()).substr(rec.msgtable[i], GetMsgSize(&rec, i));
      const auto at = std::find(msgs.begin(), msgs.end(), text);
      ASSERT_NE(at, msgs.end());
      seen.insert(at - msgs.begin());
      DeleteMsg(&rec, i);
    }
    for (int k = 0; k < 30 && next < msgs.size(); k++) AppendFile(MailboxFile(), msgs[next++]);
    if (session != 1) {
      ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);  // QUIT
    }
    ASSERT_EQ(CloseMailbox(hWnd_, &rec), 1);
  }
  EXPECT_EQ(ReadFile(MailboxFile()), "");
  ASSERT_EQ(seen.size(), msgs.size());
  for (long i = 0; i < (long)msgs.size(); i++) EXPECT_EQ(seen.count(i), 1u) << i;
}

TEST_F(MboxTest, MailboxRewrittenDuringTheSessionIsMovedWhole) {
  // The mail reader rewrote the mailbox while the session ran: the part
  // the session had left in place no longer ends where it did, so a later
  // move takes the whole file, and the write-back loses none of it.
  const std::vector<std::string> msgs = Numbered(1, 200);
  WriteFile(MailboxFile(), Joined(msgs, 0, 200));
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  const std::string rewritten = msgs[1] + Msg("<long@x.org>", {"", std::string(2000, 'l')});
  WriteFile(MailboxFile(), rewritten);
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(ReadFile(MailboxFile()), "");
  for (int i = 0; i < 195; i++) DeleteMsg(&rec, i);
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(ReadFile(MailboxFile()), rewritten);
}

TEST_F(MboxTest, LastMessagesAreFoundFromTheEnd) {
  // Separators near the edges of the backward reads of 64 KiB, "From "
  // inside lines, a separator at offset 0 or text in front of the first:
  // for every count the offset found from the end is the one the forward
  // scan gives.
  const std::size_t block = 65536;
  const std::string tail = Msg("<t@x.org>", {"", "tail"});
  std::vector<std::string> files;
  for (int d = -7; d <= 7; d++) {
    const std::string last = Msg("<e@x.org>", {"", std::string(block - 60 + d, 'e')});
    files.push_back(m1 + "x From inside\r\n" + m2 + last + tail);
    files.push_back("text in front\r\n" + last + m3 + tail);
  }
  files.push_back("no separator at all\r\n");
  files.push_back(m1 + m2 + std::string(3 * block, 'z') + "\r\nFrom" + m3);
  for (const std::string& text : files) {
    SCOPED_TRACE(text.size());
    WriteFile(MailboxFile(), text);
    connect_info rec = Session();
    DFILE* f = dfopen(rec.szMailBox, "rb");
    ASSERT_NE(f, nullptr);
    std::vector<long> starts;
    ScanMailbox(f, 0, 1000, &starts);
    for (std::size_t count = 1; count <= starts.size() + 1; count++) {
      const long expected =
          count <= starts.size() && starts[starts.size() - count] > 0 ? starts[starts.size() - count] : 0;
      EXPECT_EQ(StartOfLastMessages(f, (long)text.size(), count), expected) << count;
    }
    for (long at : starts) EXPECT_TRUE(IsMessageBoundary(f, at));
    EXPECT_TRUE(IsMessageBoundary(f, (long)text.size()));
    if (starts.size() > 1) {
      EXPECT_FALSE(IsMessageBoundary(f, starts[1] + 1));
    }
    dfclose(f);
  }
}

TEST_F(MboxTest, UnlistedTextOfTheCopyIsWrittenBack) {
  // A file without any separator line lists nothing; its text must not be
  // deleted with the copy.
  WriteFile(MailboxFile(), "stray text\r\nmore\r\n");
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(rec.nMsgs, 0);
  WriteFile(MailboxFile(), m1);
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(ReadFile(MailboxFile()), m1 + "stray text\r\nmore\r\n");
  EXPECT_FALSE(Exists(CopyFile()));
}

TEST_F(MboxTest, SecondSessionForTheSameUserIsRefused) {
  WriteFile(MailboxFile(), m1);
  connect_info first = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &first), 1);
  WriteFile(MailboxFile(), m2);
  connect_info second = Session();
  EXPECT_EQ(ParseMailbox(hWnd_, &second), 0);
  EXPECT_EQ(second.nLock, 0);
  EXPECT_EQ(second.nMsgs, 0);
  // The copy's lock is asked for first; the mailbox's is then not taken.
  EXPECT_TRUE(Logged("[E] lock failed " + std::string(second.szMailBox) + "=0 " +
                     std::string(second.szPopBox) + "=0"));
  EXPECT_NE(SysLog().find("[E] lock failed"), std::string::npos);
  EXPECT_EQ(ReadFile(MailboxFile()), m2);
  EXPECT_FALSE(Exists(LockFile("joe")));
  EXPECT_EQ(CloseMailbox(hWnd_, &first), 1);
  EXPECT_EQ(ReadFile(MailboxFile()), m2 + m1);
}

TEST_F(MboxTest, MailboxLockedByDeliveryAtTheEnd) {
  WriteFile(MailboxFile(), m1 + m2);
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  DeleteMsg(&rec, 0);
  const int delivery = SetLocks(hWnd_, rec.szMailBox);
  ASSERT_NE(delivery, 0);
  const short copyLock = rec.nLock;

  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 0);
  EXPECT_TRUE(Logged("[E] failed to lock " + std::string(rec.szMailBox)));
  EXPECT_TRUE(Logged("[E] failed to close mailbox " + std::string(rec.szMailBox)));
  EXPECT_EQ(rec.nLock, copyLock);
  EXPECT_EQ(rec.nMsgs, 2);
  EXPECT_EQ(ReadFile(CopyFile()), m1 + m2);

  // Once the delivery is done, the next try writes back.
  ReleaseLocks(delivery);
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(ReadFile(MailboxFile()), m2);
}

TEST_F(MboxTest, FailedWriteBackKeepsTheCopyAndCutsTheMailboxBack) {
  enum Fault { kCopyUnreadable, kMailboxUnwritable, kDiskFull };
  struct Case {
    Fault fault;
    const char* line;  // the cause logged before "failed to close mailbox"
  };
  const Case cases[] = {
      {kCopyUnreadable, "[E] failed to open %s for read"},
      {kMailboxUnwritable, "[E] failed to open %s for append"},
      {kDiskFull, "[E] failed to write %s"},
  };
  // Large enough that a lock file fits below the disk-full limit.
  const std::string arrived = Msg("<new@x.org>", {"", std::string(1000, 'a')});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ClearLog();
    WriteFile(MailboxFile(), m1 + m2 + m3);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    DeleteMsg(&rec, 0);
    const std::string aside = dir_ + "/aside";
    if (c.fault == kCopyUnreadable) {
      std::filesystem::rename(CopyFile(), aside);
      std::filesystem::create_symlink(dir_ + "/nowhere", CopyFile());
      WriteFile(MailboxFile(), arrived);
    } else if (c.fault == kMailboxUnwritable) {
      std::filesystem::create_directory(MailboxFile());
    } else {
      WriteFile(MailboxFile(), arrived);
    }
    int result;
    {
      FileSizeLimit limit(c.fault == kDiskFull ? arrived.size() + m2.size() + 10 : RLIM_INFINITY);
      result = CloseMailbox(hWnd_, &rec);
    }
    EXPECT_EQ(result, 0);
    const std::string path =
        c.fault == kCopyUnreadable ? std::string(rec.szPopBox) : std::string(rec.szMailBox);
    char cause[300];
    std::snprintf(cause, sizeof cause, c.line, path.c_str());
    EXPECT_TRUE(Logged(cause));
    EXPECT_TRUE(Logged("[E] failed to close mailbox " + std::string(rec.szMailBox)));
    EXPECT_NE(rec.nLock, 0);
    EXPECT_FALSE(Exists(LockFile("joe")));
    EXPECT_TRUE(Exists(LockFile("joe.POP")));

    // Repair the fault: the next try writes back what the session kept.
    if (c.fault == kCopyUnreadable) {
      std::filesystem::remove(CopyFile());
      std::filesystem::rename(aside, CopyFile());
    } else if (c.fault == kMailboxUnwritable) {
      std::filesystem::remove(MailboxFile());
    }
    if (c.fault != kMailboxUnwritable) {
      EXPECT_EQ(ReadFile(MailboxFile()), arrived);
    }
    EXPECT_EQ(ReadFile(CopyFile()), m1 + m2 + m3);
    EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
    EXPECT_EQ(ReadFile(MailboxFile()), (c.fault == kMailboxUnwritable ? "" : arrived) + m2 + m3);
    EXPECT_FALSE(Exists(CopyFile()));
    std::filesystem::remove(MailboxFile());
  }
}

TEST_F(MboxTest, FailedMoveLeavesTheMailboxAlone) {
  // A copy left behind makes the move an append; a full disk stops it.
  const std::string arrived = Msg("<new@x.org>", {"", "new"});
  const std::string left = Msg("<old@x.org>", {"", std::string(1000, 'o')});
  WriteFile(CopyFile(), left);
  WriteFile(MailboxFile(), arrived);
  connect_info rec = Session();
  int result;
  {
    FileSizeLimit limit(left.size() + 5);
    result = ParseMailbox(hWnd_, &rec);
  }
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Logged("[E] failed to copy " + std::string(rec.szMailBox)));
  EXPECT_EQ(rec.nLock, 0);
  EXPECT_FALSE(Exists(LockFile("joe.POP")));
  EXPECT_EQ(ReadFile(MailboxFile()), arrived);
  EXPECT_EQ(ReadFile(CopyFile()), left);
}

TEST_F(MboxTest, CopyLeftByAFailedSessionIsServedFirst) {
  // With new mail the leftover copy's messages come first; without any,
  // the copy is served all the same.
  const std::string arrived = Msg("<new@x.org>", {"", "new"});
  for (bool newMail : {true, false}) {
    SCOPED_TRACE(newMail);
    WriteFile(CopyFile(), m1 + m2);
    if (newMail) WriteFile(MailboxFile(), arrived);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    ASSERT_EQ(rec.nMsgs, newMail ? 3 : 2);
    EXPECT_EQ(rec.msgtable[0], 0);
    EXPECT_EQ(GetMsgSize(&rec, 1), m2.size());
    DeleteMsg(&rec, 0);
    EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
    EXPECT_EQ(ReadFile(MailboxFile()), newMail ? m2 + arrived : m2);
    std::filesystem::remove(MailboxFile());
  }
}

TEST_F(MboxTest, NextSessionTakesOverTheLockOfAFailedWriteBack) {
  // The next session may name the user in other letters.
  for (const char* nextUser : {"joe", "JOE"}) {
    SCOPED_TRACE(nextUser);
    WriteFile(MailboxFile(), m1 + m2);
    connect_info rec = Session();
    ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
    DeleteMsg(&rec, 0);
    std::filesystem::create_directory(MailboxFile());
    CloseMailbox(hWnd_, &rec);
    KeepCopyLock(&rec);  // the connection is gone; its lock stays held
    EXPECT_EQ(rec.nLock, 0);
    EXPECT_TRUE(Exists(LockFile("joe.POP")));
    std::filesystem::remove(MailboxFile());

    connect_info next = Session(nextUser);
    ASSERT_EQ(ParseMailbox(hWnd_, &next), 1);
    EXPECT_EQ(next.nMsgs, 2);  // the deletion of the failed session is void
    EXPECT_EQ(CloseMailbox(hWnd_, &next), 1);
    EXPECT_EQ(ReadFile(MailboxFile(nextUser)), m1 + m2);  // a new file takes the letters given
    EXPECT_FALSE(Exists(LockFile("joe.POP")));
    std::filesystem::remove(MailboxFile(nextUser));
  }
}

TEST_F(MboxTest, EmptyCopyIsRemovedAtTheEnd) {
  // The copy's lock is held but the copy lists nothing and holds nothing.
  WriteFile(CopyFile(), "");
  WriteFile(MailboxFile(), "");
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_NE(rec.nLock, 0);
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 0);
  EXPECT_TRUE(Logged("[I] closed mailbox " + std::string(rec.szMailBox)));
  EXPECT_FALSE(Exists(CopyFile()));
  EXPECT_FALSE(Exists(LockFile("joe.POP")));
  EXPECT_EQ(rec.nLock, 0);
}

TEST_F(MboxTest, UserChecks) {
  EXPECT_EQ(CheckFor("joe"), 1);
  EXPECT_EQ(CheckFor("JOE"), 1);
  EXPECT_EQ(CheckFor("nopw"), 0);
  EXPECT_EQ(CheckFor("nobody"), 0);
  EXPECT_EQ(Verify("joe", "secret"), 1);
  EXPECT_EQ(Verify("joe", "Secret"), 0);
  EXPECT_EQ(Verify("ann", "lovely"), 1);
  EXPECT_EQ(Verify("ann", "lovel"), 0);
  EXPECT_EQ(Verify("nobody", ""), 0);
}

}  // namespace
}  // namespace poptest
