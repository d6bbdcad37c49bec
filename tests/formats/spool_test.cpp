// The spool entry writer: numbers never replace an entry, an entry being
// written is invisible to the queue search, commit and abandon, the cut
// back to the Q line, the queue listing, and the reading, records and
// rewrite of a header.
#include "formats/spool.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/startup.h"
#include "formats/queue_listing.h"
#include "formats/spare_files.h"
#include "logwindow/logwindow.h"
#include "tests/listener/fixture.h"

namespace {

class Spool : public MailDirTest {
 protected:
  std::string Native(const char* p) const { return NativePath(p); }
  std::vector<std::string> Queue() const {
    return FindFiles((std::string(szSysSpoolDir) + "\\q*.*").c_str());
  }
};

TEST_F(Spool, NumberIsTheTimeWhenFree) {
  SpoolEntry e;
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
    WriteFile(spool + "/" + name, "x");
  WriteFile(spool + "/QHDR0014.OXD", "other writer");
  SpoolEntry e;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x10, &e), 1);
  EXPECT_EQ(e.number, 0x14u);
  SpoolEntry f;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x10, &f), 1);
  EXPECT_EQ(f.number, 0x15u);
  AbandonSpoolEntry(&e);
  AbandonSpoolEntry(&f);
  EXPECT_EQ(ReadFile(spool + "/QHDR0010.SMT"), "x");
  EXPECT_EQ(ReadFile(spool + "/DBDY0011.SMT"), "x");
}

// A run of taken numbers is passed over once: later entries go on after
// the last number given out, even where earlier numbers became free.
TEST_F(Spool, NumbersGoOnAfterTheLastOneGivenOut) {
  for (unsigned n = 0x100; n < 0x140; n++) {
    char name[32];
    std::snprintf(name, sizeof name, "/%s%04X.SMT", n % 2 ? "QHDR" : "DBDY", n);
    WriteFile(spool + name, "x");
  }
  SpoolEntry e, f, g;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x100, &e), 1);
  EXPECT_EQ(e.number, 0x140u);
  ASSERT_EQ(unlink((spool + "/QHDR0101.SMT").c_str()), 0);
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x100, &f), 1);
  EXPECT_EQ(f.number, 0x141u);
  // A file that appears after the spool was read still keeps its number.
  WriteFile(spool + "/nHDR0142.SMT", "x");
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x100, &g), 1);
  EXPECT_EQ(g.number, 0x143u);
  for (SpoolEntry* x : {&e, &f, &g}) AbandonSpoolEntry(x);
}

TEST_F(Spool, NumbersWrapAround) {
  WriteFile(spool + "/QHDRFFFF.SMT", "x");
  SpoolEntry e;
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
  EXPECT_EQ(ReadFile(Native(e.hdrname)), "Q" + std::string(e.bdyname) + "\r\nS<a>\r\nR<b>\r\n");
  EXPECT_EQ(ReadFile(Native(e.bdyname)), "Subject: x\r\n\r\nbody\r\n");
  // A committed entry belongs to the queue: abandoning it does nothing.
  AbandonSpoolEntry(&e);
  EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(Spool, FailedCommitLeavesNothing) {
  SpoolEntry e;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x3000, &e), 1);
  dfprintf(e.hdrfp, "Q%s\n", e.bdyname.c_str());
  // An entry of that number appeared under the final name: it is not replaced.
  WriteFile(spool + "/QHDR3000.SMT", "someone else's");
  EXPECT_EQ(CommitSpoolEntry(&e), 0);
  EXPECT_EQ(ReadFile(spool + "/QHDR3000.SMT"), "someone else's");
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"QHDR3000.SMT"}));
}

// Files made ahead for a writer of many entries: nothing of them is seen in
// the spool before an entry takes them, a taken name is never replaced, and
// the files not taken go with the writer.
TEST_F(Spool, SpareFilesAreUnseenUntilTakenAndNeverReplaceAName) {
  const std::string dir = Native(szSysSpoolDir);
  ASSERT_TRUE(StartSpareFiles(dir, 4));
  for (int i = 0; i < 500 && SpareFilesReady() < 4; i++) usleep(10000);
  ASSERT_EQ(SpareFilesReady(), 4u);
  EXPECT_TRUE(SpoolFiles().empty());

  WriteFile(spool + "/DBDY0020.SMT", "x");
  errno = 0;
  EXPECT_EQ(LinkSpareFile(dir + "/DBDY0020.SMT"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(spool + "/DBDY0020.SMT"), "x");

  SpoolEntry e;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x20, &e), 1);
  EXPECT_EQ(e.number, 0x21u);
  dfprintf(e.hdrfp, "Q%s\nS<a>\nR<b>\n", e.bdyname.c_str());
  dfputs("Subject: x\n\nbody\n", e.bdyfp);
  ASSERT_EQ(CommitSpoolEntry(&e), 1);
  EXPECT_EQ(ReadFile(Native(e.hdrname)), "Q" + std::string(e.bdyname) + "\r\nS<a>\r\nR<b>\r\n");
  EXPECT_EQ(ReadFile(Native(e.bdyname)), "Subject: x\r\n\r\nbody\r\n");
  struct stat st;
  ASSERT_EQ(stat(Native(e.bdyname).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);

  StopSpareFiles();
  EXPECT_EQ(SpareFilesReady(), 0u);
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"DBDY0020.SMT", "DBDY0021.SMT", "QHDR0021.SMT"}));
  // Without spares, entries are made as before.
  SpoolEntry f;
  ASSERT_EQ(OpenSpoolEntry("SMT", 0x30, &f), 1);
  AbandonSpoolEntry(&f);
}

// A spare made long before it is taken gets the time of its taking: its
// age then says how long the entry's writer has been silent.
TEST_F(Spool, SpareFilesTakeTheTimeOfTheirLinking) {
  const std::string dir = Native(szSysSpoolDir);
  ASSERT_TRUE(StartSpareFiles(dir, 1));
  for (int i = 0; i < 500 && SpareFilesReady() < 1; i++) usleep(10000);
  ASSERT_EQ(SpareFilesReady(), 1u);
  usleep(300000);
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const int fd = LinkSpareFile(dir + "/DBDY0040.SMT");
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  StopSpareFiles();
  // File times come from a clock that may lag the real one by a tick.
  const auto ms = [](const timespec& t) { return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000; };
  EXPECT_GE(ms(st.st_mtim), ms(before) - 20);
  EXPECT_GE(ms(st.st_atim), ms(before) - 20);
}

// A spool directory replaced while spares wait in the old one: entries are
// still made, in the directory the path names now.
TEST_F(Spool, EntriesAreMadeAfterTheSpoolDirectoryWasReplaced) {
  const std::string dir = Native(szSysSpoolDir);
  ASSERT_TRUE(StartSpareFiles(dir, 2));
  for (int i = 0; i < 500 && SpareFilesReady() < 2; i++) usleep(10000);
  ASSERT_EQ(rename(spool.c_str(), (spool + ".old").c_str()), 0);
  ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
  for (unsigned n : {0x40u, 0x41u, 0x42u, 0x43u}) {
    SpoolEntry e;
    ASSERT_EQ(OpenSpoolEntry("SMT", n, &e), 1);
    dfprintf(e.hdrfp, "Q%s\n", e.bdyname.c_str());
    ASSERT_EQ(CommitSpoolEntry(&e), 1);
  }
  StopSpareFiles();
  EXPECT_EQ(Queue().size(), 4u);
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
  dfputs("S<c>\n", e.hdrfp);
  ASSERT_EQ(CommitSpoolEntry(&e), 1);
  EXPECT_EQ(ReadFile(Native(e.hdrname)), "Q" + std::string(e.bdyname) + "\r\nS<c>\r\n");
}

TEST_F(Spool, ListingShowsEachEntryWithItsLines) {
  WriteFile(spool + "/QHDR0001.SMT", "QC:\\B\r\nS<a>\r\nR<b>\r\n");
  WriteFile(spool + "/DBDY0001.SMT", "x\r\n");
  WriteFile(spool + "/tHDR0002.SMT", "QC:\\T\r\n");
  WriteFile(spool + "/nHDR0003.SMT", "QC:\\N\r\n");
  WriteFile(spool + "/qhdr0004.oxd", "R" + std::string(200, 'r') + "\r\n");
  std::vector<SpoolListing> listing = ListSpoolQueue();
  std::sort(listing.begin(), listing.end(),
            [](const SpoolListing& a, const SpoolListing& b) { return a.path < b.path; });
  const std::string dir = std::string(szSysSpoolDir);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].path, dir + "\\QHDR0001.SMT");
  EXPECT_TRUE(listing[0].opened);
  EXPECT_EQ(listing[0].lines, (std::vector<std::string>{"QC:\\B", "S<a>", "R<b>"}));
  // A line longer than the listing's pieces comes in two.
  EXPECT_EQ(listing[1].path, dir + "\\qhdr0004.oxd");
  EXPECT_EQ(listing[1].lines, (std::vector<std::string>{"R" + std::string(138, 'r'), std::string(62, 'r')}));
}

// The readable listing: size and age from the body, the sender, and per
// recipient not yet delivered its last failure and next try; a recipient
// that a record marks as delivered is not shown, nor its failure.
TEST_F(Spool, ReadableQueueShowsWhatWaitsAndWhy) {
  const std::time_t now = std::time(nullptr);
  const std::string body = std::string(szSysSpoolDir) + "\\DBDY0001.SMT";
  WriteFile(spool + "/DBDY0001.SMT", "Subject: x\r\n\r\nhello\r\n");
  const timeval t[2] = {{now - 7500, 0}, {now - 7500, 0}};
  ASSERT_EQ(::utimes((spool + "/DBDY0001.SMT").c_str(), t), 0);
  WriteFile(spool + "/QHDR0001.SMT",
            "Q" + body + "\r\nS<ann@here.test>\r\nR<done@far.test>\r\n" +
                FormatFailureLine(now - 900, now - 60, "old reason") + "\r\nR<late@far.test>\r\n" +
                FormatFailureLine(now - 300, now + 1500, "host far.test said: 451 4.3.0 busy") +
                "\r\nXunknown\r\nR<new@far.test>\r\nR<due@far.test>\r\n" +
                FormatFailureLine(now - 1900, now - 40, "") + "\r\n+delivered 0\r\n");
  WriteFile(spool + "/QHDR0002.SMT", "QC:\\NONE\\DBDY0002.SMT\r\nS<>\r\nR<x@far.test>\r\n");
  std::vector<QueuedEntry> q = ReadQueue();
  std::sort(q.begin(), q.end(), [](const QueuedEntry& a, const QueuedEntry& b) { return a.name < b.name; });
  const std::vector<std::string> lines = FormatQueue(q, now);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "QHDR0001.SMT  21 bytes  age 2h05m  from <ann@here.test>");
  EXPECT_EQ(lines[1], "  to <late@far.test>");
  EXPECT_EQ(lines[2], "     failed 5m ago: host far.test said: 451 4.3.0 busy");
  EXPECT_EQ(lines[3].substr(0, 22), "     next try in 25m, ") << lines[3];
  EXPECT_EQ(lines[4], "  to <new@far.test>");
  EXPECT_EQ(lines[5], "     not tried yet");
  EXPECT_EQ(lines[6], "  to <due@far.test>");
  EXPECT_EQ(lines[7], "     failed 31m ago: ");
  EXPECT_EQ(lines[8], "     next try at the next queue run");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], "QHDR0002.SMT  body missing  age ?  from <>");
  EXPECT_EQ(lines[11], "  to <x@far.test>");
  EXPECT_EQ(lines[12], "     not tried yet");

  // A reason too long for a header line is cut, and the line reads back.
  const std::string line = FormatFailureLine(1, 2, std::string(300, 'r') + "\r\n");
  EXPECT_EQ(line.size(), SPOOL_VALUE_MAX + 1);
  std::time_t a = 0, b = 0;
  std::string why;
  ASSERT_TRUE(ParseFailureLine(line, &a, &b, &why));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(why, std::string(SPOOL_VALUE_MAX - 4, 'r'));
  EXPECT_FALSE(ParseFailureLine("Fnot a failure", &a, &b, &why));
}

// The listing reads a header as the agent does: a recipient line longer
// than the listing's pieces is one recipient (its tail, which a client
// chose, is never one of its own), and a record that holds only while its
// commit mark exists counts only then.
TEST_F(Spool, ReadableQueueReadsLinesWholeAndRecordsByTheirMarks) {
  const std::string dir = std::string(szSysSpoolDir);
  const std::string placed = dir + "\\~commit-placed.LCK";
  WriteFile(spool + "/~commit-placed.LCK", "1\n");
  const std::string longR = "R<" + std::string(137, 'a') + "R<ghost@far.test>@far.test>";
  WriteFile(spool + "/QHDR0001.SMT", "Q" + dir + "\\DBDY0001.SMT\r\nS<ann@here.test>\r\n" + longR +
                                         "\r\nR<cut@far.test>\r\nR<kept@far.test>\r\n+delivered 1 " + dir +
                                         "\\~commit-gone.LCK\r\n+delivered 2 " + placed + "\r\n");
  const std::vector<QueuedEntry> q = ReadQueue();
  ASSERT_EQ(q.size(), 1u);
  std::vector<std::string> waiting;
  for (const QueuedRecipient& r : q[0].waiting) waiting.push_back(r.address);
  EXPECT_EQ(waiting, (std::vector<std::string>{longR.substr(1), "<cut@far.test>"}));
}

TEST_F(Spool, UnfinishedEntriesGoWithTheirBodiesOnceOldEnough) {
  const std::time_t now = 1'000'000'000;
  // Sets a spool file's change time `age` seconds before now.
  auto aged = [&](const std::string& name, const std::string& text, long age) {
    WriteFile(spool + "/" + name, text);
    const timeval t[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimes((spool + "/" + name).c_str(), t), 0);
  };
  aged("nHDR0001.SMT", "Q", 7200);  // old, body old: removed
  aged("DBDY0001.SMT", "x", 7200);
  aged("nHDR0002.SMT", "Q", 7200);  // old header, body still growing: kept
  aged("DBDY0002.SMT", "x", 10);
  aged("nHDR0003.OXD", "Q", 3600);  // exactly an hour, the agent's: removed
  aged("DBDY0003.OXD", "x", 3600);
  aged("nHDR0004.SMT", "Q", 60);  // recent: kept
  aged("DBDY0004.SMT", "x", 60);
  aged("nHDR0005.SMT", "Q", 7200);  // no body: removed
  aged("QHDR0006.SMT", "Q", 7200);  // queued entries are never touched
  aged("DBDY0006.SMT", "x", 7200);
  const std::string dir = std::string(szSysSpoolDir);
  std::vector<std::string> removed = RemoveUnfinishedEntries(nullptr, 3600, now);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{dir + "\\nHDR0001.SMT", dir + "\\nHDR0003.OXD",
                                               dir + "\\nHDR0005.SMT"}));
  std::vector<std::string> left = ListDir(spool);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"DBDY0002.SMT", "DBDY0004.SMT", "DBDY0006.SMT", "QHDR0006.SMT",
                                            "SYSLOG", "nHDR0002.SMT", "nHDR0004.SMT"}));
  // At the listener's start its own entries go whatever their age; the
  // agent's stay.
  aged("nHDR0007.OXD", "Q", 10);
  removed = RemoveUnfinishedEntries("SMT", 0, now);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{dir + "\\nHDR0002.SMT", dir + "\\nHDR0004.SMT"}));
  EXPECT_TRUE(Exists(spool + "/nHDR0007.OXD"));
}

TEST_F(Spool, HeaderReadsBackItsRecordsAndItsRewrite) {
  const std::string hdr = std::string(szSysSpoolDir) + "\\QHDR0005.SMT";
  // The last line has no line end; a line longer than a read piece stays one.
  const std::string longR = "R<" + std::string(300, 'x') + ">";
  WriteFile(spool + "/QHDR0005.SMT", "QC:\\B\r\nS<a>\r\n\r\n" + longR + "\r\nR<c>");
  SpoolHeader h;
  ASSERT_EQ(ReadSpoolHeader(hdr.c_str(), &h), 1);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"QC:\\B", "S<a>", "", longR, "R<c>"}));
  EXPECT_TRUE(h.delivered.empty());
  EXPECT_FALSE(h.endsWithLineEnd);

  {
    DeliveredRecords records(hdr.c_str(), h.endsWithLineEnd);
    EXPECT_EQ(records.Add(1), 1);
    EXPECT_EQ(records.Add(0), 1);
  }
  ASSERT_EQ(ReadSpoolHeader(hdr.c_str(), &h), 1);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"QC:\\B", "S<a>", "", longR, "R<c>"}));
  EXPECT_EQ(h.delivered, (std::set<unsigned>{0, 1}));

  // A record made with a commit mark holds only while the mark exists.
  const std::string mark = std::string(szSysSpoolDir) + "\\MARK";
  {
    DeliveredRecords records(hdr.c_str(), true);
    EXPECT_EQ(records.Add(2, mark), 1);
  }
  ASSERT_EQ(ReadSpoolHeader(hdr.c_str(), &h), 1);
  EXPECT_EQ(h.delivered, (std::set<unsigned>{0, 1}));
  EXPECT_EQ(h.lines.size(), 5u) << "the record is no line of the envelope";
  WriteFile(spool + "/MARK", "");
  ASSERT_EQ(ReadSpoolHeader(hdr.c_str(), &h), 1);
  EXPECT_EQ(h.delivered, (std::set<unsigned>{0, 1, 2}));
  ::unlink((spool + "/MARK").c_str());

  // The rewrite leaves no temporary header; a header that is gone is read
  // from the temporary header an interrupted rewrite left.
  ASSERT_EQ(RewriteSpoolHeader(hdr.c_str(), {"QC:\\B", "R<c>"}), 1);
  EXPECT_EQ(ReadFile(spool + "/QHDR0005.SMT"), "QC:\\B\r\nR<c>\r\n");
  ASSERT_EQ(rename((spool + "/QHDR0005.SMT").c_str(), (spool + "/tHDR0005.SMT").c_str()), 0);
  ASSERT_EQ(ReadSpoolHeader(hdr.c_str(), &h), 1);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"QC:\\B", "R<c>"}));
  EXPECT_TRUE(h.endsWithLineEnd);

  // Removal takes the body, a stale temporary header and the header.
  WriteFile(spool + "/DBDY0005.SMT", "x\r\n");
  WriteFile(spool + "/tHDR0005.SMT", "QC:\\B\r\n");
  RemoveSpoolEntry(hdr.c_str(), (std::string(szSysSpoolDir) + "\\DBDY0005.SMT").c_str());
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{}));
  EXPECT_EQ(ReadSpoolHeader(hdr.c_str(), &h), 0);
}

}  // namespace
