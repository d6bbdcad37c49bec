// The file layer: path mapping, case-insensitive lookup, DOS text streams,
// write-error reporting, file helpers and the wildcard search.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace {

// Checks a layer that serves DOS paths, text files and wildcards from a POSIX disk. Each FilesTest
// case gets a scratch directory with drive C mapped below it, while an empty root sends drive D to
// its default place next to C. Cases work through the layer and then look at the disk with the
// support helpers or native calls, so translation, spelling and permissions are judged from
// outside. The drive roots, working directory, umask and no-follow directory belong to the whole
// process, so a change to them reaches beyond the call that made it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDriveRoot('C', dir / "drive_c");
    SetDriveRoot('D', "");  // back to the default beside drive C
  }
  ScratchDir dir;
};

TEST_F(FilesTest, DriveRootsDefaultToTheDataDirectory) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned. Later, old
  // only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The empty root drops the mapping made by SetUp, so the default is computed from the
  // environment.
  SetDriveRoot('C', "");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(GetDriveRoot('C'), "/srv/data/ws_orvex/drive_c");
  EXPECT_EQ(GetDriveRoot('d'), "/srv/data/ws_orvex/drive_d");
  // A data directory that is not absolute is ignored, and the path falls back to .local/share
  // under HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(GetDriveRoot('C'), "/home/someone/.local/share/ws_orvex/drive_c");
  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  setenv("HOME", home.c_str(), 1);
}

TEST_F(FilesTest, MapsSuitePaths) {
  const std::string c = dir / "drive_c";
  MakeDirs(c + "/MAIL/Spool");
  MakeDirs(c + "/MAIL/CFG");
  WriteFile(c + "/MAIL/Spool/qhdr1a2b.smt", "x");
  MakeDirs(dir / "work/sub");
  const std::string cwd = GetCurrentDir();
  // The relative entries of the table are resolved from here, where only "sub" exists.
  ASSERT_EQ(chdir((dir / "work").c_str()), 0);

  // Components found on disk take the spelling they have there; from the first missing one on, the
  // given spelling stays. So in C:\MAIL\NEW\Deeper only MAIL is matched. Repeated separators
  // collapse, ".." is kept as written, and "C:\" differs from "C:" by its final slash.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"C:\\MAIL\\SPOOL", c + "/MAIL/Spool"},
      {"c:\\mail\\spool\\QHDR1A2B.SMT", c + "/MAIL/Spool/qhdr1a2b.smt"},
      {"C:/MAIL/cfg/USERS.SYS", c + "/MAIL/CFG/USERS.SYS"},  // new name keeps its case
      {"C:\\MAIL\\NEW\\Deeper\\File.Txt", c + "/MAIL/NEW/Deeper/File.Txt"},
      {"C:\\", c + "/"},
      {"C:", c},
      {"D:\\POST\\LOCKS", dir / "drive_d/POST/LOCKS"},
      {"/etc/Passwd-Not-There", "/etc/Passwd-Not-There"},
      {"/var\\tmp", "/var/tmp"},
      {"SUB\\x.txt", "sub/x.txt"},
      {"sub\\..\\SUB", "sub/../sub"},
      {"C:\\MAIL\\\\SPOOL", c + "/MAIL/Spool"},
  };
  // EXPECT instead of ASSERT lets the loop finish after a mismatch, so the working directory is
  // still restored below.
  for (const auto& t : cases) EXPECT_EQ(NativePath(t.in), t.out) << t.in;
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(FilesTest, ExactNameWinsThenFirstMatchInByteOrder) {
  const std::string c = dir / "drive_c";
  MakeDirs(c + "/box");
  // Each file holds its own name, so reading it tells which of the three was opened.
  for (const char* n : {"mail", "Mail", "MAIL"}) WriteFile(c + "/box/" + n, n);
  EXPECT_EQ(NativePath("C:\\box\\Mail"), c + "/box/Mail");
  EXPECT_EQ(NativePath("C:\\box\\mAIL"), c + "/box/MAIL");  // "MAIL" < "Mail" < "mail"
  // Directories are matched the same way: "BOX" has to lead to "box".
  EXPECT_EQ(ReadFile(NativePath("c:\\BOX\\maiL")), "MAIL");
}

// Directories are remembered once resolved; what changes on disk after
// that still decides, as if every component were looked up again.
TEST_F(FilesTest, RememberedDirectoriesFollowChangesOnDisk) {
  const std::string c = dir / "drive_c";
  MakeDirs(c + "/MAIL/SPOOL");
  // The first lookup finds MAIL and SPOOL by a scan, and the second may use what was remembered.
  // Both must give the same directory.
  EXPECT_EQ(NativePath("C:\\mail\\spool\\x"), c + "/MAIL/SPOOL/x");
  EXPECT_EQ(NativePath("C:\\mail\\spool\\y"), c + "/MAIL/SPOOL/y");
  // A name with the exact case appears beside the one found by a scan.
  MakeDirs(c + "/mail/spool");
  // The exact name must win although MAIL/SPOOL was remembered for this very path and still
  // exists.
  EXPECT_EQ(NativePath("C:\\mail\\spool\\x"), c + "/mail/spool/x");
  // The directory found goes away: the next one that matches is taken.
  ASSERT_EQ(::rename((c + "/mail").c_str(), (c + "/old").c_str()), 0);
  EXPECT_EQ(NativePath("C:\\mail\\spool\\x"), c + "/MAIL/SPOOL/x");
  // A directory replaced by another of the same name is found again.
  ASSERT_EQ(::rename((c + "/MAIL").c_str(), (c + "/gone").c_str()), 0);
  // Neither "old" nor "gone" matches the path, so the new Mail/Spool is the only directory left to
  // find.
  MakeDirs(c + "/Mail/Spool");
  EXPECT_EQ(NativePath("C:\\MAIL\\SPOOL\\x"), c + "/Mail/Spool/x");
  // A file name in a remembered directory is still found without case.
  WriteFile(c + "/Mail/Spool/QHDR0001.SMT", "q");
  EXPECT_EQ(NativePath("C:\\MAIL\\SPOOL\\qhdr0001.smt"), c + "/Mail/Spool/QHDR0001.SMT");
}

// A remembered directory is looked at again once a second, and at once
// when a name is not found in it: a directory renamed away or replaced
// under an existing file's path is followed by the very next use, a
// better-matching directory that appears beside it within the second.
TEST_F(FilesTest, RememberedDirectoriesAreLookedAtWithinASecond) {
  const std::string c = dir / "drive_c";
  MakeDirs(c + "/MAIL/SPOOL");
  WriteFile(c + "/MAIL/SPOOL/QHDR0001.SMT", "first");
  EXPECT_EQ(NativePath("C:\\mail\\spool\\qhdr0001.smt"), c + "/MAIL/SPOOL/QHDR0001.SMT");
  // Replaced by a directory of another case that holds the same name.
  ASSERT_EQ(::rename((c + "/MAIL").c_str(), (c + "/gone").c_str()), 0);
  MakeDirs(c + "/Mail/Spool");
  WriteFile(c + "/Mail/Spool/QHDR0001.SMT", "second");
  EXPECT_EQ(NativePath("C:\\mail\\spool\\qhdr0001.smt"), c + "/Mail/Spool/QHDR0001.SMT");
  EXPECT_EQ(ReadFile(NativePath("C:\\MAIL\\SPOOL\\QHDR0001.SMT")), "second");
  // A new file in a directory that went away is made where the path
  // leads now.
  ASSERT_EQ(::rename((c + "/Mail").c_str(), (c + "/gone2").c_str()), 0);
  MakeDirs(c + "/mAIL/sPOOL");
  DFILE* f = dfopen("C:\\MAIL\\SPOOL\\NEW.TXT", "w");
  ASSERT_NE(f, nullptr);
  dfclose(f);
  EXPECT_EQ(::access((c + "/mAIL/sPOOL/NEW.TXT").c_str(), F_OK), 0);
  // A directory of the exact case appears while the one found still holds
  // the name: the old answer may stand for a second, not longer.
  MakeDirs(c + "/MAIL/SPOOL");
  WriteFile(c + "/MAIL/SPOOL/NEW.TXT", "exact");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(NativePath("C:\\MAIL\\SPOOL\\NEW.TXT"), c + "/MAIL/SPOOL/NEW.TXT");
  // The directory itself, too, once it has gone: within a second.
  EXPECT_EQ(NativePath("C:\\MAIL\\SPOOL"), c + "/MAIL/SPOOL");
  ASSERT_EQ(::rename((c + "/MAIL").c_str(), (c + "/gone3").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(NativePath("C:\\MAIL\\SPOOL"), c + "/mAIL/sPOOL");
}

TEST_F(FilesTest, CreatingUnderADriveMakesItsRootAndKeepsTheGivenCase) {
  const std::string c = dir / "drive_c";
  // SetUp only maps the drive and creates nothing, so the root has to come from the MakeDir below.
  ASSERT_FALSE(DirExists("C:\\"));
  ASSERT_EQ(MakeDir("C:\\MAIL"), 0);
  EXPECT_TRUE(DirExists("c:\\mail"));
  ASSERT_EQ(MakeDir("c:\\mail\\Spool"), 0);
  EXPECT_EQ(MakeDir("C:\\MAIL\\SPOOL"), -1);  // exists, found without case
  // The directories resolve to MAIL/Spool as they are on disk, while the new file name keeps the
  // capitals given here.
  DFILE* f = dfopen("C:\\MAIL\\SPOOL\\QHdr0001.SMT", "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dfclose(f), 0);
  EXPECT_TRUE(FileExists((c + "/MAIL/Spool/QHdr0001.SMT").c_str()));
  EXPECT_TRUE(FileExists("C:\\mail\\spool\\qhdr0001.smt"));
  EXPECT_FALSE(FileExists("C:\\mail\\spool"));  // a directory is no file

  // Opening for reading never creates a drive root.
  EXPECT_EQ(dfopen("D:\\X", "r"), nullptr);
  EXPECT_FALSE(DirExists("D:\\"));
}

TEST_F(FilesTest, TextModeTranslatesLineEndsAndKeepsDiskOffsets) {
  const std::string p = dir / "t.txt";
  DFILE* f = dfopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dfputs("From a\n", f), 0);
  // The result counts characters before translation: "n=5" and the line break make 4, though 5
  // bytes reach the disk. The dfwrite below likewise reports 3 items for 4 bytes.
  EXPECT_EQ(dfprintf(f, "%s=%d\n", "n", 5), 4);
  EXPECT_EQ(dfputc('\n', f), '\n');
  EXPECT_EQ(dfwrite("x\ny", 1, 3, f), 3u);
  // Offsets count bytes on disk: 8 for "From a", 5 for "n=5", 2 for the empty line and 4 for "x",
  // CR, LF, "y" make 19.
  EXPECT_EQ(dftell(f), 19);
  ASSERT_EQ(dfclose(f), 0);
  ASSERT_EQ(ReadFile(p), "From a\r\nn=5\r\n\r\nx\r\ny");

  f = dfopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64];
  ASSERT_NE(dfgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "From a\n");
  EXPECT_EQ(dftell(f), 8);
  // 15 is the disk offset of "x", after the lines of 8, 5 and 2 bytes. Positions from dftell and
  // dfseek thus mean the same bytes.
  ASSERT_EQ(dfseek(f, 15, SEEK_SET), 0);
  EXPECT_EQ(dfgetc(f), 'x');
  EXPECT_EQ(dfgetc(f), '\n');
  // Reading "x" moves by one byte and the line break by two, from 15 to 18, though only two
  // characters came back.
  EXPECT_EQ(dftell(f), 18);
  // Only "y" is left. A short count is the normal result at the end of the file, and the next read
  // then returns EOF.
  EXPECT_EQ(dfread(buf, 1, sizeof buf, f), 1u);
  EXPECT_EQ(dfgetc(f), EOF);
  EXPECT_TRUE(dfeof(f));
  dfclose(f);

  // Append mode adds at the end, translated too.
  f = dfopen(p.c_str(), "a");
  ASSERT_NE(f, nullptr);
  dfputs("\nend\n", f);
  ASSERT_EQ(dfclose(f), 0);
  EXPECT_EQ(ReadFile(p), "From a\r\nn=5\r\n\r\nx\r\ny\r\nend\r\n");
}

TEST_F(FilesTest, ReadingLinesOfEveryShape) {
  // size includes the terminator, so 4 gives pieces of at most three characters, and it may not
  // exceed the 64 bytes of buf. A CR LF pair counts as one character: with size 3, "ab" fills the
  // buffer and the pair comes back as a "\n" of its own.
  struct Case {
    const char* disk;
    int size;  // buffer size given to dfgets
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\n", 64, {"a\n", "b\n"}},         // CR LF and LF alone
      {"x\ry\r\n", 64, {"x\ry\n"}},             // a lone CR stays
      {"z\r", 64, {"z\r"}},                     // CR as the last byte
      {"abcdef\r\n", 4, {"abc", "def", "\n"}},  // cut to n-1
      {"ab\r\ncd", 3, {"ab", "\n", "cd"}},      // CR LF across the cut
      {"\r\n\r\n", 64, {"\n", "\n"}},
      {"", 64, {}},
  };
  const std::string p = dir / "l.txt";
  for (const auto& t : cases) {
    WriteFile(p, t.disk);
    DFILE* f = dfopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    char buf[64];
    while (dfgets(buf, t.size, f)) got.emplace_back(buf);
    EXPECT_EQ(got, t.lines) << t.disk;
    dfclose(f);
  }
}

TEST_F(FilesTest, BinaryModeIsUntranslated) {
  const std::string p = dir / "b.bin";
  DFILE* f = dfopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  dfputs("a\nb\r\n", f);
  ASSERT_EQ(dfclose(f), 0);
  EXPECT_EQ(ReadFile(p), "a\nb\r\n");
  f = dfopen(p.c_str(), "rb");
  // dfread adds no terminator; the zeroed buffer supplies the one that the string comparison
  // needs.
  char buf[16] = {};
  EXPECT_EQ(dfread(buf, 1, sizeof buf, f), 5u);
  EXPECT_STREQ(buf, "a\nb\r\n");
  dfclose(f);
}

TEST_F(FilesTest, LongFormattedTextIsWrittenWhole) {
  const std::string p = dir / "long.txt";
  const std::string line(5000, 'q');
  DFILE* f = dfopen(p.c_str(), "w");
  // Two lines of 5000 characters and their breaks make 10002. The added CRs are not counted,
  // though the file holds 10004 bytes.
  EXPECT_EQ(dfprintf(f, "%s\n%s\n", line.c_str(), line.c_str()), 10002);
  ASSERT_EQ(dfclose(f), 0);
  EXPECT_EQ(ReadFile(p), line + "\r\n" + line + "\r\n");
}

TEST_F(FilesTest, ExclusiveCreateRefusesAnExistingFile) {
  const std::string p = dir / "QHDR0001.SMT";
  DFILE* f = dfopen(p.c_str(), "wx");
  ASSERT_NE(f, nullptr);
  dfputs("Q\n", f);
  ASSERT_EQ(dfclose(f), 0);
  // errno is cleared first so that an EEXIST found afterwards can only come from this call.
  errno = 0;
  EXPECT_EQ(dfopen((dir / "qhdr0001.smt").c_str(), "wx"), nullptr);  // the same file, other case
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(CreateExclusive((dir / "Qhdr0001.smt").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  // The refused calls must not have emptied or changed the file that was there.
  EXPECT_EQ(ReadFile(p), "Q\r\n");
  // The result is a plain descriptor that the caller owns and has to close.
  const int fd = CreateExclusive((dir / "QHDR0002.SMT").c_str());
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST_F(FilesTest, WriteErrorsAreVisible) {
  // /dev/full takes nothing: buffered writes fail at the flush at the latest.
  DFILE* f = dfopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  dfputs("some text\n", f);
  EXPECT_NE(dfflush(f), 0);
  EXPECT_TRUE(dferror(f));
  // Once a write has failed, the sync and the close must report it too, so a caller who checks
  // only the last step still learns of the loss.
  EXPECT_NE(dfsync(f), 0);
  EXPECT_EQ(dfclose(f), EOF);

  f = dfopen("/dev/full", "w");
  dfputs("unflushed\n", f);
  EXPECT_EQ(dfclose(f), EOF);  // the failure shows at close

  f = dfopen("/dev/full", "w");
  // 65536 bytes are meant to be more than the stream will buffer, so the failure has to show in
  // the write calls themselves and not only at the flush or close.
  const std::string big(1 << 16, 'x');
  EXPECT_EQ(dfputs(big.c_str(), f), EOF);
  EXPECT_LT(dfwrite(big.data(), 1, big.size(), f), big.size());
  EXPECT_LT(dfprintf(f, "%s", big.c_str()), 0);
  EXPECT_TRUE(dferror(f));
  EXPECT_EQ(dfclose(f), EOF);
}

TEST_F(FilesTest, SyncFlushesToDisk) {
  const std::string p = dir / "s.txt";
  DFILE* f = dfopen(p.c_str(), "w");
  dfputs("line\n", f);
  EXPECT_EQ(dfsync(f), 0);
  // The file is read by name while f is still open, so the line can only be there because dfsync
  // pushed it out.
  EXPECT_EQ(ReadFile(p), "line\r\n");  // visible before the close
  EXPECT_EQ(dfclose(f), 0);
}

TEST_F(FilesTest, BadModesAreRefused) {
  // A mode must begin with its main letter, so "+r" is refused although "r+" is valid; "rz" fails
  // for its unknown second letter.
  for (const char* mode : {"", "q", "rz", "+r"}) {
    errno = 0;
    EXPECT_EQ(dfopen((dir / "m").c_str(), mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
}

TEST_F(FilesTest, FileHelpers) {
  const std::string a = dir / "Alpha.TXT";
  EXPECT_EQ(FileSize(a.c_str()), -1);
  EXPECT_EQ(FileTime(a.c_str()), -1);
  WriteFile(a, "0123456789");
  // Only "Alpha.TXT" exists, so each helper given this name must find the file without regard to
  // case.
  const std::string lower = dir / "alpha.txt";
  EXPECT_EQ(FileSize(lower.c_str()), 10);
  EXPECT_GT(FileTime(lower.c_str()), 0);

  EXPECT_EQ(FileTruncate(lower.c_str(), 4), 0);
  EXPECT_EQ(ReadFile(a), "0123");

  // A rename replaces an existing target in one step.
  const std::string b = dir / "BETA";
  WriteFile(b, "old");
  // The target "beta" resolves to the existing "BETA", so that file is replaced and no second one
  // appears beside it.
  EXPECT_EQ(FileRename(lower.c_str(), (dir / "beta").c_str()), 0);
  EXPECT_EQ(ReadFile(b), "0123");
  EXPECT_FALSE(FileExists(a.c_str()));
  // The source is gone by now. The failed rename must return -1, and the target still holds "0123"
  // from the step before.
  EXPECT_EQ(FileRename(a.c_str(), b.c_str()), -1);

  // 0400 lets the owner only read. MakeWritable has to find the file by its other spelling and
  // give back read and write, 0600.
  chmod(b.c_str(), 0400);
  EXPECT_EQ(MakeWritable((dir / "Beta").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  // The argument is the path of a file, not of the directory itself.
  EXPECT_EQ(SyncDirOf(b.c_str()), 0);
  EXPECT_EQ(FileDelete((dir / "beta").c_str()), 0);
  EXPECT_EQ(FileDelete(b.c_str()), -1);
  EXPECT_FALSE(FileExists(b.c_str()));
}

// Under umask 000 and 022 alike, what the layer creates is the owner's alone.
TEST_F(FilesTest, NewFilesAndDirectoriesBelongToTheOwnerAlone) {
  // umask can be read only by setting it, so the old value is taken here and put back after the
  // loop.
  const mode_t saved = ::umask(0);
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    // The mask is printed in decimal, so 022 gives "m18" and the two rounds do not share a
    // directory.
    const std::string d = dir / ("m" + std::to_string(mask));
    ASSERT_EQ(MakeDir(d.c_str()), 0);
    for (const char* mode : {"w", "a+b", "wx"}) {
      // A one-letter mode has its terminator at index 1, so the test is valid for "w". "a+b" is
      // saved as "ap" to keep the plus sign out of the file name.
      const std::string f = d + "/" + (mode[1] == '+' ? "ap" : mode);
      DFILE* fp = dfopen(f.c_str(), mode);
      ASSERT_NE(fp, nullptr) << mode;
      dfclose(fp);
    }
    const int fd = CreateExclusive((d + "/excl").c_str());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // In the first round this also creates the root of drive C, whose mode is checked along with
    // the new directory's.
    ASSERT_EQ(MakeDir(("C:\\m" + std::to_string(mask)).c_str()), 0);
    struct Want {
      std::string path;
      mode_t mode;
    };
    for (const Want& w : {Want{d, 0700}, Want{d + "/w", 0600}, Want{d + "/ap", 0600}, Want{d + "/wx", 0600},
                          Want{d + "/excl", 0600}, Want{dir / "drive_c", 0700},
                          Want{dir / ("drive_c/m" + std::to_string(mask)), 0700}}) {
      struct stat st;
      ASSERT_EQ(::stat(w.path.c_str(), &st), 0) << w.path;
      // The comparison is exact and includes the special bits. Under mask 0 nothing is stripped by
      // the system, so 0600 and 0700 must be what the layer itself asks for.
      EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
  }
  ::umask(saved);
}

// A symbolic link planted under the mail directory as a mailbox or lock
// file is never followed; outside it (a file named on a command line) links
// work as everywhere.
TEST_F(FilesTest, NoLinkIsFollowedUnderTheMailDirectory) {
  const std::string mail = dir / "mail";
  MakeDirs(mail);
  const std::string target = dir / "secret.txt";
  WriteFile(target, "private");
  const std::string link = mail + "/eve";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string outside = dir / "mine";
  ASSERT_EQ(::symlink(target.c_str(), outside.c_str()), 0);
  // The directory is given with a trailing slash, and names below it must still be recognised.
  SetNoFollowDir(mail + "/");

  // Reading, appending, writing and updating are each tried, because each could open the target.
  // ELOOP is also the error open gives for a link under O_NOFOLLOW.
  for (const char* mode : {"rb", "ab", "a+b", "w", "r+"}) {
    errno = 0;
    EXPECT_EQ(dfopen(link.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(errno, ELOOP) << mode;
  }
  // Truncating and changing modes work on a path without dfopen, so they need the same refusal.
  EXPECT_EQ(FileTruncate(link.c_str(), 0), -1);
  EXPECT_EQ(MakeWritable(link.c_str()), -1);
  // If "w" or the truncation had gone through the link, the target would now be empty.
  EXPECT_EQ(ReadFile(target), "private");
  EXPECT_TRUE(IsSymbolicLink(link.c_str()));
  EXPECT_FALSE(IsSymbolicLink(target.c_str()));

  DFILE* f = dfopen(outside.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  dfclose(f);
  // A plain file under the directory opens as before.
  WriteFile(mail + "/joe", "mail");
  f = dfopen((mail + "/joe").c_str(), "a");
  ASSERT_NE(f, nullptr);
  dfclose(f);
  // The setting is global; an empty name switches it off so that later tests may use links.
  SetNoFollowDir("");
}

TEST_F(FilesTest, CurrentDirectory) {
  const std::string cwd = GetCurrentDir();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char real[4096];
  // The scratch path may itself contain symbolic links, while the current directory comes back
  // with them resolved. So the expected value is resolved first.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(GetCurrentDir(), real);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(DosWildcard, MatchesNameAndExtensionSeparately) {
  // A pattern with a dot is split from its extension, and so is the name, at its last dot:
  // "QHDR.OXD.BAK" has the extension "BAK". A missing extension counts as empty, which "*"
  // matches, while "*." accepts nothing but an empty one. Without a dot in the pattern the whole
  // name is compared. Case is ignored, and "?" stands for exactly one character.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"q*.*", "QHDR1A2B.OXD", true},
      {"q*.*", "qhdr00ff.smt", true},
      {"q*.*", "DBDY1A2B.OXD", false},
      {"q*.*", "tHDR1A2B.OXD", false},
      {"q*.*", "SYSLOG", false},
      {"q*.*", "Q", true},  // no extension: "*" takes the empty one
      {"*.*", "SYSLOG", true},
      {"*.*", ".profile", true},
      {"*.", "SYSLOG", true},
      {"*.", "A.B", false},
      {"*.OXD", "QHDR.OXD.BAK", false},  // the extension is after the last dot
      {"*.bak", "QHDR.OXD.BAK", true},
      {"QHDR????.SMT", "QHDR1A2B.SMT", true},
      {"QHDR????.SMT", "QHDR1A2.SMT", false},
      {"Q?DR*", "QHDR1A2B.SMT", true},  // no dot in the pattern: the whole name
      {"*", "anything.at.all", true},
      {"*a*b", "xxaYYb", true},
      {"*a*b", "xxaYYbc", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& t : cases)
    EXPECT_EQ(MatchDosWildcard(t.pattern, t.name), t.match) << t.pattern << " " << t.name;
}

TEST_F(FilesTest, FindFilesSearchesWithoutCaseAndSkipsDirectories) {
  const std::string spool = dir / "drive_c/MAIL/Spool";
  // "qdir.x" fits the pattern q*.* used below, so its absence from the result shows that
  // directories are left out.
  MakeDirs(spool + "/qdir.x");
  for (const char* n : {"QHDR1A2B.OXD", "qhdr00ff.smt", "DBDY1A2B.OXD", "tHDR1A2B.OXD", "SYSLOG", "q"})
    WriteFile(spool + "/" + n, "");
  // Results are bare names in byte order: 'Q' sorts before 'q', and "q" before the longer
  // "qhdr00ff.smt".
  const std::vector<std::string> want = {"QHDR1A2B.OXD", "q", "qhdr00ff.smt"};
  EXPECT_EQ(FindFiles("C:\\MAIL\\SPOOL\\q*.*"), want);
  EXPECT_EQ(FindFiles((spool + "/Q*.*").c_str()), want);
  // A directory that does not exist gives an empty result, the same as one without matches.
  EXPECT_TRUE(FindFiles("C:\\MAIL\\NOPE\\*.*").empty());

  const std::string cwd = GetCurrentDir();
  ASSERT_EQ(chdir(spool.c_str()), 0);
  // A pattern without a directory part searches the current directory.
  EXPECT_EQ(FindFiles("sys*"), std::vector<std::string>{"SYSLOG"});
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
