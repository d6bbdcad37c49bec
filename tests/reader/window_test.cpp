// The reader's main window on its models, without a terminal: the controls
// and their places, the list in number order, Read by Enter, the keys of
// the buttons, the busy rule, Copy, and the debug window with its menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "platform/profile.h"
#include "reader/line_io.h"
#include "reader/mailbox_index.h"
#include "reader/reader_controls.h"
#include "reader/reader_state.h"
#include "reader/reader_window.h"
#include "tests/reader/reader_env.h"

using namespace reader;

namespace {

class ReaderWindowTest : public ::testing::Test {
 protected:
  ReaderEnv env;
  HWND testWindow = hWndMain;
  HWND win = 0;

  void Open(bool debug = false) {
    IniWriteText("_MAIL", "USERID", "joe");
    IniWriteText("_GLOBAL", "DEBUG", debug ? "1" : "0");
    SetDialogDriver([](HWND dlg, const char* name) {
      if (std::string(name) == "DLG_LOGON") SendMessage(dlg, WM_COMMAND, IDOK, 0);
    });
    win = CreateWindowModel("WS_ORVEX", "VozOvad_IREV", WNDPROC);
    SetDialogDriver(nullptr);
    ASSERT_NE(win, 0);
    SendMessage(win, WM_READER_START, 0, 0);
  }
  void TearDown() override {
    if (win && IsWindow(win)) DestroyWindow(win);
    if (hWndDebug && IsWindow(hWndDebug)) DestroyWindow(hWndDebug);
    hWndMain = testWindow;
    SetView(nullptr);
    PostQuitMessage(0);
    RunMessageLoop();  // takes the quit the closed window posted
  }
  HWND Item(int id) { return GetDlgItem(win, id); }
  std::vector<std::string> List() { return GetListItems(win, IDC_LIST); }
  std::string Text(int id) {
    char buf[4096];
    GetDlgItemText(win, id, buf, sizeof buf);
    return buf;
  }
  RECT Rect(int id) {
    RECT r{};
    GetWindowRect(Item(id), &r);
    return r;
  }
  std::string Msg(int i) {
    return Message("<u" + std::to_string(i) + "@x.test>",
                   {"From: user" + std::to_string(i) + "@x.test", "Subject: message " + std::to_string(i)},
                   {"body of " + std::to_string(i), "second line of " + std::to_string(i)});
  }
};

TEST_F(ReaderWindowTest, ControlsFollowTheWindowAndKeepTheirLeastSize) {
  Open();
  for (int id : {IDC_LIST, IDC_READ, IDC_ANSWER, IDC_FORWARD, IDC_DELETE, IDC_HOLD, IDC_CHECK, IDC_SEND,
                 IDC_OPTIONS, IDC_ABOUT, IDC_EXIT, IDC_COPY, IDC_VIEW, IDC_STATUS})
    EXPECT_NE(Item(id), 0) << id;
  EXPECT_EQ(GetFocus(), Item(IDC_LIST));
  // 100 by 23 cells of client area (an 80x24 terminal's height): the
  // list keeps its 40 units.
  MoveWindow(win, 0, 0, 100, 24);
  EXPECT_EQ(Rect(IDC_LIST).right - Rect(IDC_LIST).left, 100);  // W - 4 units, to the cell they reach into
  EXPECT_EQ(Rect(IDC_LIST).bottom - Rect(IDC_LIST).top, 5);
  EXPECT_EQ(Rect(IDC_VIEW).top, 7);
  // 100 by 40 cells: 400 by 320 dialog units; the list takes a third.
  MoveWindow(win, 0, 0, 100, 41);
  EXPECT_EQ(Rect(IDC_LIST).bottom - Rect(IDC_LIST).top, 13);
  EXPECT_EQ(Rect(IDC_READ).top, Rect(IDC_LIST).bottom + 1);  // the buttons move down with it
  EXPECT_EQ(Rect(IDC_VIEW).top, 7 + 8);
  EXPECT_EQ(Rect(IDC_VIEW).bottom, (320 - 14 + 4) / 8);  // to H - 14
  EXPECT_EQ(Rect(IDC_COPY).left, (400 - 22) / 4);
  const RECT read = Rect(IDC_READ);
  // Smaller than the least size: laid out as at 296 by 149 units.
  MoveWindow(win, 0, 0, 40, 10);
  EXPECT_EQ(Rect(IDC_COPY).left, (296 - 22) / 4);
  EXPECT_EQ(Rect(IDC_VIEW).bottom, (149 - 14 + 4) / 8);
  EXPECT_EQ(Rect(IDC_READ).left, read.left);  // the buttons keep their places
}

TEST_F(ReaderWindowTest, TheListIsInNumberOrderAndEnterReadsAtTheEndOfTheHeader) {
  std::string box;
  for (int i = 1; i <= 3; ++i) box += Msg(i);
  WriteFile(env.mailbox(), box);
  Open();
  ASSERT_EQ(List().size(), 3u);
  EXPECT_EQ(List()[0].substr(0, 4), "001 ");
  EXPECT_EQ(List()[2].substr(0, 4), "003 ");
  EXPECT_EQ(Text(IDC_STATUS).rfind("Read 3 messages from ", 0), 0u) << Text(IDC_STATUS);
  SetFocus(Item(IDC_LIST));
  SendKey(VK_DOWN);
  SendKey(VK_DOWN);
  SendKey(VK_RETURN);
  const std::string shown = Text(IDC_VIEW);
  EXPECT_EQ(shown, Msg(2));
  EXPECT_EQ(GetFocus(), Item(IDC_VIEW));
  // The caret and the first line shown are the header's closing empty line.
  const std::size_t caret = (std::size_t)SendMessage(Item(IDC_VIEW), EM_GETSEL, 0, 0);
  EXPECT_EQ(shown.substr(caret, 4), "\r\nbo");
  EXPECT_EQ(Text(IDC_STATUS).rfind("Number: 2 ", 0), 0u) << Text(IDC_STATUS);
}

TEST_F(ReaderWindowTest, EachButtonHasItsLetterOnTheListAndTheViewTakesNoText) {
  EXPECT_EQ(ButtonForKey('r'), (unsigned)IDC_READ);
  EXPECT_EQ(ButtonForKey('X'), (unsigned)IDC_EXIT);
  EXPECT_EQ(ButtonForKey('p'), (unsigned)IDC_COPY);
  EXPECT_EQ(ButtonForKey('z'), 0u);
  std::string box;
  for (int i = 1; i <= 3; ++i) box += Msg(i);
  WriteFile(env.mailbox(), box);
  Open();
  SetFocus(Item(IDC_LIST));
  SendKey(VK_DOWN);
  SendChars("d");  // Delete: the line is marked, the next one is selected
  ASSERT_EQ(List().size(), 3u);
  EXPECT_EQ(List()[0].substr(0, 6), "001 D ");
  EXPECT_EQ(MsgIndex[0].nFlag, MSG_DELETED);
  SendChars("r");
  EXPECT_EQ(Text(IDC_VIEW), Msg(2));
  SendChars("d");  // the focus is in the view now: it shows, it does not edit
  EXPECT_EQ(Text(IDC_VIEW), Msg(2));
  EXPECT_EQ(MsgIndex[1].nFlag, MSG_KEPT);
  SetFocus(Item(IDC_LIST));
  SendKey(VK_UP);
  SendChars("u");  // the mark taken back
  EXPECT_EQ(MsgIndex[0].nFlag, MSG_KEPT);
  EXPECT_EQ(List()[0].substr(0, 6), "001 N ");
}

TEST_F(ReaderWindowTest, HeadlessExitPurgesTheMarkedMessagesWithoutAsking) {
  WriteFile(env.mailbox(), Msg(1) + Msg(2) + Msg(3));
  Open();
  SetFocus(Item(IDC_LIST));
  SendKey(VK_DOWN);
  SendKey(VK_DOWN);
  SendChars("d");
  SendMessage(win, WM_COMMAND, IDC_EXIT, 0);
  DispatchPendingEvents();
  EXPECT_FALSE(IsWindow(win));
  EXPECT_EQ(ReadFile(env.mailbox()), Msg(1) + Msg(3));
}

TEST(ListHeight, FollowsLISTROWSAndTheTerminalsHeight) {
  struct Case {
    int setting, height, units;
  } cases[] = {
      {-1, 184, 40},                   // unset, an 80x24 terminal: as ever
      {-1, 352, 112},                  // unset, 140x45: a third, in whole rows
      {0, 352, 40},                    // 0: the old layout on any terminal
      {3, 184, 24},                    // rows of its own
      {10, 352, 80},  {30, 352, 112},  // at most a third
      {30, 184, 56},                   // a third of 80x24: 7 rows
  };
  for (const Case& c : cases)
    EXPECT_EQ(ListUnits(c.setting, c.height), c.units) << c.setting << " " << c.height;
}

TEST_F(ReaderWindowTest, WhileBusyOnlyExitWorks) {
  WriteFile(env.mailbox(), Msg(1) + Msg(2));
  Open();
  SetFocus(Item(IDC_LIST));
  SendKey(VK_DOWN);
  RaiseBusy();
  EXPECT_STREQ(GetWindowStatusText(win), "busy: only Exit works");
  SendMessage(win, WM_COMMAND, IDC_DELETE, 0);
  SendMessage(win, WM_COMMAND, IDC_READ, 0);
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(Text(IDC_VIEW), "");
  LowerBusy();
  EXPECT_STRNE(GetWindowStatusText(win), "busy: only Exit works");
  RaiseBusy();
  SendMessage(win, WM_COMMAND, IDC_EXIT, 0);
  LowerBusy();
  DispatchPendingEvents();  // the close Exit posted
  EXPECT_FALSE(IsWindow(win));
}

TEST_F(ReaderWindowTest, CopyPutsTheSelectionOnTheClipboardAndCollapsesIt) {
  WriteFile(env.mailbox(), Msg(1));
  Open();
  SetFocus(Item(IDC_LIST));
  SendKey(VK_DOWN);
  SendKey(VK_RETURN);
  SendKey(VK_DOWN);  // the first body line
  SendKey(VK_DOWN, true);
  SendKey(VK_RIGHT, true);
  SetClipboardText("");
  SetFocus(Item(IDC_LIST));
  SendMessage(win, WM_COMMAND, IDC_COPY, 0);
  EXPECT_EQ(GetClipboardText(), "body of 1\ns");
  EXPECT_EQ(GetFocus(), Item(IDC_VIEW));
  std::size_t from = 0, to = 0;
  SendMessage(Item(IDC_VIEW), EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
  EXPECT_EQ(from, to);
  EXPECT_EQ(Text(IDC_VIEW).substr(to, 5), "econd");
}

TEST_F(ReaderWindowTest, TheDebugWindowShowsTheLogAndSendsSingleCommands) {
  Open(true);
  ASSERT_NE(hWndDebug, 0);
  EXPECT_TRUE(IsIconic(hWndDebug));
  EXPECT_STREQ(GetWindowTitle(hWndDebug), "Debug Window");
  env.ClearLog();
  ASSERT_TRUE(ChooseMenuItem(hWndDebug, "&Cmds", "STAT"));
  DispatchPendingEvents();
  EXPECT_TRUE(env.Logged("[I]>STAT"));
  EXPECT_TRUE(env.Logged("[E] Not connected!"));
  env.ClearLog();
  ASSERT_TRUE(ChooseMenuItem(hWndDebug, "&Cmds", "QUIT"));
  DispatchPendingEvents();
  EXPECT_TRUE(env.log.empty());
  // Closed, the log goes on and the status line still shows its lines.
  SendMessage(hWndDebug, WM_CLOSE, 0, 0);
  EXPECT_EQ(hWndDebug, 0);
  DoWindowPrintf(hWndMain, "a line after the debug window");
  EXPECT_EQ(Text(IDC_STATUS), "a line after the debug window");
}

TEST_F(ReaderWindowTest, WithoutDebugThereIsNoDebugWindow) {
  Open(false);
  EXPECT_EQ(hWndDebug, 0);
}

}  // namespace

namespace {

TEST(Viewer, NotepadStandsForThePagerWhenItIsOneProgramElseLess) {
  struct Case {
    const char* setting;
    const char* pager;
    const char* program;
  } cases[] = {
      {"NOTEPAD", nullptr, "less"},
      {"notepad", "more", "more"},
      {"NOTEPAD", "less -R", "less"},
      {"NOTEPAD", "", "less"},
      {"/usr/bin/view", "more", "/usr/bin/view"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ViewerProgram(c.setting, c.pager), c.program)
        << c.setting << " / " << (c.pager ? c.pager : "-");
}

}  // namespace
