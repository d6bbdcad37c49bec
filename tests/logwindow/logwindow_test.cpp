// The log window store, its copy rule to the system log, printf lines and
// the scroll table.
#include "logwindow/logwindow.h"

#include <clocale>
#include <string>

#include "common/startup.h"
#include "tests/common/suite_fixture.h"

namespace {

// Checks the log window's line store, the lines copied from it to the system log, and the scroll
// position. Text enters through DoAddWindowLine, or through DoWindowPrintf, which formats it
// first. NewLog returns what the log file gained since its previous call, so tests call it once
// and drop the result to skip older lines. Line count, rows and position sit in the global
// wininfo.
class LogWindowTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    ASSERT_EQ(InitializeMail(0, "OXR"), 1);
    log_ = root() + "/drive_c/MAIL/SPOOL/SYSLOG";
  }
  // What the system log got since the test started.
  std::string NewLog() {
    const std::string all = ReadFile(log_);
    // The minimum keeps substr from throwing when the file is shorter than before: with 40 bytes
    // seen and 10 left, the result is empty.
    const std::string fresh = all.substr(std::min(all.size(), seen_));
    seen_ = all.size();
    return fresh;
  }
  std::string log_;
  std::size_t seen_ = 0;
};

TEST_F(LogWindowTest, StoreKeepsTheLastNinetyLines) {
  for (int i = 1; i <= 91; ++i) DoWindowPrintf(0, "line %d", i);
  const auto lines = StoredLines();
  ASSERT_EQ(lines.size(), 90u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 91");
  DoAddWindowLine(0, "");
  DoAddWindowLine(0, nullptr);
  EXPECT_EQ(StoredLines().back(), "line 91") << "empty text is not stored";

  ReleaseWindowMem();
  EXPECT_EQ(wininfo.nMemPtr, 0);
  DoAddWindowLine(0, "after release");
  EXPECT_EQ(StoredLines(), std::vector<std::string>{"after release"});
}

TEST_F(LogWindowTest, CopyRuleOfEachProgram) {
  const char* const lines[] = {"Logon joe", "[I] ParseMailbox a b", "[E] lock failed x=1 y=2", "[5]> 250 Ok",
                               "[x] failed on RETR 2"};
  const struct {
    LogCopyRule rule;
    std::string copied;  // the lines that reach the system log, by index
  } cases[] = {
      {LogCopyRule::Every, "01234"},  {LogCopyRule::NotBracketOrError, "02"},
      {LogCopyRule::NotBracket, "0"}, {LogCopyRule::Errors, "24"},
      {LogCopyRule::None, ""},
  };
  const std::string tag = "OXR-1 (" + std::to_string(getpid()) + ") ";
  NewLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copied);
    SetLogCopyRule(c.rule);
    std::string expected;
    for (char i : c.copied) expected += tag + lines[i - '0'] + "\r\n";
    for (const char* l : lines) DoAddWindowLine(0, l);
    EXPECT_EQ(NewLog(), expected);
  }
}

TEST_F(LogWindowTest, ControlCharactersReachTheSystemLogAsEscapes) {
  SetLogCopyRule(LogCopyRule::Every);
  NewLog();
  // ESC, CR and DEL become visible text, so a logged name can't break the line or drive a
  // terminal. Only the closing CR LF is real.
  DoAddWindowLine(0, "No mailbox for \x1b[31mjoe\r\x7f");
  const std::string tag = "OXR-1 (" + std::to_string(getpid()) + ") ";
  EXPECT_EQ(NewLog(), tag + "No mailbox for \\x1b[31mjoe\\x0d\\x7f\r\n");
}

TEST_F(LogWindowTest, PrintfLinesAreCutAt255) {
  const std::string longText(300, 'y');
  DoWindowPrintf(0, "%s", longText.c_str());
  ASSERT_EQ(StoredLines().size(), 1u);
  EXPECT_EQ(StoredLines()[0], longText.substr(0, 255));
  DoAddWindowLine(0, longText.c_str());
  EXPECT_EQ(StoredLines()[1], longText) << "added lines themselves have no limit";
}

TEST_F(LogWindowTest, FailingFormatAddsNothing) {
  // Pins the locale, since one with UTF-8 could represent the character and the format would
  // succeed.
  std::setlocale(LC_ALL, "C");
  NewLog();
  DoWindowPrintf(0, "%ls", L"\u263a");  // not representable: the format fails
  EXPECT_TRUE(StoredLines().empty());
  EXPECT_EQ(NewLog(), "");
}

TEST_F(LogWindowTest, ScrollTable) {
  const struct {
    short lines, vpos;
    int code, pos;
    short expected;
  } cases[] = {
      {20, 0, SB_LINEUP, 0, 0},
      {20, 3, SB_LINEUP, 0, 2},
      {20, 3, SB_LINEDOWN, 0, 4},
      {20, 19, SB_LINEDOWN, 0, 19},
      {20, 10, SB_PAGEUP, 0, 0},
      {20, 15, SB_PAGEUP, 0, 5},
      {5, 0, SB_PAGEDOWN, 0, 5},
      {20, 5, SB_PAGEDOWN, 0, 15},
      {20, 10, SB_PAGEDOWN, 0, 20},
      {20, 0, SB_THUMBPOSITION, 7, 7},
      {20, 0, SB_THUMBPOSITION, 25, 20},
      {20, 3, SB_THUMBPOSITION, -1, 20},
      {20, 3, 99, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " from " << c.vpos << " of " << c.lines);
    ReleaseWindowMem();
    for (int i = 0; i < c.lines; ++i) DoAddWindowLine(0, "x");
    // Set last, so that neither the release nor the added lines can alter the starting position.
    wininfo.nVpos = c.vpos;
    EXPECT_EQ(HandleScroll(0, c.code, c.pos), 0);
    EXPECT_EQ(wininfo.nVpos, c.expected);
  }
}

// A log window as the programs have it: scroll requests to HandleScroll,
// paint requests to DoWindowPaint.
LRESULT LogProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_VSCROLL) return HandleScroll(hWnd, (int)wParam, LOWORD((std::uintptr_t)lParam));
  if (msg == WM_PAINT) {
    DoWindowPaint(hWnd);
    return 0;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

TEST_F(LogWindowTest, ViewFollowsTheNewestLine) {
  const HWND hWnd = CreateWindowModel("log", "log", LogProc);
  SetLogClientRows(5);
  DoWindowPaint(hWnd);
  EXPECT_EQ(wininfo.nScreenRows, 5);
  for (int i = 1; i <= 8; ++i) {
    DoWindowPrintf(hWnd, "line %d", i);
    // Adding a line only requests the scroll; the view moves once the pending message reaches
    // LogProc.
    DispatchPendingEvents();
  }
  // Eight lines less five rows gives position 3.
  EXPECT_EQ(wininfo.nVpos, 3) << "lines 4 to 8 are in view";

  HandleScroll(hWnd, SB_THUMBPOSITION, 0);
  DoAddWindowLine(hWnd, "");  // not stored, but the view still follows
  DispatchPendingEvents();
  EXPECT_EQ(wininfo.nMemPtr, 8);
  // Following moves one line per added line, from 0 to 1, and doesn't jump to the end at 3.
  EXPECT_EQ(wininfo.nVpos, 1);

  SetLogClientRows(20);  // enlarged, and repainted: every line fits
  DoWindowPaint(hWnd);
  HandleScroll(hWnd, SB_THUMBPOSITION, 0);
  DoAddWindowLine(hWnd, "line 9");
  DispatchPendingEvents();
  EXPECT_EQ(wininfo.nScreenRows, 20);
  // Nine lines fit into 20 rows, so there is nothing to scroll.
  EXPECT_EQ(wininfo.nVpos, 0);
  SetLogClientRows(0);
  DestroyWindow(hWnd);
}

// Lives outside the test because the hook lambda captures nothing.
std::vector<std::string> hooked;
TEST_F(LogWindowTest, LineHookSeesStoredLines) {
  SetLogLineHook([](HWND, const char* text) { hooked.push_back(text); });
  DoAddWindowLine(0, "one");
  DoAddWindowLine(0, "");
  DoWindowPrintf(0, "%s", "two");
  SetLogLineHook(nullptr);
  DoAddWindowLine(0, "three");
  EXPECT_EQ(hooked, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
