// InitializeMail: locating the configuration file, the path values and the
// first-start setup, including the repair of a partly missing tree.
#include "common/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/users.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "suite_fixture.h"

namespace fs = std::filesystem;

namespace {

using StartupTest = SuiteTest;

// Path of the configuration file in the settings directory. A start that finds the file in the
// current directory works on that one instead, so this path serves just the tests without a local
// copy.
std::string SettingsIni(const SuiteTest& t) {
  return t.settings() + "/WS_ORVEX.INI";
}

// Every file below `dir` with its content and modification time.
std::map<std::string, std::pair<std::string, long>> Snapshot(const std::string& dir) {
  // Keyed by full path, so comparing two snapshots shows added, removed, rewritten and merely
  // touched entries alike. Directories are included with a fixed marker as their content.
  std::map<std::string, std::pair<std::string, long>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    ::stat(e.path().c_str(), &st);
    // Seconds and nanoseconds are joined into one number, 2 s and 5 ns giving 2000000005. With
    // whole seconds alone, a file rewritten with the same content within the same second would
    // look untouched.
    const long mtime = (long)st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
    // A directory has no content to read, but its time still counts: creating and deleting a file
    // inside it moves that time, so even a passing temporary file shows up.
    files[e.path().string()] = {e.is_regular_file() ? ReadFile(e.path()) : std::string("<dir>"), mtime};
  }
  return files;
}

TEST_F(StartupTest, FirstStartCreatesTreeFilesAndSettings) {
  ASSERT_EQ(InitializeMail(0, "OXD"), 1);

  EXPECT_STREQ(szSysIniFile, "WS_ORVEX.INI");
  EXPECT_STREQ(szMailDir, "C:\\MAIL");
  EXPECT_STREQ(szSysUserFile, "C:\\MAIL\\CFG\\USERS.SYS");
  EXPECT_STREQ(szSysAliasFile, "C:\\MAIL\\CFG\\ALIASES.SYS");
  EXPECT_STREQ(szSysLogFile, "C:\\MAIL\\SPOOL\\SYSLOG");
  EXPECT_STREQ(szSysLockDir, "C:\\MAIL\\LOCKS");
  EXPECT_STREQ(szSysSpoolDir, "C:\\MAIL\\SPOOL");

  const std::string mail = root() + "/drive_c/MAIL";
  // The empty string stands for the mail directory itself. The loop checks it along with its three
  // subdirectories.
  for (const char* d : {"", "/CFG", "/SPOOL", "/LOCKS"}) EXPECT_TRUE(fs::is_directory(mail + d)) << d;
  EXPECT_EQ(ReadFile(mail + "/CFG/USERS.SYS"), "root\r\n");
  EXPECT_EQ(ReadFile(mail + "/CFG/ALIASES.SYS"), "author\r\npostmaster\r\n");
  EXPECT_EQ(ReadFile(mail + "/SPOOL/SYSLOG"),
            "OXD-3 (" + std::to_string(getpid()) + ") Created directories and files.\r\n");

  // The settings, section by section in the order they are written.
  ASSERT_TRUE(fs::exists(SettingsIni(*this)));
  const std::string ini = ReadFile(SettingsIni(*this));
  // Holds the offset of the section found last. Each search runs from the start of the file, so a
  // section written too early gives an offset below this one and fails the check.
  std::size_t at = 0;
  for (const char* s : {"[_aliases]", "[root]", "[_MAIL]", "[_GLOBAL]", "[_SMTP]"}) {
    const std::size_t next = ini.find(s);
    // Must stop the test here: npos is the largest possible offset, so it would pass the order
    // check below and then become the new lower bound.
    ASSERT_NE(next, std::string::npos) << s;
    EXPECT_GE(next, at) << s;
    at = next;
  }
  // The key lists are compared whole, so an extra key, a missing one or a changed order fails.
  // This is also how an unexpected PASSWORD under root would be noticed.
  EXPECT_EQ(GetProfileKeys("_aliases", "WS_ORVEX.INI"), (std::vector<std::string>{"author", "postmaster"}));
  EXPECT_EQ(GetProfileKeys("root", "WS_ORVEX.INI"), (std::vector<std::string>{"FULLNAME", "MAILADDR"}));
  EXPECT_EQ(GetProfileKeys("_GLOBAL", "WS_ORVEX.INI"),
            (std::vector<std::string>{"MAILDIR", "LOGFILE", "TZ"}));
  EXPECT_EQ(GetProfileKeys("_SMTP", "WS_ORVEX.INI"), (std::vector<std::string>{"DIRECT", "LISTEN"}));
  EXPECT_EQ(IniValue("_aliases", "author"), "root");
  EXPECT_EQ(IniValue("_aliases", "postmaster"), "root");
  EXPECT_EQ(IniValue("root", "PASSWORD"), "<absent>");  // no installation password: POP3 refuses root
  EXPECT_EQ(IniValue("root", "FULLNAME"), "System Administrator");
  EXPECT_EQ(IniValue("root", "MAILADDR"), "root");
  EXPECT_EQ(IniValue("_MAIL", "USERID"), "root");
  EXPECT_EQ(IniValue("_GLOBAL", "MAILDIR"), "C:\\MAIL");
  EXPECT_EQ(IniValue("_GLOBAL", "LOGFILE"), "C:\\MAIL\\SPOOL\\SYSLOG");
  EXPECT_EQ(IniValue("_GLOBAL", "TZ"), "EST");
  EXPECT_EQ(IniValue("_SMTP", "DIRECT"), "1");
  EXPECT_EQ(IniValue("_SMTP", "LISTEN"), "1");
}

TEST_F(StartupTest, InstallationFileGivesAuthorAndRootPassword) {
  // Has to exist before InitializeMail runs, because its values are taken over while the setup
  // creates the settings.
  WriteFile(settings() + "/INSTALL.INI", "[install]\r\nAUTHOR=maint@example.org\r\nROOTPASSWORD=Start99\r\n");
  ASSERT_EQ(InitializeMail(0, "OXN"), 1);
  EXPECT_EQ(IniValue("_aliases", "author"), "maint@example.org");
  const std::string stored = IniValue("root", "PASSWORD");
  // A search with rfind limited to position 0 can match just at the start of the string. It gives
  // 0 when the prefix is there and npos otherwise.
  EXPECT_EQ(stored.rfind("{CRYPT}$y$", 0), 0u) << stored;
  // Searches the whole file rather than the one key, so the clear password may not have landed in
  // any other section either.
  EXPECT_EQ(ReadFile(SettingsIni(*this)).find("Start99"), std::string::npos);
  EXPECT_TRUE(CheckUserPassword("root", "Start99"));
  EXPECT_FALSE(CheckUserPassword("root", "start99"));
}

TEST_F(StartupTest, InstallationPasswordAlreadyHashedIsStoredAsGiven) {
  // The value carries the {CRYPT} mark already. Hashing it a second time would make the stored
  // text differ from it and the login with the original word fail.
  const std::string hashed = HashPassword("fromhash");
  WriteFile(settings() + "/INSTALL.INI", "[install]\r\nROOTPASSWORD=" + hashed + "\r\n");
  ASSERT_EQ(InitializeMail(0, "OXD"), 1);
  EXPECT_EQ(IniValue("root", "PASSWORD"), hashed);
  EXPECT_TRUE(CheckUserPassword("root", "fromhash"));
}

TEST_F(StartupTest, SecondStartChangesNothingOnDisk) {
  ASSERT_EQ(InitializeMail(0, "OXD"), 1);
  const auto before = Snapshot(root());
  // The other ident is deliberate: if the second start logged a setup line or rewrote a file, the
  // snapshot would differ in content or time.
  ASSERT_EQ(InitializeMail(0, "OXR"), 1);
  EXPECT_EQ(Snapshot(root()), before);
}

// When one of the three files has gone, the setup puts back only that one
// and keeps every user, alias, password and setting already stored.
TEST_F(StartupTest, PartlyMissingTreeKeepsStoredData) {
  const char* const missing[] = {"CFG/USERS.SYS", "CFG/ALIASES.SYS", "SPOOL/SYSLOG"};
  for (const char* gone : missing) {
    SCOPED_TRACE(gone);
    // Both the tree and the settings go, so each round begins with a true first start and carries
    // nothing over from the file removed in the round before.
    fs::remove_all(root() + "/drive_c");
    fs::remove(SettingsIni(*this));
    ASSERT_EQ(InitializeMail(0, "OXD"), 1);

    const std::string mail = root() + "/drive_c/MAIL/";
    // These values differ from what the setup writes by itself. A repair that recreated a
    // surviving file or reset a setting to its default would therefore be seen.
    WriteFile(mail + "CFG/USERS.SYS", "root\r\njoe\r\n");
    WriteFile(mail + "CFG/ALIASES.SYS", "author\r\npostmaster\r\nsales\r\n");
    WriteFile(mail + "SPOOL/SYSLOG", "OXN-1 (1) connect from 127.0.0.1\r\n");
    IniWriteText("_aliases", "sales", "joe");
    IniWriteText("_aliases", "author", "someone@example.org");
    IniWriteText("root", "PASSWORD", "{CRYPT}kept");
    IniWriteText("joe", "FULLNAME", "Joe Bloggs");
    IniWriteText("_GLOBAL", "TZ", "CET");
    IniWriteText("_SMTP", "DIRECT", "0");
    // Taken after the edits above, since it is the edited state that the repair has to leave byte
    // for byte as it was.
    const std::string iniBefore = ReadFile(SettingsIni(*this));
    // The snapshot is taken while all the files exist and the removed one is then struck out,
    // which leaves the files that must survive. The key matches because the snapshot builds its
    // paths from the same directory string.
    auto files = Snapshot(mail);
    fs::remove(mail + gone);
    files.erase(mail + gone);

    ASSERT_EQ(InitializeMail(0, "OXD"), 1);
    EXPECT_EQ(ReadFile(SettingsIni(*this)), iniBefore);
    for (const auto& [path, content] : files) {
      if (content.first == "<dir>") continue;
      if (path == mail + "SPOOL/SYSLOG") {
        // The repair adds its own line to a surviving log, so equality would fail. The old text
        // must still be the beginning of the new.
        EXPECT_EQ(ReadFile(path).rfind(content.first, 0), 0u) << "the log is only appended to";
      } else {
        EXPECT_EQ(ReadFile(path), content.first) << path;
      }
    }
    EXPECT_TRUE(fs::exists(mail + gone));
    // Holds in all three rounds: a missing log is created with the line, and a surviving one gets
    // it at its end.
    const std::string log = ReadFile(mail + "SPOOL/SYSLOG");
    EXPECT_NE(log.find(") Created directories and files.\r\n"), std::string::npos);
  }
}

// An empty stored value is a setting too: root without a password stays
// without one when a repair runs with an installation password at hand.
TEST_F(StartupTest, RepairKeepsAnEmptyStoredValue) {
  ASSERT_EQ(InitializeMail(0, "OXD"), 1);
  IniWriteText("root", "PASSWORD", "");
  WriteFile(settings() + "/INSTALL.INI", "[install]\r\nROOTPASSWORD=Start99\r\n");
  // With the tree complete a start changes nothing, so one file has to go to make the setup run
  // again and meet the empty password.
  fs::remove(root() + "/drive_c/MAIL/CFG/USERS.SYS");
  ASSERT_EQ(InitializeMail(0, "OXD"), 1);
  EXPECT_EQ(IniValue("root", "PASSWORD"), "");
  EXPECT_FALSE(UserHasPassword("root"));
}

TEST_F(StartupTest, MailDirectoryFromSettings) {
  // 93 characters long, three for the drive and 90 letters. The path in use is cut to 78, which
  // leaves the drive and 75 letters.
  const std::string longDir = "D:\\" + std::string(90, 'P');
  const struct {
    std::string value;
    std::string mailDir;
  } cases[] = {
      {"D:\\POST", "D:\\POST"},
      {longDir, longDir.substr(0, 78)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Replaces the value of the round before, so the second start builds another tree beside the
    // first. The full text is stored and the cut happens on reading.
    WritePrivateProfileString("_GLOBAL", "MAILDIR", c.value.c_str(), "WS_ORVEX.INI");
    ASSERT_EQ(InitializeMail(0, "OXD"), 1);
    EXPECT_EQ(szMailDir.view(), c.mailDir);
    EXPECT_EQ(szSysLockDir.view(), c.mailDir + "\\LOCKS");
    EXPECT_EQ(szSysUserFile.view(), c.mailDir + "\\CFG\\USERS.SYS");
    EXPECT_TRUE(FileExists(szSysUserFile));
    EXPECT_EQ(IniValue("_GLOBAL", "MAILDIR"), c.value) << "a stored value is never overwritten";
  }
  EXPECT_TRUE(fs::is_directory(root() + "/drive_d/POST/LOCKS"));
}

TEST_F(StartupTest, IdentIsCutToThreeCharacters) {
  ASSERT_EQ(InitializeMail(0, "OXDLONG"), 1);
  EXPECT_STREQ(szSysIdent, "OXD");
  EXPECT_EQ(ReadFile(root() + "/drive_c/MAIL/SPOOL/SYSLOG").rfind("OXD-3 (", 0), 0u);
}

TEST_F(StartupTest, ConfigurationInCurrentDirectoryWins) {
  // The two files name different mail directories, so the path values after each start tell which
  // file was read.
  WritePrivateProfileString("_GLOBAL", "MAILDIR", "D:\\SHARED", "WS_ORVEX.INI");
  WriteFile(cwd() + "/ws_orvex.ini", "[_GLOBAL]\r\nMAILDIR=D:\\LOCAL\r\n");  // found without regard to case

  ASSERT_EQ(InitializeMail(0, "OXD"), 1);
  // The path is put together from the current directory, a backslash and the upper-case name,
  // although the file on disk is in lower case.
  EXPECT_EQ(szSysIniFile.view(), cwd() + "\\WS_ORVEX.INI");
  EXPECT_STREQ(szMailDir, "D:\\LOCAL");
  // The missing settings are added to the file that was found, not to the one in the settings
  // directory.
  EXPECT_NE(ReadFile(cwd() + "/ws_orvex.ini").find("USERID=root"), std::string::npos);

  fs::create_directories(root() + "/elsewhere");
  // No local file exists here, so the next start must fall back to the bare name. The path values
  // of the first start have to be replaced, not kept.
  ASSERT_EQ(chdir((root() + "/elsewhere").c_str()), 0);
  ASSERT_EQ(InitializeMail(0, "OXD"), 1);
  EXPECT_STREQ(szSysIniFile, "WS_ORVEX.INI");
  EXPECT_STREQ(szMailDir, "D:\\SHARED");
}

TEST_F(StartupTest, SetupThatCannotCreateTheFilesFails) {
  MakeDirs(root() + "/drive_d");
  // A plain file stands where the path needs a directory, so creating D:\BLOCK\MAIL fails whatever
  // rights the test runs with.
  WriteFile(root() + "/drive_d/BLOCK", "a file where the tree should go");
  WritePrivateProfileString("_GLOBAL", "MAILDIR", "D:\\BLOCK\\MAIL", "WS_ORVEX.INI");
  EXPECT_EQ(InitializeMail(0, "OXD"), 0);
  EXPECT_STREQ(szSysLockDir, "D:\\BLOCK\\MAIL\\LOCKS");  // the path values are set all the same
  EXPECT_EQ(LastMessageBox(),
            "WS_ORVEX: Failed to create system directories and files.\nRefer to documentation.");
}

}  // namespace
