// The spool entry writer: numbers never replace an entry, an entry being
// written is invisible to the queue search, commit and abandon, the cut
// back to the Q line, and the queue listing.
#include "formats/spool.h"

#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "tests/listener/fixture.h"

namespace {

// Takes a spool entry from open through writing to commit or abandon, and judges each step by the
// files on disk. The header keeps an n name until commit gives it the Q name.
class Spool : public MailDirTest {
 protected:
  std::string Native(const char* p) const { return NativePath(p); }
  // The search ignores case, so this lower-case pattern finds names such as QHDR2000.OXD; headers
  // under n or t names do not match it.
  std::vector<std::string> Queue() const {
    return FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str());
  }
};

TEST_F(Spool, NumberIsTheTimeWhenFree) {
  SpoolEntry e;
  // Only the low 16 bits of the wanted number count: 0x51A2B gives 1A2B, the four hex digits in
  // each file name.
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x51A2B, &e), 1);
  EXPECT_EQ(e.number, 0x1A2Bu);
  EXPECT_EQ(std::string(e.hdrname), std::string(szSysSpoolDir) + "\\QHDR1A2B.SMT");
  EXPECT_EQ(std::string(e.bdyname), std::string(szSysSpoolDir) + "\\DBDY1A2B.SMT");
  EXPECT_EQ(std::string(e.newname), std::string(szSysSpoolDir) + "\\nHDR1A2B.SMT");
  EXPECT_TRUE(Queue().empty());
  AbandonSpoolEntry(&e);
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(Spool, TakenNumbersArePassedOver) {
  // Each kind of file that stands for an entry keeps its number.
  for (const char* name : {"QHDR0010.SMT", "DBDY0011.SMT", "tHDR0012.SMT", "nHDR0013.SMT"})
    WriteFileBytes(spool + "/" + name, "x");
  // Another extension does not block a number: the search from 0x10 passes the four taken .SMT
  // numbers and stops at 0x14, although this file exists.
  WriteFileBytes(spool + "/QHDR0014.OXD", "other writer");
  SpoolEntry e;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x10, &e), 1);
  EXPECT_EQ(e.number, 0x14u);
  SpoolEntry f;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x10, &f), 1);
  // The first entry is not committed yet, but its files already hold 0x14.
  EXPECT_EQ(f.number, 0x15u);
  AbandonSpoolEntry(&e);
  AbandonSpoolEntry(&f);
  EXPECT_EQ(ReadFileBytes(spool + "/QHDR0010.SMT"), "x");
  EXPECT_EQ(ReadFileBytes(spool + "/DBDY0011.SMT"), "x");
}

TEST_F(Spool, NumbersWrapAround) {
  WriteFileBytes(spool + "/QHDRFFFF.SMT", "x");
  SpoolEntry e;
  // 0x1FFFF is cut to 0xFFFF, which is taken, and the number after that is 0, not 0x10000.
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x1FFFF, &e), 1);
  EXPECT_EQ(e.number, 0u);
  AbandonSpoolEntry(&e);
}

TEST_F(Spool, CommitQueuesTheEntryWhole) {
  SpoolEntry e;
  ASSERT_EQ(OpenSpoolEntry("OXD", 0x2000, &e), 1);
  dfprintf(e.hdrfp, "Q%s\nS<a>\nR<b>\n", e.bdyname.c_str());
  dfputs("Subject: x\n\nbody\n", e.bdyfp);
  EXPECT_TRUE(Queue().empty());
  ASSERT_EQ(CommitSpoolEntry(&e), 1);
  EXPECT_EQ(e.hdrfp, nullptr);
  EXPECT_EQ(Queue(), (std::vector<std::string>{"QHDR2000.OXD"}));
  EXPECT_EQ(ReadFileBytes(Native(e.hdrname)), "Q" + std::string(e.bdyname) + "\r\nS<a>\r\nR<b>\r\n");
  EXPECT_EQ(ReadFileBytes(Native(e.bdyname)), "Subject: x\r\n\r\nbody\r\n");
  // A committed entry belongs to the queue: abandoning it does nothing.
  AbandonSpoolEntry(&e);
  EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(Spool, FailedCommitLeavesNothing) {
  SpoolEntry e;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x3000, &e), 1);
  dfprintf(e.hdrfp, "Q%s\n", e.bdyname.c_str());
  // An entry of that number appeared under the final name: it is not replaced.
  WriteFileBytes(spool + "/QHDR3000.SMT", "someone else's");
  EXPECT_EQ(CommitSpoolEntry(&e), 0);
  EXPECT_EQ(ReadFileBytes(spool + "/QHDR3000.SMT"), "someone else's");
  // The failed commit has removed its own header and body, so the test needs no abandon call.
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"QHDR3000.SMT"}));
}

TEST_F(Spool, FilesThatCannotBeCreated) {
  ASSERT_EQ(rename(spool.c_str(), (spool + ".gone").c_str()), 0);
  SpoolEntry e;
  EXPECT_EQ(OpenSpoolEntry("SMT", 1, &e), 0);
  EXPECT_EQ(e.hdrfp, nullptr);
  EXPECT_EQ(e.bdyfp, nullptr);
}

TEST_F(Spool, TruncateToQ) {
  SpoolEntry e;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x4000, &e), 1);
  dfprintf(e.hdrfp, "Q%s\nS<a>\nR<b>\n", e.bdyname.c_str());
  ASSERT_EQ(TruncateSpoolHeaderToQ(&e), 1);
  // The cut must also leave the write position at the end of the Q line, so that S<c> follows it
  // directly.
  dfputs("S<c>\n", e.hdrfp);
  ASSERT_EQ(CommitSpoolEntry(&e), 1);
  EXPECT_EQ(ReadFileBytes(Native(e.hdrname)), "Q" + std::string(e.bdyname) + "\r\nS<c>\r\n");
}

TEST_F(Spool, ListingShowsEachEntryWithItsLines) {
  WriteFileBytes(spool + "/QHDR0001.SMT", "QC:\\B\r\nS<a>\r\nR<b>\r\n");
  WriteFileBytes(spool + "/DBDY0001.SMT", "x\r\n");
  WriteFileBytes(spool + "/tHDR0002.SMT", "QC:\\T\r\n");
  WriteFileBytes(spool + "/nHDR0003.SMT", "QC:\\N\r\n");
  // These 201 characters are listed as two log lines, R with 138 r and then the other 62. The
  // lower-case file name counts as an entry too.
  WriteFileBytes(spool + "/qhdr0004.oxd", "R" + std::string(200, 'r') + "\r\n");
  ClearLog();
  EXPECT_EQ(ShowSpoolQueues(hWnd), 2u);
  const std::string dir = std::string(szSysSpoolDir);
  auto log = Log();
  // Sorting keeps the comparison independent of the order in which the directory yields its
  // entries.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"  QC:\\B", "  R<b>", "  R" + std::string(138, 'r'), "  S<a>",
                                           "  " + std::string(62, 'r'), dir + "\\QHDR0001.SMT",
                                           dir + "\\qhdr0004.oxd"}));
}

}  // namespace
