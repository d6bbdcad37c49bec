// Profile (INI) functions: the read and write rules the programs rely on,
// layout kept on rewrite, and concurrent writers from two processes.
#include "platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/files.h"

namespace {

// Runs the profile functions against a settings directory inside a scratch directory, so no test
// touches real settings. Tests that need a file beforehand build it with MakeDirs and WriteFile,
// and the others let the first write create it. Results are checked from two sides: through the
// reading functions, and by comparing the raw bytes on disk, which also catches damage to lines a
// reader would skip. SetUp must come before any lookup by bare file name, since that is what ties
// "WS_ORVEX.INI" to the scratch directory.
class ProfileTest : public ::testing::Test {
 protected:
  // Only names the directory and does not create it; the first-write test depends on its being
  // absent.
  void SetUp() override { SetSettingsDir(dir / "cfg/ws_orvex"); }
  void TearDown() override { SetSettingsDir(""); }
  std::string IniPath() const { return dir / "cfg/ws_orvex/WS_ORVEX.INI"; }
  std::string Read(const char* sec, const char* key, const char* def = "<none>", int n = 80) {
    char buf[80];
    GetPrivateProfileString(sec, key, def, buf, n, "WS_ORVEX.INI");
    return buf;
  }
  ScratchDir dir;
};

const char kSample[] =
    "; the suite's settings\r\n"
    "[_GLOBAL]\r\n"
    "MAILDIR =  C:\\MAIL  \r\n"
    "TZ=CET\n"  // a line ending in LF alone
    "EMPTY=\r\n"
    "NUM=12abc\r\n"
    "NEG=-5\r\n"
    "SPACED=   42 \r\n"
    "WORD=abc\r\n"
    "EQ=a=b\r\n"
    "; COMMENTED=1\r\n"
    "a line without an equals sign\r\n"
    "\r\n"
    "[ root ]\r\n"
    "FullName=System Administrator\r\n";

TEST_F(ProfileTest, ReadRules) {
  MakeDirs(dir / "cfg/ws_orvex");
  WriteFile(IniPath(), kSample);
  struct Case {
    const char *section, *key, *def;
    // The buffer size includes the ending NUL: with 4, "C:\MAIL" leaves three characters, "C:\". A
    // default is cut the same way, so 5 turns "a long default" into "a lo".
    int n;
    std::string want;
  } cases[] = {
      {"_GLOBAL", "MAILDIR", "", 80, "C:\\MAIL"},  // blanks around the value go
      {"_global", "maildir", "", 80, "C:\\MAIL"},  // names without case
      {"_GLOBAL", "MAILDIR", "", 4, "C:\\"},       // cut to n-1
      {"_GLOBAL", "MAILDIR", "", 1, ""},
      {"_GLOBAL", "TZ", "EST", 80, "CET"},
      {"_GLOBAL", "EMPTY", "dflt", 80, ""},  // present but empty: no default
      {"_GLOBAL", "EQ", "", 80, "a=b"},      // the key ends at the first "="
      {"_GLOBAL", "ABSENT", "dflt", 80, "dflt"},
      {"_GLOBAL", "ABSENT", "a long default", 5, "a lo"},
      {"_GLOBAL", "COMMENTED", "dflt", 80, "dflt"},  // comments hold no keys
      {"_NOSUCH", "MAILDIR", "dflt", 80, "dflt"},
      {"ROOT", "fullname", "", 80, "System Administrator"},
      {"root", "MAILDIR", "dflt", 80, "dflt"},  // keys belong to their section
  };
  for (const auto& t : cases)
    EXPECT_EQ(Read(t.section, t.key, t.def, t.n), t.want) << t.section << "/" << t.key;

  // Filled beforehand, so the empty text seen below must have been written by the call. A null
  // default counts as an empty one.
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(GetPrivateProfileString("_GLOBAL", "ABSENT", nullptr, buf, sizeof buf, "WS_ORVEX.INI"), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(GetPrivateProfileString("_GLOBAL", "TZ", "", buf, sizeof buf, "WS_ORVEX.INI"), 3);

  // The default serves only for a key that is absent. A value that is there but has no leading
  // number gives 0, as does a negative one, while "12abc" gives its leading 12.
  struct IntCase {
    const char* key;
    int def;
    unsigned want;
  } ints[] = {
      {"NUM", 7, 12},  {"NEG", 7, 0},      {"WORD", 7, 0}, {"SPACED", 7, 42},
      {"EMPTY", 7, 0}, {"ABSENT", 30, 30}, {"TZ", 1, 0},
  };
  for (const auto& t : ints)
    EXPECT_EQ(GetPrivateProfileInt("_global", t.key, t.def, "WS_ORVEX.INI"), t.want) << t.key;
  EXPECT_EQ(GetPrivateProfileInt("_NOSUCH", "NUM", 9, "WS_ORVEX.INI"), 9u);
  EXPECT_EQ(GetPrivateProfileInt("_GLOBAL", "NUM", 9, "ABSENT.INI"), 9u);

  // Keys come in file order with the file's spelling; the commented line and the one without "="
  // are not among them.
  EXPECT_EQ(GetProfileKeys("_Global", "WS_ORVEX.INI"),
            (std::vector<std::string>{"MAILDIR", "TZ", "EMPTY", "NUM", "NEG", "SPACED", "WORD", "EQ"}));
  EXPECT_TRUE(GetProfileKeys("_NOSUCH", "WS_ORVEX.INI").empty());

  // No key: the keys of the section as a list of texts ended by an empty one.
  char list[32];
  // The length counts the NUL after each key but not the final one: "FullName" and its NUL make 9,
  // and list[9] holds the NUL that ends the list.
  const int len = GetPrivateProfileString("root", nullptr, "", list, sizeof list, "WS_ORVEX.INI");
  EXPECT_EQ(std::string(list, static_cast<std::size_t>(len)), std::string("FullName\0", 9));
  EXPECT_EQ(list[len], '\0');
}

TEST_F(ProfileTest, FirstWriteCreatesDirectoryFileSectionAndKey) {
  EXPECT_EQ(Read("_SMTP", "TIMER", "30"), "30");
  ASSERT_EQ(WritePrivateProfileString("_SMTP", "TIMER", "45", "WS_ORVEX.INI"), 1);
  // An empty value is stored as "GATE=", unlike a null one, which deletes the key.
  ASSERT_EQ(WritePrivateProfileString("_SMTP", "GATE", "", "WS_ORVEX.INI"), 1);
  ASSERT_EQ(WritePrivateProfileString("_MAIL", "USERID", "root", "WS_ORVEX.INI"), 1);
  EXPECT_EQ(ReadFile(IniPath()), "[_SMTP]\r\nTIMER=45\r\nGATE=\r\n[_MAIL]\r\nUSERID=root\r\n");
  EXPECT_EQ(Read("_SMTP", "GATE", "dflt"), "");
  EXPECT_EQ(GetPrivateProfileInt("_smtp", "timer", 30, "WS_ORVEX.INI"), 45u);
  // The lower-case name leads to the file already on disk, not to a second one beside it.
  EXPECT_EQ(ProfilePath("ws_orvex.ini"), IniPath());
}

TEST_F(ProfileTest, RewriteKeepsEverythingElseInPlace) {
  MakeDirs(dir / "cfg/ws_orvex");
  WriteFile(IniPath(), kSample);
  // The writes build on each other and are compared once at the end. This one keeps the file's
  // spelling "TZ", and the line, which ended in LF alone, comes back with CR LF.
  ASSERT_EQ(WritePrivateProfileString("_global", "tz", "GMT", "WS_ORVEX.INI"), 1);   // replace
  // A new key goes after the section's last line that is not blank, so the blank line before "[
  // root ]" still separates the two sections.
  ASSERT_EQ(WritePrivateProfileString("_GLOBAL", "DEBUG", "1", "WS_ORVEX.INI"), 1);  // new key
  ASSERT_EQ(WritePrivateProfileString("ROOT", "MAILADDR", "root", "WS_ORVEX.INI"),
            1);  // new key, last section
  ASSERT_EQ(WritePrivateProfileString("_GLOBAL", "NUM", nullptr, "WS_ORVEX.INI"), 1);     // delete key
  // Deleting what is not there counts as success.
  ASSERT_EQ(WritePrivateProfileString("_GLOBAL", "ABSENT", nullptr, "WS_ORVEX.INI"), 1);  // nothing to delete
  EXPECT_EQ(ReadFile(IniPath()),
            "; the suite's settings\r\n"
            "[_GLOBAL]\r\n"
            "MAILDIR =  C:\\MAIL  \r\n"
            "TZ=GMT\r\n"
            "EMPTY=\r\n"
            "NEG=-5\r\n"
            "SPACED=   42 \r\n"
            "WORD=abc\r\n"
            "EQ=a=b\r\n"
            "; COMMENTED=1\r\n"
            "a line without an equals sign\r\n"
            "DEBUG=1\r\n"
            "\r\n"
            "[ root ]\r\n"
            "FullName=System Administrator\r\n"
            "MAILADDR=root\r\n");

  // A null key removes everything from the section line up to the next one, including the comment
  // and the blank line within; the comment above the section stays.
  ASSERT_EQ(WritePrivateProfileString("_GLOBAL", nullptr, nullptr, "WS_ORVEX.INI"), 1);  // delete section
  EXPECT_EQ(ReadFile(IniPath()),
            "; the suite's settings\r\n"
            "[ root ]\r\n"
            "FullName=System Administrator\r\n"
            "MAILADDR=root\r\n");
  EXPECT_EQ(Read("_GLOBAL", "TZ", "EST"), "EST");
}

TEST_F(ProfileTest, WritesThatWouldBreakTheLayoutAreRefusedOrCut) {
  // The value ends at the first line break; otherwise the rest would become a PASSWORD key of its
  // own.
  ASSERT_EQ(WritePrivateProfileString("joe", "FULLNAME", "Joe\r\nPASSWORD=x", "WS_ORVEX.INI"), 1);
  EXPECT_EQ(Read("joe", "FULLNAME"), "Joe");
  EXPECT_EQ(Read("joe", "PASSWORD"), "<none>");
  // Written out, such keys would read back as something else: "a=b" as key "a", "[x" as a section
  // line, ";x" as a comment.
  for (const char* key : {"a=b", "x\ny", "", "  ", "[x", ";x"})
    EXPECT_EQ(WritePrivateProfileString("_aliases", key, "v", "WS_ORVEX.INI"), 0) << key;
  for (const char* sec : {"a]b", "a\nb", ""})
    EXPECT_EQ(WritePrivateProfileString(sec, "k", "v", "WS_ORVEX.INI"), 0) << sec;
  // The refused writes leave no trace, not even an empty [_aliases] section.
  EXPECT_EQ(ReadFile(IniPath()), "[joe]\r\nFULLNAME=Joe\r\n");
}

TEST_F(ProfileTest, PathsWithADirectoryAreSuitePaths) {
  SetDriveRoot('C', dir / "drive_c");
  MakeDirs(dir / "drive_c/Work");
  ASSERT_EQ(WritePrivateProfileString("_GLOBAL", "MAILDIR", "C:\\MAIL", "C:\\WORK\\WS_ORVEX.INI"), 1);
  EXPECT_EQ(ReadFile(dir / "drive_c/Work/WS_ORVEX.INI"), "[_GLOBAL]\r\nMAILDIR=C:\\MAIL\r\n");
  char buf[32];
  GetPrivateProfileString("_GLOBAL", "MAILDIR", "", buf, sizeof buf, "c:\\work\\ws_orvex.ini");
  EXPECT_STREQ(buf, "C:\\MAIL");
  // TearDown resets only the settings directory, so the drive root is put back here.
  SetDriveRoot('C', "");
}

// Two processes write different keys at the same time; the file ends up
// with every one of them and no temporary file is left behind.
TEST_F(ProfileTest, ConcurrentWritersLoseNothing) {
  constexpr int kKeys = 120;
  // Each round rewrites the file twice, once in the section both processes share and once in the
  // writer's own. A writer working from a stale copy would drop keys the other had just added.
  auto writeKeys = [](const char* who) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = std::string(who) + std::to_string(i);
      if (!WritePrivateProfileString("shared", key.c_str(), key.c_str(), "WS_ORVEX.INI")) return false;
      if (!WritePrivateProfileString(who, "N", std::to_string(i).c_str(), "WS_ORVEX.INI")) return false;
    }
    return true;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child without running destructors or the rest of the tests, so the scratch
  // directory stays for the parent. The exit status carries the child's result.
  if (child == 0) _exit(writeKeys("child") ? 0 : 1);
  const bool parentOk = writeKeys("parent");
  int status = 0;
  // The child is waited for before parentOk is checked, so a failed parent write does not leave it
  // running.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(parentOk);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(GetProfileKeys("shared", "WS_ORVEX.INI").size(), 2u * kKeys);
  for (const char* who : {"child", "parent"}) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = std::string(who) + std::to_string(i);
      EXPECT_EQ(Read("shared", key.c_str()), key);
    }
    // The last round writes 119, so an older number here would mean a later write was overwritten.
    EXPECT_EQ(GetPrivateProfileInt(who, "N", 0, "WS_ORVEX.INI"), unsigned{kKeys - 1});
  }
  EXPECT_EQ(FindFiles((dir / "cfg/ws_orvex/*.tmp").c_str()).size(), 0u);
}

}  // namespace

namespace {

// Sets the file's modification time `secondsAgo` seconds back.
void Age(const std::string& path, int secondsAgo) {
  // Both the access and the modification time are set. A failed ASSERT returns from this function
  // only; the calling test goes on.
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Values are read from a copy kept between lookups; every change of the
// file shows at the next lookup, also one in place that keeps its size.
TEST_F(ProfileTest, LookupsSeeEveryChangeOfTheFile) {
  MakeDirs(dir / "cfg/ws_orvex");
  WriteFile(IniPath(), "[s]\r\nk=one\r\n");
  EXPECT_EQ(Read("s", "k"), "one");
  // The size is unchanged and the time may differ by less than a second, so neither size nor whole
  // seconds can reveal the change.
  WriteFile(IniPath(), "[s]\r\nk=two\r\n");  // same size, same second
  EXPECT_EQ(Read("s", "k"), "two");
  Age(IniPath(), 100);
  EXPECT_EQ(Read("s", "k"), "two");
  EXPECT_EQ(Read("s", "k"), "two");  // from the kept copy
  WriteFile(IniPath(), "[s]\r\nk=six\r\n");
  // An age of 50 instead of 100 seconds gives the file a different time, though it still looks
  // long untouched and its size is the same.
  Age(IniPath(), 50);
  EXPECT_EQ(Read("s", "k"), "six");
  ASSERT_EQ(WritePrivateProfileString("s", "k", "ten", "WS_ORVEX.INI"), 1);
  EXPECT_EQ(Read("s", "k"), "ten");
  // With the file gone the default must come back, not the value last kept.
  ASSERT_EQ(unlink(IniPath().c_str()), 0);
  EXPECT_EQ(Read("s", "k"), "<none>");
}

}  // namespace

namespace {

TEST_F(ProfileTest, LinesThatCannotBeReadAsMeantAreNamedByNumber) {
  const struct {
    // A std::string, because one case holds a NUL byte in the middle, where a plain C string would
    // end.
    std::string text;
    std::vector<int> lines;  // the lines named, in order
    const char* first;       // a part of the first text
  } cases[] = {
      {kSample, {12}, "\"a line without an equals sign\" is no \"key=value\" line"},
      {"[_SMTP\r\nPORT=25\r\n", {1}, "[_SMTP: a section line without its closing \"]\""},
      {"PORT=25\r\n[_SMTP]\r\n", {1}, "stands before any section line"},
      {"[_SMTP]\r\n=25\r\n", {2}, "has no key before \"=\""},
      {std::string("[_SMTP]\r\nPORT=2") + '\0' + "5\r\n", {2}, "a NUL byte"},
      {"[_SMTP]\r\nA=1\r\n[_smtp]\r\nB=2\r\n", {3}, "a second [_smtp] section"},
      {"; only a comment\r\n\r\n[s]\r\n  k = v  \r\n", {}, ""},
  };
  MakeDirs(dir / "cfg/ws_orvex");
  for (const auto& c : cases) {
    WriteFile(IniPath(), c.text);
    // Starts at -1 so that the 0 expected below must come from the call.
    int err = -1;
    const std::vector<ProfileLineProblem> found = CheckProfileLines("WS_ORVEX.INI", &err);
    EXPECT_EQ(err, 0);
    std::vector<int> lines;
    for (const ProfileLineProblem& p : found) lines.push_back(p.line);
    // Each faulty line is named once: after the unclosed "[_SMTP", the "PORT=25" below it is not
    // reported as standing outside a section.
    EXPECT_EQ(lines, c.lines) << c.text.c_str();
    if (!found.empty()) {
      EXPECT_NE(found[0].what.find(c.first), std::string::npos) << found[0].what;
    }
  }
  std::remove(IniPath().c_str());
  EXPECT_TRUE(CheckProfileLines("WS_ORVEX.INI", nullptr).empty()) << "an absent file has no problems";
}

TEST_F(ProfileTest, KeyLinesAreCountedFromOne) {
  MakeDirs(dir / "cfg/ws_orvex");
  WriteFile(IniPath(), kSample);
  EXPECT_EQ(ProfileKeyLine("_global", "tz", "WS_ORVEX.INI"), 4);
  // A null key asks for the section line itself. Since lines count from one, 0 is free to mean not
  // found.
  EXPECT_EQ(ProfileKeyLine("root", nullptr, "WS_ORVEX.INI"), 14);
  EXPECT_EQ(ProfileKeyLine("root", "MISSING", "WS_ORVEX.INI"), 0);
}

}  // namespace
