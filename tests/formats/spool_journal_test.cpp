// The listener's journal: entries kept in memory while they arrive (and
// moved to their files when they grow), the frames of records and settled
// marks, and the replay at start that rebuilds what a crash cut short.
#include "formats/spool_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "common/startup.h"
#include "formats/spool.h"
#include "tests/listener/fixture.h"

namespace {

class Journal : public MailDirTest {
 protected:
  void TearDown() override {
    ForgetLastSpoolNumber();
    MailDirTest::TearDown();
  }
  static JournalRecord Record(std::uint64_t seq, unsigned n, const std::string& text) {
    char h[16], b[16];
    std::snprintf(h, sizeof h, "QHDR%04X.SMT", n);
    std::snprintf(b, sizeof b, "DBDY%04X.SMT", n);
    return {seq, h, b, "QC:\\SPOOL\\" + std::string(b) + "\r\nS<a>\r\nR<joe>\r\n",
            "Subject: " + text + "\r\n\r\n" + text + "\r\n"};
  }
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const std::string& n : SpoolFiles()) out[n] = ReadFile(spool + "/" + n);
    return out;
  }
};

TEST_F(Journal, AnEntryInMemoryLeavesNoFileAndKeepsItsNumber) {
  SpoolEntry e;
  ASSERT_EQ(OpenMemorySpoolEntry("SMT", 0x700, &e), 1);
  EXPECT_TRUE(e.inMemory);
  EXPECT_EQ(e.number, 0x700u);
  dfprintf(e.hdrfp, "Q%s\nS<a>\nR<b>\n", e.bdyname.c_str());
  ASSERT_EQ(TruncateSpoolHeaderToQ(&e), 1);
  dfputs("S<c>\n", e.hdrfp);
  dfputs("line\n", e.bdyfp);
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(*dfmembytes(e.hdrfp), "Q" + std::string(e.bdyname) + "\r\nS<c>\r\n");
  EXPECT_EQ(*dfmembytes(e.bdyfp), "line\r\n");
  // Held without files: another entry from the same clock, even after the
  // spool's numbers were read afresh, passes it over.
  ForgetLastSpoolNumber();
  SpoolEntry f;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x700, &f), 1);
  EXPECT_EQ(f.number, 0x701u);
  AbandonSpoolEntry(&f);
  AbandonSpoolEntry(&e);
  EXPECT_TRUE(SpoolFiles().empty());
  // Given back with the entry.
  ForgetLastSpoolNumber();
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x700, &f), 1);
  EXPECT_EQ(f.number, 0x700u);
  AbandonSpoolEntry(&f);
}

TEST_F(Journal, AnEntryThatGrowsGoesToItsFilesAndCommitsAsBefore) {
  SpoolEntry e;
  ASSERT_EQ(OpenMemorySpoolEntry("SMT", 0x800, &e), 1);
  dfprintf(e.hdrfp, "Q%s\nS<a>\nR<b>\n", e.bdyname.c_str());
  const std::string line(1000, 'x');
  for (int i = 0; i < 300; i++) dfprintf(e.bdyfp, "%s\n", line.c_str());
  EXPECT_GT(SpoolEntryBytes(&e), SPOOL_MEMORY_LIMIT);
  ASSERT_EQ(SpillSpoolEntry(&e), 1);
  EXPECT_FALSE(e.inMemory);
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"DBDY0800.SMT", "nHDR0800.SMT"}));
  // Writing goes on in the files, the cut back to the Q line too.
  ASSERT_EQ(TruncateSpoolHeaderToQ(&e), 1);
  dfputs("S<c>\nR<d>\n", e.hdrfp);
  dfputs("end\n", e.bdyfp);
  ASSERT_EQ(CommitSpoolEntry(&e), 1);
  EXPECT_EQ(ReadFile(spool + "/QHDR0800.SMT"), "Q" + std::string(e.bdyname) + "\r\nS<c>\r\nR<d>\r\n");
  std::string body;
  for (int i = 0; i < 300; i++) body += line + "\r\n";
  EXPECT_EQ(ReadFile(spool + "/DBDY0800.SMT"), body + "end\r\n");
}

TEST_F(Journal, FramesReadBackUpToTheFirstOneCutShortOrDamaged) {
  const JournalRecord a = Record(1, 1, "one"), b = Record(2, 2, "two");
  const std::string marks = EncodeSettledMarks({1, 7});
  const std::string whole = EncodeJournalRecord(a) + marks + EncodeJournalRecord(b);
  {
    JournalContents c;
    EXPECT_EQ(ParseJournalSegment(whole, &c), whole.size());
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[1].seq, 2u);
    EXPECT_EQ(c.records[1].hdrLeaf, "QHDR0002.SMT");
    EXPECT_EQ(c.records[1].header, b.header);
    EXPECT_EQ(c.records[1].body, b.body);
    EXPECT_EQ(c.settled, (std::set<std::uint64_t>{1, 7}));
    EXPECT_FALSE(c.cutShort);
  }
  const std::size_t firstTwo = EncodeJournalRecord(a).size() + marks.size();
  // The last record cut anywhere, or one byte of it changed: the journal
  // ends after the marks.
  std::vector<std::string> damaged;
  for (std::size_t cut = firstTwo + 1; cut < whole.size(); cut += 7) damaged.push_back(whole.substr(0, cut));
  for (std::size_t at = firstTwo; at < whole.size(); at += 11) {
    std::string d = whole;
    d[at] ^= 0x20;
    damaged.push_back(d);
  }
  damaged.push_back(whole + std::string(100, '\0'));  // a segment made ahead: its unwritten rest
  for (const std::string& d : damaged) {
    JournalContents c;
    const std::size_t got = ParseJournalSegment(d, &c);
    const bool tail = d.size() > whole.size();
    EXPECT_EQ(got, tail ? whole.size() : firstTwo);
    EXPECT_EQ(c.records.size(), tail ? 2u : 1u);
    EXPECT_EQ(c.cutShort, !tail);
  }
  // A leaf name that is no entry's is damage too.
  JournalRecord bad = a;
  bad.hdrLeaf = "../QHDR0001.SMT";
  JournalContents c;
  EXPECT_EQ(ParseJournalSegment(EncodeJournalRecord(bad), &c), 0u);
}

// One journal, left by a listener killed at some moment, and the spool
// beside it: what the replay makes of each kind of record.
TEST_F(Journal, ReplayPutsEveryWholeRecordIntoTheQueueOnce) {
  const JournalRecord unsettledPartial = Record(1, 0x10, "partial files");
  const JournalRecord unsettledNone = Record(2, 0x11, "no files yet");
  const JournalRecord settledWorking = Record(3, 0x12, "settled, not yet renamed");
  const JournalRecord settledGone = Record(4, 0x13, "settled and delivered");
  const JournalRecord settledQueued = Record(5, 0x14, "settled and queued");
  const JournalRecord reusedOld = Record(6, 0x15, "an earlier entry of the number");
  const JournalRecord reusedNew = Record(9, 0x15, "the entry of the number now");
  const JournalRecord cutShort = Record(10, 0x16, "cut short");
  std::string seg1 = EncodeJournalRecord(unsettledPartial) + EncodeJournalRecord(unsettledNone) +
                     EncodeJournalRecord(settledWorking) + EncodeJournalRecord(settledGone) +
                     EncodeJournalRecord(settledQueued) + EncodeJournalRecord(reusedOld);
  std::string seg2 = EncodeSettledMarks({3, 4, 5, 6}) + EncodeJournalRecord(reusedNew);
  const std::string last = EncodeJournalRecord(cutShort);
  seg2 += last.substr(0, last.size() - 3);
  WriteFile(spool + "/" + JournalSegmentName(1, "SMT"), seg1);
  WriteFile(spool + "/" + JournalSegmentName(2, "SMT"), seg2);
  // The files as the kill left them.
  WriteFile(spool + "/jHDR0010.SMT", unsettledPartial.header.substr(0, 5));
  WriteFile(spool + "/DBDY0010.SMT", "");
  WriteFile(spool + "/jHDR0012.SMT", settledWorking.header);
  WriteFile(spool + "/DBDY0012.SMT", settledWorking.body);
  WriteFile(spool + "/QHDR0014.SMT", settledQueued.header + "+delivered 0\r\n");
  WriteFile(spool + "/DBDY0014.SMT", settledQueued.body);
  WriteFile(spool + "/jHDR0016.SMT", cutShort.header);  // written before the kill, never answered
  WriteFile(spool + "/DBDY0016.SMT", cutShort.body);
  WriteFile(spool + "/jHDR0017.SMT", "a working header no record names");
  WriteFile(spool + "/DBDY0017.SMT", "its body");
  // An entry that went to its files (too large for memory) is none of the
  // journal's business.
  WriteFile(spool + "/QHDR0020.SMT", "QC:\\SPOOL\\DBDY0020.SMT\r\n");
  WriteFile(spool + "/DBDY0020.SMT", "large");
  WriteFile(spool + "/nHDR0021.SMT", "being written");
  WriteFile(spool + "/DBDY0021.SMT", "large, unfinished");

  const ReplayReport r = ReplayJournal(spool, "SMT");
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_FALSE(r.kept);
  EXPECT_TRUE(r.cutShort);
  EXPECT_EQ(r.segments, 2u);
  EXPECT_EQ(r.records, 7u);
  EXPECT_EQ(r.rewritten, 3u);  // 0x10, 0x11 and the latest of 0x15
  EXPECT_EQ(r.published, 1u);  // 0x12
  EXPECT_EQ(r.settled, 2u);    // 0x13, 0x14
  EXPECT_EQ(r.strays, 2u);     // 0x16, 0x17
  const std::map<std::string, std::string> want = {
      {"QHDR0010.SMT", unsettledPartial.header},
      {"DBDY0010.SMT", unsettledPartial.body},
      {"QHDR0011.SMT", unsettledNone.header},
      {"DBDY0011.SMT", unsettledNone.body},
      {"QHDR0012.SMT", settledWorking.header},
      {"DBDY0012.SMT", settledWorking.body},
      {"QHDR0014.SMT", settledQueued.header + "+delivered 0\r\n"},
      {"DBDY0014.SMT", settledQueued.body},
      {"QHDR0015.SMT", reusedNew.header},
      {"DBDY0015.SMT", reusedNew.body},
      {"QHDR0020.SMT", "QC:\\SPOOL\\DBDY0020.SMT\r\n"},
      {"DBDY0020.SMT", "large"},
      {"nHDR0021.SMT", "being written"},
      {"DBDY0021.SMT", "large, unfinished"},
  };
  EXPECT_EQ(Files(), want);
  // Replayed once: a second start finds nothing to do.
  const ReplayReport again = ReplayJournal(spool, "SMT");
  EXPECT_EQ(again.segments + again.records + again.strays, 0u);
  EXPECT_EQ(Files(), want);
}

TEST_F(Journal, ReplayNeverRenamesOverAnEntryAndThenKeepsTheJournal) {
  const JournalRecord a = Record(1, 0x30, "mine");
  WriteFile(spool + "/" + JournalSegmentName(1, "SMT"), EncodeJournalRecord(a));
  WriteFile(spool + "/QHDR0030.SMT", "someone else's");
  const ReplayReport r = ReplayJournal(spool, "SMT");
  EXPECT_TRUE(r.kept);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(ReadFile(spool + "/QHDR0030.SMT"), "someone else's");
  EXPECT_EQ(ReadFile(spool + "/" + JournalSegmentName(1, "SMT")), EncodeJournalRecord(a));
}

}  // namespace
