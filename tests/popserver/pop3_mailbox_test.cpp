// The mailbox engine on fixture mailboxes: the move into the working copy,
// offsets and sizes, incremental scans, the write-back and its failures.
#include "popserver/pop3_mailbox.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "common/startup.h"
#include "platform/files.h"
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

TEST_F(MboxTest, TwoHundredMessagesListsFirst195AndKeepsTheRest) {
  std::vector<std::string> msgs;
  std::string all;
  for (int i = 1; i <= 200; i++) {
    msgs.push_back(Msg("<n" + std::to_string(i) + "@x.org>", {"Subject: " + std::to_string(i), "", "body"}));
    all += msgs.back();
  }
  WriteFile(MailboxFile(), all);
  connect_info rec = Session();
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  ASSERT_EQ(rec.nMsgs, 195);
  EXPECT_EQ(GetMsgSize(&rec, 194), msgs[194].size());  // ends at the 196th separator
  EXPECT_EQ(IsValidMsg(&rec, 195), 0);

  // New mail during the session is moved in but not listed; the end of
  // the 195th message stays where it was.
  const long end195 = rec.msgtable[195];
  const std::string arrived = Msg("<late@x.org>", {"", "late"});
  WriteFile(MailboxFile(), arrived);
  ASSERT_EQ(ParseMailbox(hWnd_, &rec), 1);
  EXPECT_EQ(rec.nMsgs, 195);
  EXPECT_EQ(rec.msgtable[195], end195);

  DeleteMsg(&rec, 0);
  DeleteMsg(&rec, 194);
  EXPECT_EQ(CloseMailbox(hWnd_, &rec), 1);
  std::string expected;
  for (int i = 1; i < 194; i++) expected += msgs[i];
  for (int i = 195; i < 200; i++) expected += msgs[i];
  EXPECT_EQ(ReadFile(MailboxFile()), expected + arrived);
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
