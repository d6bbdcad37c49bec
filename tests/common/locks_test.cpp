// Lock files and the system log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/startup.h"
#include "platform/files.h"
#include "suite_fixture.h"

namespace fs = std::filesystem;

namespace {

// Exercises SetLocks, ReleaseLocks and WriteToLog on real files below the test root. SetLocks
// returns a table number, counting down from kTop, or 0 when it gets no lock; the number goes back
// to ReleaseLocks, where 0 means all of this program's locks. Other programs are played by lock
// files with a chosen pid and file time, and by forked children that write to the log. Message
// boxes are recorded, so a test can tell whether a stale lock was announced.
constexpr int kTop = LOCK_TABLE - 1;  // the first number given out

class LocksTest : public SuiteTest {
 protected:
  // The message boxes are cleared last, so that anything shown during initialization is not
  // counted by a test that expects none or exactly one.
  void SetUp() override {
    SuiteTest::SetUp();
    ASSERT_EQ(InitializeMail(0, "OXD"), 1);
    ClearMessageBoxes();
  }
  std::string LockPath(const char* name) const { return root() + "/drive_c/MAIL/LOCKS/" + name; }
  // A lock file as another program leaves it.
  void ForeignLock(const char* name, long pid, long mtime) {
    // The date in the text is fixed in 1994, yet a lock with a recent file time is respected. Age
    // is thus judged by the file's time and not by its third line.
    WriteFile(LockPath(name), std::to_string(pid) + "\nC:\\MAIL\\" + name + "\nMon Jan 03 10:00:00 1994\n");
    // Has to follow the write, which would set the modification time to now.
    SetFileTime(LockPath(name), mtime);
  }
};

// The pid of a process that has ended.
long DeadPid() {
  // The child uses _exit so that it does not run the test program's exit handlers. waitpid then
  // reaps it; until then the ended child would still hold its pid as a zombie.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Waits for the start of a new second, so that a test that compares file
// times with the start of a lock attempt has the whole second to itself.
long FreshSecond() {
  const std::time_t start = std::time(nullptr);
  std::time_t now;
  while ((now = std::time(nullptr)) == start) usleep(1000);
  return (long)now;
}

TEST_F(LocksTest, LockFileNamesOwnerPathAndTime) {
  const long before = (long)std::time(nullptr);
  const int n = SetLocks(0, "C:\\MAIL\\SPOOL\\QHDR1A2B.SMT");
  ASSERT_EQ(n, kTop);
  const std::string content = ReadFile(LockPath("QHDR1A2B.SMT"));
  std::istringstream lines(content);
  std::string pid, path, when;
  std::getline(lines, pid);
  std::getline(lines, path);
  std::getline(lines, when);
  EXPECT_EQ(pid, std::to_string(getpid()));
  EXPECT_EQ(path, "C:\\MAIL\\SPOOL\\QHDR1A2B.SMT");
  char expected[32];
  // The clock may tick between the two readings, so the time before or after the call is accepted.
  // The text is copied into a string here because the next call reuses the buffer.
  const std::string after = CtimeText((long)std::time(nullptr), expected);
  EXPECT_TRUE(when == CtimeText(before, expected) || when == after) << when;
  EXPECT_TRUE(
      std::regex_match(when, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}")));
  EXPECT_EQ(content, pid + "\n" + path + "\n" + when + "\n") << "single line feeds, nothing else";

  ReleaseLocks(n);
  EXPECT_FALSE(fs::exists(LockPath("QHDR1A2B.SMT")));
  ReleaseLocks(n);  // an empty entry is ignored
}

// The lock file is named by the last path component alone, so root in another directory or on
// another drive collides with the lock already held.
TEST_F(LocksTest, FilesOfTheSameNameShareOneLock) {
  ASSERT_EQ(SetLocks(0, "C:\\MAIL\\root"), kTop);
  EXPECT_TRUE(fs::exists(LockPath("root")));
  EXPECT_EQ(SetLocks(0, "D:\\ELSEWHERE\\root"), 0);
  EXPECT_EQ(SetLocks(0, "/var/tmp/root"), 0) << "a POSIX path is named by its last component too";
}

// Numbers run from kTop down to 1, as 0 is kept for failure. A full table refuses without leaving
// a lock file behind, and the entry freed by releasing 7 is the next one given out.
TEST_F(LocksTest, NumbersCountDownAndTheTableIsFull) {
  for (int expected = kTop; expected >= 1; --expected) {
    const std::string name = "C:\\MAIL\\SPOOL\\F" + std::to_string(expected);
    ASSERT_EQ(SetLocks(0, name.c_str()), expected);
  }
  EXPECT_EQ(SetLocks(0, "C:\\MAIL\\SPOOL\\ONEMORE"), 0);
  EXPECT_FALSE(fs::exists(LockPath("ONEMORE")));

  ReleaseLocks(7);
  EXPECT_FALSE(fs::exists(LockPath("F7")));
  EXPECT_EQ(SetLocks(0, "C:\\MAIL\\SPOOL\\ONEMORE"), 7);
}

// A refused attempt must leave the holder's file byte for byte as it was and show no notice, even
// when the holder is this same program.
TEST_F(LocksTest, HeldLockIsNotTakenTwice) {
  const int first = SetLocks(0, "C:\\MAIL\\joe");
  ASSERT_NE(first, 0);
  const std::string content = ReadFile(LockPath("joe"));
  EXPECT_EQ(SetLocks(0, "C:\\MAIL\\joe"), 0);
  EXPECT_EQ(ReadFile(LockPath("joe")), content);
  EXPECT_TRUE(MessageBoxes().empty());
  ReleaseLocks(first);
  EXPECT_NE(SetLocks(0, "C:\\MAIL\\joe"), 0);
}

// The limit is strict: 3601 seconds is stale, 3600 is not. The parent process serves as a live
// owner, so that age alone decides.
TEST_F(LocksTest, LockOlderThanAnHourIsRemovedAfterTheNotice) {
  const struct {
    long age;
    bool taken;
  } cases[] = {{3601, true}, {3600, false}, {10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    ClearMessageBoxes();
    // Without a fresh second, the clock could tick before SetLocks looks, and the 3600 case would
    // be seen as 3601 and removed.
    const long now = FreshSecond();
    ForeignLock("ann", (long)getppid(), now - c.age);  // a live owner
    const int n = SetLocks(0, "C:\\MAIL\\ann");
    if (c.taken) {
      EXPECT_NE(n, 0);
      EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"C:\\MAIL\\LOCKS\\ann: Removing old lock file!"}));
      // The line feed is part of the comparison, so that pid 123 does not pass for pid 1234.
      EXPECT_EQ(ReadFile(LockPath("ann")).substr(0, std::to_string(getpid()).size() + 1),
                std::to_string(getpid()) + "\n");
      ReleaseLocks(n);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_TRUE(MessageBoxes().empty());
      EXPECT_TRUE(fs::exists(LockPath("ann")));
      fs::remove(LockPath("ann"));
    }
  }
}

TEST_F(LocksTest, LockOfAnEndedProgramIsTakenAtOnce) {
  nLockPollMicros = 1000;  // the full wait would last 15 seconds or more
  ForeignLock("QHDR0001.SMT", DeadPid(), (long)std::time(nullptr));
  const std::time_t start = std::time(nullptr);
  const int n = SetLocks(0, "C:\\MAIL\\SPOOL\\QHDR0001.SMT");
  EXPECT_EQ(n, kTop);
  // The file is new, so age cannot free it. The short time shows that the dead owner was noticed
  // without sitting out the wait.
  EXPECT_LE(std::time(nullptr) - start, 2);
  EXPECT_EQ(MessageBoxes(),
            (std::vector<std::string>{"C:\\MAIL\\LOCKS\\QHDR0001.SMT: Removing old lock file!"}));
  EXPECT_EQ(ReadFile(LockPath("QHDR0001.SMT")).rfind(std::to_string(getpid()) + "\n", 0), 0u);
}

TEST_F(LocksTest, LockWithoutAWholeOwnerLineIsTakenOnceItIsAFewSecondsOld) {
  // A writer killed between making its lock file and writing it leaves
  // the file empty, or with part of its first line.
  nLockPollMicros = 1000;  // the full wait would last 15 seconds or more
  const struct {
    const char* content;
    long age;
    bool taken;
  } cases[] = {{"", 10, true}, {"4321", 10, true}, {"", 0, false}, {"4321", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.content + "\" " + std::to_string(c.age) + " s old");
    ClearMessageBoxes();
    WriteFile(LockPath("QHDR0002.SMT"), c.content);
    SetFileTime(LockPath("QHDR0002.SMT"), (long)std::time(nullptr) - c.age);
    const std::time_t start = std::time(nullptr);
    const int n = TrySetLocks(0, "C:\\MAIL\\SPOOL\\QHDR0002.SMT");
    EXPECT_LE(std::time(nullptr) - start, 1);
    if (c.taken) {
      EXPECT_EQ(n, kTop);
      EXPECT_EQ(ReadFile(LockPath("QHDR0002.SMT")).rfind(std::to_string(getpid()) + "\n", 0), 0u);
      ReleaseLocks(n);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(ReadFile(LockPath("QHDR0002.SMT")), c.content);
      fs::remove(LockPath("QHDR0002.SMT"));
    }
  }
  const int n = SetLocks(0, "C:\\MAIL\\SPOOL\\QHDR0002.SMT");
  EXPECT_EQ(ListDir(root() + "/drive_c/MAIL/LOCKS"), (std::vector<std::string>{"QHDR0002.SMT"}))
      << "a lock is placed whole: nothing of its making is left beside it";
  ReleaseLocks(n);
}

TEST_F(LocksTest, UndoStepsUnlessAMarkWaitForTheMark) {
  // The next taker cuts the file back only while the commit mark is absent.
  const std::string box = root() + "/drive_c/MAIL/joe";
  const std::string mark = "C:\\MAIL\\LOCKS\\~commit-1-2-3.LCK";
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "mark placed" : "no mark");
    ClearMessageBoxes();
    WriteFile(box, "kept|appended");
    WriteFile(LockPath("joe"), std::to_string(DeadPid()) +
                                   "\nC:\\MAIL\\joe\nMon Jan 03 10:00:00 1994\nunless " + mark +
                                   "\ncut 4 C:\\MAIL\\joe\n");
    if (marked) WriteFile(LockPath("~commit-1-2-3.LCK"), "1\n");
    const int n = SetLocks(0, "C:\\MAIL\\joe");
    ASSERT_EQ(n, kTop);
    EXPECT_EQ(ReadFile(box), marked ? "kept|appended" : "kept");
    ReleaseLocks(n);
    fs::remove(LockPath("~commit-1-2-3.LCK"));
  }
}

TEST_F(LocksTest, StaleLockTakenByManyAtOnceIsUndoneOnce) {
  // Takers that all find the lock of an ended program at the same moment
  // undo its work once: what the first of them appends under the lock it
  // then holds is never cut back by another that found the old lock too.
  nLockPollMicros = 50;
  const std::string box = root() + "/drive_c/MAIL/joe";
  constexpr int kTakers = 8;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFile(box, "kept|half a message");
    WriteFile(LockPath("joe"),
              std::to_string(DeadPid()) + "\nC:\\MAIL\\joe\nMon Jan 03 10:00:00 1994\ncut 4 C:\\MAIL\\joe\n");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> takers;
    for (int t = 0; t < kTakers; ++t) {
      const pid_t child = fork();
      if (child == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start when the pipe closes
        const int n = SetLocks(0, "C:\\MAIL\\joe");
        if (n == 0) _exit(1);
        const int fd = ::open(box.c_str(), O_WRONLY | O_APPEND);
        const std::string line = "|" + std::to_string(t);
        const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == (ssize_t)line.size();
        if (fd >= 0) ::close(fd);
        ReleaseLocks(n);
        _exit(ok ? 0 : 2);
      }
      ASSERT_GT(child, 0);
      takers.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t p : takers) {
      int status = 0;
      waitpid(p, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = ReadFile(box);
    EXPECT_EQ(text.rfind("kept|", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), kTakers) << text;
    if (HasFailure()) break;
  }
}

TEST_F(LocksTest, FilesLeftByEndedProgramsGoOnceNothingNeedsThem) {
  const long dead = DeadPid();
  const long live = (long)getppid();
  const std::string lockDir = "C:\\MAIL\\LOCKS\\";
  const auto name = [](const char* kind, long pid) {
    return "~" + std::string(kind) + "-" + std::to_string(pid) + "-7-1.LCK";
  };
  const std::string named = name("commit", dead), unnamed = "~commit-" + std::to_string(dead) + "-7-2.LCK";
  WriteFile(LockPath(name("new", dead).c_str()), "");
  WriteFile(LockPath(name("undo", dead).c_str()), "");
  WriteFile(LockPath(name("new", live).c_str()), "");
  WriteFile(LockPath(name("commit", live).c_str()), std::to_string(live) + "\n");
  // A spool header still depends on one mark; the other's files are gone
  // or no longer name it.
  WriteFile(root() + "/drive_c/MAIL/SPOOL/QHDR0003.SMT", "R<joe>\n+delivered 0 " + lockDir + named + "\n");
  WriteFile(root() + "/drive_c/MAIL/SPOOL/QHDR0004.SMT", "R<joe>\n");
  WriteFile(LockPath(named.c_str()), std::to_string(dead) + "\nC:\\MAIL\\SPOOL\\QHDR0003.SMT\n");
  WriteFile(LockPath(unnamed.c_str()),
            std::to_string(dead) + "\nC:\\MAIL\\SPOOL\\QHDR0004.SMT\nC:\\MAIL\\LOCKS\\joe\n");
  // Locks of ended owners: only that of a file that is gone, with nothing
  // to undo, is never taken again (an entry removed just before its lock).
  const auto lockOf = [](long pid, const char* file, const char* undo) {
    return std::to_string(pid) + "\n" + file + "\nMon Jan 03 10:00:00 1994\n" + undo;
  };
  WriteFile(LockPath("QHDR0005.SMT"), lockOf(dead, "C:\\MAIL\\SPOOL\\QHDR0005.SMT", ""));
  WriteFile(LockPath("QHDR0003.SMT"), lockOf(dead, "C:\\MAIL\\SPOOL\\QHDR0003.SMT", ""));
  WriteFile(LockPath("QHDR0006.SMT"), lockOf(live, "C:\\MAIL\\SPOOL\\QHDR0006.SMT", ""));
  WriteFile(LockPath("ann"), lockOf(dead, "C:\\MAIL\\ann", "cut 0 C:\\MAIL\\ann\n"));
  std::vector<std::string> removed = RemoveLeftLockFiles();
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> gone{lockDir + unnamed, lockDir + name("new", dead), lockDir + name("undo", dead),
                                lockDir + "QHDR0005.SMT"};
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(removed, gone);
  std::vector<std::string> left = ListDir(root() + "/drive_c/MAIL/LOCKS");
  std::sort(left.begin(), left.end());
  std::vector<std::string> kept{name("commit", dead), name("commit", live), name("new", live),
                                "QHDR0003.SMT",       "QHDR0006.SMT",       "ann"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

TEST_F(LocksTest, StaleLockThatCannotBeDeletedFailsTheAttempt) {
  // A directory in the lock file's place cannot be deleted as a file.
  fs::create_directories(LockPath("stuck") + "/inside");
  // Set after the inner directory is made, since adding an entry updates the parent's time. 7200
  // seconds is past the one hour limit, so removal is tried and fails.
  SetFileTime(LockPath("stuck"), (long)std::time(nullptr) - 7200);
  EXPECT_EQ(SetLocks(0, "C:\\MAIL\\stuck"), 0);
  EXPECT_EQ(MessageBoxes().size(), 1u);
  EXPECT_EQ(SetLocks(0, "C:\\MAIL\\other"), kTop) << "the table entry was given back";
}

TEST_F(LocksTest, ReleaseAllLeavesOtherProgramsLocksAlone) {
  ForeignLock("theirs", (long)getppid(), (long)std::time(nullptr));
  const int a = SetLocks(0, "C:\\MAIL\\mine1");
  const int b = SetLocks(0, "C:\\MAIL\\mine2");
  ASSERT_TRUE(a && b);
  // Releasing must remove a lock file even if it has become read-only.
  fs::permissions(LockPath("mine1"), fs::perms::owner_read);  // left read-only
  ReleaseLocks(0);
  EXPECT_FALSE(fs::exists(LockPath("mine1")));
  EXPECT_FALSE(fs::exists(LockPath("mine2")));
  EXPECT_TRUE(fs::exists(LockPath("theirs")));
}

// While a lock attempt waits, the program's own handlers run; releasing
// all locks there must not touch the lock file the attempt waits for, and
// the waiting attempt's number stays reserved.
int nestedLock = -1;
// Runs inside the wait of another SetLocks call. nestedLock starts at -1, so a handler that was
// never called differs from a nested attempt that failed with 0.
LRESULT ReleasingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    ReleaseLocks(0);
    nestedLock = SetLocks(hWnd, "C:\\MAIL\\nested");
    return 0;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

TEST_F(LocksTest, HandlersDuringTheWaitKeepTheWaitingEntry) {
  const HWND hWnd = CreateWindowModel("test", "test", ReleasingProc);
  ForeignLock("busy", (long)getppid(), (long)std::time(nullptr));
  // Posted, not sent: the message stays queued until the wait in SetLocks dispatches it.
  PostMessage(hWnd, WM_USER, 0, 0);
  EXPECT_EQ(SetLocks(hWnd, "C:\\MAIL\\busy"), 0);
  // The waiting attempt holds kTop, so the nested one gets the next number down. Had
  // ReleaseLocks(0) freed the waiting entry, the nested lock would have received kTop.
  EXPECT_EQ(nestedLock, kTop - 1);
  EXPECT_TRUE(fs::exists(LockPath("busy")));
  DestroyWindow(hWnd);
}

TEST_F(LocksTest, SystemLogLinesByLevel) {
  const std::string log = root() + "/drive_c/MAIL/SPOOL/SYSLOG";
  // Initialization may already have logged something, so later contents are compared with this
  // starting text.
  const std::string start = ReadFile(log);
  const std::string tag = " (" + std::to_string(getpid()) + ") ";
  WriteToLog(0, "level four", 4);
  WriteToLog(0, "level nine", 9);
  EXPECT_EQ(ReadFile(log), start);
  WriteToLog(0, "connect from 127.0.0.1", 1);
  WriteToLog(0, "Created directories and files.", 3);
  EXPECT_EQ(ReadFile(log), start + "OXD-1" + tag + "connect from 127.0.0.1\r\nOXD-3" + tag +
                               "Created directories and files.\r\n");
}

TEST_F(LocksTest, SystemLogOfSeveralProgramsKeepsWholeLines) {
  const std::string log = root() + "/drive_c/MAIL/SPOOL/SYSLOG";
  fs::remove(log);
  ForgetFileLooks();  // the log this process had open is gone at once
  const std::string text(300, 'x');
  // The parent logs first, so that every child starts as a copy of a
  // process that knows its own id: each entry still names its writer.
  WriteToLog(0, text.c_str(), 1);
  std::map<std::string, int> expected{{std::to_string(getpid()), 1}};
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) WriteToLog(0, text.c_str(), 1);
      _exit(0);
    }
    children.push_back(pid);
    expected[std::to_string(pid)] = 200;
  }
  for (pid_t p : children) waitpid(p, nullptr, 0);
  std::istringstream in(ReadFile(log));
  std::string line;
  std::map<std::string, int> perWriter;
  const std::regex whole("OXD-1 \\((\\d+)\\) x{300}\r");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 40);
    ++perWriter[m[1].str()];
  }
  EXPECT_EQ(perWriter, expected);
}

// The log stays open between entries and its path is looked at once a
// second: after the log was moved away (rotated) or removed, the entries
// of that second may still go to the old file, and the next entry after it
// (or after a reload, which looks at once) starts a new log.
TEST_F(LocksTest, SystemLogMovedOrRemovedMeanwhileIsStartedAgain) {
  const std::string log = root() + "/drive_c/MAIL/SPOOL/SYSLOG";
  fs::remove(log);
  ForgetFileLooks();
  WriteToLog(0, "first", 1);
  fs::rename(log, log + ".old");
  WriteToLog(0, "second", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  WriteToLog(0, "third", 1);
  const std::string tag = "OXD-1 (" + std::to_string(getpid()) + ") ";
  EXPECT_EQ(ReadFile(log + ".old"), tag + "first\r\n" + tag + "second\r\n");
  EXPECT_EQ(ReadFile(log), tag + "third\r\n");
  fs::remove(log);
  ForgetFileLooks();
  WriteToLog(0, "fourth", 1);
  EXPECT_EQ(ReadFile(log), tag + "fourth\r\n");
}

// With the directory gone the log cannot be created. The call must still return, and it does not
// recreate the directory.
TEST_F(LocksTest, SystemLogThatCannotBeOpenedDropsTheEntry) {
  fs::remove_all(root() + "/drive_c/MAIL/SPOOL");
  WriteToLog(0, "lost", 1);
  EXPECT_FALSE(fs::exists(root() + "/drive_c/MAIL/SPOOL/SYSLOG"));
}

}  // namespace
