// The listener program around the session: the queue check, the
// one-minute queue timer and the menu commands that only log.
#include "listener/listener_window.h"

#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "tests/listener/fixture.h"

using namespace listener;

namespace {

// Drives the queue check, the timer tick and the menu commands through the fixture's window and
// judges them by the log, the recorded program starts and the countdown nCntDown. The tests set
// nCntStart and nCntDown themselves before each use, because both are globals. Spool files are
// written by hand, without a session, so their names alone decide what counts as waiting.
class Program : public MailDirTest {};

TEST_F(Program, QueueCheckStartsOneRunWhenEntriesWait) {
  nCntStart = 30;
  nCntDown = 7;
  EXPECT_EQ(DoCheckSpoolQueues(hWnd), 0u);
  EXPECT_EQ(Log(), (std::vector<std::string>{"No messages waiting"}));
  // An empty queue starts no program, yet the countdown still goes from 7 back to the full 30.
  EXPECT_TRUE(fakeNet.started.empty());
  EXPECT_EQ(nCntDown, 30);

  WriteFile(spool + "/QHDR0001.SMT", "Q\r\n");
  WriteFile(spool + "/QHDR0002.OXD", "Q\r\n");
  // The name starts with n, as a header still being written does, so the check must return 2 and
  // not 3.
  WriteFile(spool + "/nHDR0003.SMT", "Q\r\n");
  ClearLog();
  EXPECT_EQ(DoCheckSpoolQueues(hWnd), 2u);
  auto log = Log();
  // Sorted so that the test does not depend on the order in which the directory lists its files.
  std::sort(log.begin(), log.end());
  const std::string dir = std::string(szSysSpoolDir);
  EXPECT_EQ(log, (std::vector<std::string>{"ws_oxd " + dir + "\\QHDR0001.SMT",
                                           "ws_oxd " + dir + "\\QHDR0002.OXD"}));
  // Two waiting entries give two log lines but a single program start, which covers both.
  EXPECT_EQ(fakeNet.started, (std::vector<std::string>{"ws_oxd -qr -x"}));
}

struct TimerCase {
  short timer;              // TIMER
  std::vector<int> runsAt;  // timer events (1-based) that start a queue run, within the first 40
};

class QueueTimer : public Program, public ::testing::WithParamInterface<TimerCase> {};

// The countdown starts at 2, so ticks 1 and 2 use it up and tick 3 runs the queue. The run sets it
// back to TIMER, and the tick that finds it at zero comes one later: with 30 the next run is at 3
// + 31 = 34, with 5 the runs are 6 apart, and with 0 each tick from the third on runs.
TEST_P(QueueTimer, RunsAtTheThirdTickThenEveryPeriodPlusOne) {
  WriteFile(spool + "/QHDR0001.SMT", "Q\r\n");
  nCntStart = GetParam().timer;
  nCntDown = 2;
  std::vector<int> runs;
  for (int tick = 1; tick <= 40; tick++) {
    const size_t before = fakeNet.started.size();
    QueueTimerTick(hWnd);
    if (fakeNet.started.size() > before) runs.push_back(tick);
  }
  EXPECT_EQ(runs, GetParam().runsAt);
  EXPECT_TRUE(LogHas("queue run 1 msgs"));
}

INSTANTIATE_TEST_SUITE_P(Periods, QueueTimer,
                         ::testing::Values(TimerCase{30, {3, 34}}, TimerCase{5, {3, 9, 15, 21, 27, 33, 39}},
                                           TimerCase{0, [] {
                                                       std::vector<int> v;
                                                       for (int i = 3; i <= 40; i++) v.push_back(i);
                                                       return v;
                                                     }()}));

TEST_F(Program, MenuCommandsThatOnlyLog) {
  SetWindowProc(hWnd, WNDPROC);
  nCntStart = 12;
  SendMessage(hWnd, WM_COMMAND, CMD_QUEUE_MODIFY, 0);
  SendMessage(hWnd, WM_COMMAND, CMD_QUEUE_RUN, 0);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Not implemented", "No messages waiting"}));
  // The run command resets the countdown to nCntStart even though no message waits.
  EXPECT_EQ(nCntDown, 12);
  EXPECT_TRUE(fakeNet.started.empty());
}

// The About box and the Options dialog as the program registers them.
TEST_F(Program, SharedDialogsAreTheListeners) {
  const HWND savedServer = hWndServer;
  const WindowProc savedProc = lpfnOldProc;
  int code = -1;
  const HWND main = StartListener(&code);
  ASSERT_NE(main, 0);
  std::string version;
  // Starts at -1 so that a driver that was never called is told apart from a dialog without the
  // field, which gives 0.
  HWND timeZone = -1;
  SetDialogDriver([&](HWND hDlg, const char* name) {
    if (std::string(name) == "DLG_ABOUT") {
      char buf[32] = "";
      GetDlgItemText(hDlg, 5604, buf, sizeof buf);
      version = buf;
    } else {
      timeZone = GetDlgItem(hDlg, 5808);
    }
  });
  SendMessage(main, WM_COMMAND, CMD_ABOUT, 0);
  SendMessage(main, WM_COMMAND, CMD_OPTIONS, 0);
  // The driver holds references to this test's locals and must be gone before they are.
  SetDialogDriver(nullptr);
  EXPECT_EQ(version, "94.02.07");
  EXPECT_EQ(timeZone, 0) << "no time-zone field";

  // The second main window is removed and the fixture's handles and procedure are put back, so
  // that TearDown and later tests do not meet a destroyed window.
  DestroyWindow(main);
  SetMainWindow(0);
  hWndServer = savedServer;
  lpfnOldProc = savedProc;
  hWndMain = hWnd;
}

}  // namespace
