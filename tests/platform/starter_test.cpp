// The program starter: the rest of a command line reaches the started
// program as one untouched argument, no shell involved; programs are found
// beside the executable without regard to case, then on PATH; the child is
// detached. The sibling ws_argv_probe reports what it received.
#include "platform/starter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/winapi.h"
#include "tests/support/files.h"

namespace {

class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir / "probe.out";
    setenv("WS_PROBE_OUT", out_.c_str(), 1);
    setenv("WS_PROBE_SID", std::to_string(getsid(0)).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WS_PROBE_OUT");
    unsetenv("WS_PROBE_SID");
  }

  // The items the probe wrote, once it has written them (empty on time-out).
  std::vector<std::string> ProbeReport() {
    for (int i = 0; i < 500 && !FileExists(out_.c_str()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> items;
    const std::string data = ReadFile(out_);
    std::size_t i = 0;
    while (i < data.size()) {
      const std::size_t j = data.find('\0', i);
      items.push_back(data.substr(i, j - i));
      i = j + 1;
    }
    FileDelete(out_.c_str());
    return items;
  }

  ScratchDir dir;
  std::string out_;
};

TEST_F(StarterTest, RestOfTheLineArrivesAsOneUntouchedArgument) {
  const std::string del = "\x7f";
  const std::string marker = dir / "ran";
  const std::string texts[] = {
      "-qr -x",
      "C:\\MAIL\\SPOOL\\QHDR1A2B.SMT",
      "-i " + del + "C:\\MAIL\\SPOOL\\re.txt" + del + " -t " + del + "Joe <joe@example.org>" + del + " -s " +
          del + "Re: a - b" + del,
      "\"quoted  text\" 'single' $(touch " + marker + ") `touch " + marker + "` ; touch " + marker +
          " | cat > " + marker + " && echo $HOME *",
      "  leading and trailing blanks  ",
      "\\\\ back\\slashes\\ \t tab",
  };
  for (const auto& text : texts) {
    ASSERT_EQ(WinExec(("ws_argv_probe " + text).c_str(), 1), 33u) << text;
    EXPECT_EQ(ProbeReport(), (std::vector<std::string>{"argc=2", text, "session=new", "stdin=null"})) << text;
  }
  EXPECT_FALSE(FileExists(marker.c_str()));  // nothing of it was run
}

TEST_F(StarterTest, NoArgumentWhenNothingFollowsTheName) {
  for (const char* line : {"ws_argv_probe", "  ws_argv_probe", "ws_argv_probe "}) {
    ASSERT_EQ(WinExec(line, 1), 33u) << line;
    EXPECT_EQ(ProbeReport(), (std::vector<std::string>{"argc=1", "session=new", "stdin=null"})) << line;
  }
}

TEST_F(StarterTest, FindsTheProgramBesideTheExecutableWithoutCase) {
  for (const char* name : {"WS_ARGV_PROBE.EXE", "Ws_Argv_Probe", "ws_argv_probe.exe", "WS_ARGV_PROBE"}) {
    ASSERT_EQ(WinExec((std::string(name) + " x").c_str(), 1), 33u) << name;
    const auto items = ProbeReport();
    ASSERT_GE(items.size(), 2u) << name;
    EXPECT_EQ(items[1], "x") << name;
  }
  // A path names the program directly.
  ASSERT_EQ(WinExec((ExecutableDir() + "/WS_ARGV_PROBE.exe y").c_str(), 1), 33u);
  EXPECT_EQ(ProbeReport().at(1), "y");
}

TEST_F(StarterTest, FallsBackToPathAndReportsMissingPrograms) {
  const std::string bin = dir / "bin";
  MakeDirs(bin);
  ASSERT_EQ(symlink((ExecutableDir() + "/ws_argv_probe").c_str(), (bin + "/probe_on_path").c_str()), 0);
  const char* path = std::getenv("PATH");
  const std::string oldPath = path ? path : "";
  setenv("PATH", ("/nonexistent:" + bin).c_str(), 1);
  EXPECT_EQ(WinExec("PROBE_ON_PATH.EXE z", 1), 33u);
  EXPECT_EQ(ProbeReport().at(1), "z");
  EXPECT_EQ(WinExec("no_such_program_here arg", 1), 2u);
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_EQ(WinExec("", 1), 2u);
  EXPECT_EQ(WinExec("   ", 1), 2u);
  EXPECT_EQ(WinExec((dir / "missing.exe").c_str(), 1), 2u);
  WriteFile(dir / "not_executable", "#!/bin/sh\n");
  EXPECT_EQ(WinExec((dir / "not_executable").c_str(), 1), 2u);
}

TEST_F(StarterTest, LeavesNoChildToWaitFor) {
  ASSERT_EQ(WinExec("ws_argv_probe a", 1), 33u);
  ProbeReport();
  // The child is reaped as soon as it ends; allow it a moment to end.
  pid_t r = 0;
  for (int i = 0; i < 200 && (r = waitpid(-1, nullptr, WNOHANG)) == 0; ++i) usleep(10000);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ECHILD);
}

// As the listener starts its agents: from a thread of their own that
// blocks every signal, while SIGCHLD is taken on this one, and more of
// them running at once than a small table would hold.
TEST_F(StarterTest, ManyChildrenStartedFromAnotherThreadAreAllReaped) {
  constexpr int kChildren = 1100;
  int started = 0;
  std::thread starter([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (int i = 0; i < kChildren; ++i) started += WinExec("sleep 1", 1) > 31 ? 1 : 0;
  });
  starter.join();
  EXPECT_EQ(started, kChildren);
  // Once they have all ended (a second each), none may be left waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  pid_t r = 0;
  for (int i = 0; i < 300 && (r = waitpid(-1, nullptr, WNOHANG)) == 0; ++i) usleep(100000);
  EXPECT_EQ(r, -1) << "a child was left for us to wait for";
  EXPECT_EQ(errno, ECHILD);
}

// Many starts queued at once on several threads: each child runs once with
// its own environment, its process id reaches the caller, it counts as
// running until it ends, and none is left unreaped.
TEST_F(StarterTest, StartsOnThreadsRunEachChildOnceWithItsOwnEnvironment) {
  constexpr int kChildren = 300;
  const std::string script = dir / "child.sh";
  WriteFile(script, "echo \"$WS_NTH\" > \"$WS_DIR/$$\"; sleep 0.3\n");
  std::map<long, int> nthOf;
  {
    ParallelStarter starter(4);
    for (int i = 0; i < kChildren; ++i) {
      std::vector<std::string> env = EnvironmentWithout("WS_NTH");
      env.push_back("WS_NTH=" + std::to_string(i));
      env.push_back("WS_DIR=" + dir.path());
      const long ticket = starter.Queue(("sh " + script).c_str(), std::move(env));
      ASSERT_GT(ticket, 0);
      nthOf[ticket] = i;
    }
    EXPECT_EQ(starter.Queue("no-such-program-anywhere x", {}), 0);
    std::map<pid_t, int> pids;  // child -> its number
    for (int i = 0; i < 500 && pids.size() < (std::size_t)kChildren; ++i) {
      for (const ParallelStarter::Started& s : starter.Collect()) {
        ASSERT_GT(s.pid, 0);
        ASSERT_EQ(nthOf.count(s.ticket), 1u);
        EXPECT_TRUE(pids.emplace(s.pid, nthOf[s.ticket]).second);
        nthOf.erase(s.ticket);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pids.size(), (std::size_t)kChildren);
    EXPECT_EQ(starter.Pending(), 0);
    // Each child wrote its own number under its own process id.
    for (int i = 0; i < 500; ++i) {
      int running = 0;
      for (const auto& [pid, nth] : pids) running += ChildRunning(pid) ? 1 : 0;
      if (running == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& [pid, nth] : pids) {
      EXPECT_FALSE(ChildRunning(pid));
      EXPECT_EQ(ReadFile(dir / std::to_string(pid)), std::to_string(nth) + "\n") << pid;
    }
  }
  pid_t r = waitpid(-1, nullptr, WNOHANG);
  EXPECT_EQ(r, -1) << "a child was left for us to wait for";
  EXPECT_EQ(RunningChildren(), 0);
}

TEST(CommandLineText, FromArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"ws_oxd"}, ""},
      {{"ws_oxd", "-qr -x"}, "-qr -x"},
      {{"ws_oxd", "-qr", "-x"}, "-qr -x"},
      {{"ws_oxd", "  a  b "}, "  a  b "},
      {{"ws_oxd", "-s", "\x7fRe: x\x7f"}, "-s \x7fRe: x\x7f"},
  };
  for (auto& t : cases) {
    std::vector<char*> argv;
    for (auto& a : t.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(GetCommandLineText(static_cast<int>(t.args.size()), argv.data()), t.text);
  }
}

}  // namespace

// Headless, a start meant for the terminal is the detached start, and the
// event loop reports the child's end with its status.
TEST(StarterOnTerminalTest, HeadlessStartsDetachedAndReportsTheEnd) {
  SetHeadless(true);
  ScratchDir dir;
  const std::string out = dir / "probe.out";
  setenv("WS_PROBE_OUT", out.c_str(), 1);
  setenv("WS_PROBE_SID", std::to_string(getsid(0)).c_str(), 1);
  int status = -1;
  ASSERT_EQ(WinExecOnTerminal("ws_argv_probe one argument", 1, [&](int s) { status = s; }), 33u);
  EXPECT_FALSE(TerminalHandedOver());
  for (int i = 0; i < 500 && status == -1; ++i) {
    DispatchPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string data = ReadFile(out);
  EXPECT_NE(data.find("one argument"), std::string::npos);
  EXPECT_NE(data.find("session=new"), std::string::npos);
  EXPECT_NE(data.find("stdin=null"), std::string::npos);

  bool called = false;
  EXPECT_EQ(WinExecOnTerminal("ws_no_such_program_here", 1, [&](int) { called = true; }), 2u);
  for (int i = 0; i < 10; ++i) DispatchPendingEvents();
  EXPECT_FALSE(called);
  unsetenv("WS_PROBE_OUT");
  unsetenv("WS_PROBE_SID");
}
