// Windows made of controls, driven by keys as the terminal drives them:
// menus, the multi-line edit, text limits, dialog keys and Tab order, the
// drop-down list, geometry in dialog units and cells, the window picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/winapi.h"

namespace {

std::vector<std::string> events;  // "cmd id:code", "size w h", "key ...", "char c"

LRESULT Recorder(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COMMAND)
    events.push_back("cmd " + std::to_string(LOWORD(wParam)) + ":" + std::to_string(HIWORD(wParam)));
  if (msg == WM_SIZE)
    events.push_back("size " + std::to_string(LOWORD(lParam)) + " " + std::to_string(HIWORD(lParam)));
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

WindowProc controlProc = nullptr;
LRESULT KeySpy(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_KEYDOWN) events.push_back("down " + std::to_string(wParam));
  if (msg == WM_CHAR) events.push_back("char " + std::to_string(wParam));
  if (msg == WM_KEYUP) events.push_back("up " + std::to_string(wParam));
  return CallWindowProc(controlProc, hWnd, msg, wParam, lParam);
}

std::string TextOf(HWND h) {
  char buf[512];
  GetWindowText(h, buf, sizeof buf);
  return buf;
}

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHeadless(true);
    events.clear();
    win = CreateWindowModel("TEST", "Window", Recorder);
  }
  void TearDown() override { DestroyWindow(win); }
  HWND Add(int id, ControlKind kind, const char* text, int x, int y, int cx, int cy, int limit = 0,
           bool lower = false) {
    ControlTemplate t{id, kind, text, x, y, cx, cy, false, lower, limit};
    return CreateChildControl(win, t);
  }
  HWND win = 0;
};

TEST_F(ControlsTest, MenuRowsAcceleratorsAndChoosing) {
  const MenuItem menu[] = {
      {"&File", "&Options...", 10}, {"&File", nullptr, 0}, {"&File", "E&xit", 11}, {nullptr, "&About", 12}};
  SetMenu(win, menu, 4);
  ASSERT_EQ(GetMenuItems(win).size(), 4u);
  EXPECT_EQ(MenuAccelerator("E&xit"), 'x');
  EXPECT_EQ(MenuAccelerator("&Options..."), 'o');
  EXPECT_EQ(MenuAccelerator("Process &All"), 'a');
  EXPECT_EQ(MenuAccelerator("None"), 0);
  EXPECT_TRUE(ChooseMenuItem(win, "&File", "E&xit"));
  EXPECT_TRUE(ChooseMenuItem(win, nullptr, "&About"));
  EXPECT_FALSE(ChooseMenuItem(win, "&File", "&About"));  // a bar item is not in a pull-down
  EXPECT_FALSE(ChooseMenuItem(win, nullptr, nullptr));   // separators are not chosen
  DispatchPendingEvents();
  EXPECT_EQ(events, (std::vector<std::string>{"cmd 11:0", "cmd 12:0"}));
  EXPECT_TRUE(GetMenuItems(0).empty());
}

TEST_F(ControlsTest, MultiLineEditMakesLinesAndMovesByThem) {
  const HWND body = Add(6, ControlKind::MultiEdit, "", 2, 49, 255, 93);
  SetFocus(body);
  SendChars("Hello\rsecond line\nx");
  EXPECT_EQ(TextOf(body), "Hello\r\nsecond line\r\nx");
  EXPECT_EQ(SendMessage(body, EM_GETLINECOUNT, 0, 0), 3);
  // Up twice from column 1 of the last line: column 1 of the first line.
  SendKey(VK_UP);
  SendKey(VK_UP);
  SendChars("_");
  EXPECT_EQ(TextOf(body), "H_ello\r\nsecond line\r\nx");
  // Backspace at the start of a line takes the whole CR LF.
  SendKey(VK_DOWN);
  SendKey(VK_HOME);
  SendKey(VK_BACK);
  EXPECT_EQ(TextOf(body), "H_ellosecond line\r\nx");
  // Delete at the end of a line joins the next one.
  SendKey(VK_END);
  SendKey(VK_DELETE);
  EXPECT_EQ(TextOf(body), "H_ellosecond linex");
  // Every change was told to the window.
  EXPECT_EQ(events.back(), "cmd 6:768");
}

TEST_F(ControlsTest, LimitsCountCharactersAndLowerCaseApplies) {
  const HWND tz = Add(1, ControlKind::Edit, "", 0, 0, 40, 12, 3);
  const HWND pw = Add(2, ControlKind::Password, "", 0, 16, 40, 12, 0, true);
  SetFocus(tz);
  SendChars("\xc3\xa9t\xc3\xa9s");  // four characters, six bytes
  EXPECT_EQ(TextOf(tz), "\xc3\xa9t\xc3\xa9");
  SendKey(VK_LEFT);
  SendKey(VK_BACK);  // takes the whole two-byte character before the caret
  EXPECT_EQ(TextOf(tz), "\xc3\xa9\xc3\xa9");
  SetFocus(pw);
  SendChars("SeCret");
  EXPECT_EQ(TextOf(pw), "secret");
  // Control characters typed are not taken into the text.
  SendChars("\x1b[2J\x07");
  EXPECT_EQ(TextOf(pw), "secret[2j");
}

TEST_F(ControlsTest, DialogKeysTabEnterAndEscape) {
  const HWND a = Add(100, ControlKind::Edit, "", 0, 0, 40, 12);
  Add(-1, ControlKind::Label, "label", 0, 14, 40, 8);
  const HWND b = Add(101, ControlKind::ComboBox, "", 0, 24, 40, 50);
  Add(IDOK, ControlKind::DefButton, "OK", 0, 80, 40, 14);
  const HWND cancel = Add(IDCANCEL, ControlKind::Button, "Cancel", 50, 80, 40, 14);
  SetDialogKeys(win, true);
  SetFocus(a);
  SendKey(VK_TAB);
  EXPECT_EQ(GetFocus(), b);  // labels are passed over
  SendKey(VK_TAB, true);
  EXPECT_EQ(GetFocus(), a);
  SendKey(VK_TAB, true);  // wraps round to the last
  EXPECT_EQ(GetFocus(), cancel);
  SendKey(VK_TAB);
  EXPECT_EQ(GetFocus(), a);
  events.clear();
  SendKey(VK_RETURN);  // the default button, from a text field
  SendKey(VK_ESCAPE);
  SetFocus(cancel);
  SendKey(VK_RETURN);  // a focused button takes Enter itself
  SendKey(VK_SPACE);
  EXPECT_EQ(events, (std::vector<std::string>{"cmd 1:0", "cmd 2:0", "cmd 100:512", "cmd 2:0", "cmd 2:0"}));
}

TEST_F(ControlsTest, WithoutDialogKeysTheControlGetsTabAsKeyAndCharacter) {
  const HWND a = Add(100, ControlKind::Edit, "", 0, 0, 40, 12);
  Add(101, ControlKind::Edit, "", 0, 16, 40, 12);
  controlProc = SetWindowProc(a, KeySpy);
  SetFocus(a);
  SendKey(VK_TAB, true);
  EXPECT_EQ(GetFocus(), a);
  EXPECT_EQ(events, (std::vector<std::string>{"down 9", "char 9", "up 9"}));
  EXPECT_EQ(GetKeyState(VK_SHIFT), 0);  // held only while the key is delivered
  EXPECT_EQ(TextOf(a), "");             // a Tab character is not typed
}

TEST_F(ControlsTest, ComboAndListBoxKeys) {
  const HWND combo = Add(5, ControlKind::ComboBox, "", 0, 0, 80, 60);
  const HWND list = Add(6, ControlKind::ListBox, "", 0, 20, 80, 40);
  for (const char* s : {"ann", "bob", "joe"}) {
    SendMessage(combo, CB_ADDSTRING, 0, (LPARAM)s);
    SendMessage(list, CB_ADDSTRING, 0, (LPARAM)s);
  }
  SetFocus(combo);
  SendKey(VK_DOWN);
  SendKey(VK_DOWN);
  EXPECT_EQ(TextOf(combo), "bob");
  SendChars("x");  // typing leaves the list's choice
  EXPECT_EQ(TextOf(combo), "bobx");
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  SendKey(VK_F4);
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), 1);
  SendKey(VK_ESCAPE);
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), 0);
  SetFocus(list);
  events.clear();
  SendKey(VK_END);
  SendKey(VK_UP);
  SendKey(VK_RETURN);
  EXPECT_EQ(SendMessage(list, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"cmd 6:1", "cmd 6:1", "cmd 6:2"}));
}

TEST_F(ControlsTest, DialogUnitsBecomeCellsAndSizesReachTheWindow) {
  struct Row {
    RECT du, cells;
  };
  const Row rows[] = {
      {{3, 5, 48, 13}, {0, 1, 12, 2}},      // a label: the row its middle falls in
      {{53, 3, 256, 15}, {13, 1, 64, 2}},   // an edit field 12 units high
      {{67, 23, 184, 35}, {16, 3, 46, 4}},  // beside the label at 25
      {{23, 25, 65, 33}, {5, 3, 17, 4}},    //
      {{2, 49, 257, 142}, {0, 6, 65, 18}},  // a tall control: the rows it covers
      {{227, 145, 257, 155}, {56, 18, 65, 19}},
  };
  for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    RECT r = rows[i].du;
    MapDialogRect(&r);
    EXPECT_EQ(r.left, rows[i].cells.left) << i;
    EXPECT_EQ(r.top, rows[i].cells.top) << i;
    EXPECT_EQ(r.right, rows[i].cells.right) << i;
    EXPECT_EQ(r.bottom, rows[i].cells.bottom) << i;
  }
  // The caption row is not client area; an unchanged size sends nothing.
  MoveWindow(win, 2, 1, 65, 21);
  MoveWindow(win, 3, 1, 65, 21);
  RECT client{};
  GetClientRect(win, &client);
  EXPECT_EQ(client.right, 65);
  EXPECT_EQ(client.bottom, 20);
  EXPECT_EQ(events, (std::vector<std::string>{"size 65 20"}));
  // A combo box is one row; the rest of its height is its list.
  const HWND combo = Add(5, ControlKind::ComboBox, "", 53, 3, 203, 100);
  RECT rc{};
  GetWindowRect(combo, &rc);
  EXPECT_EQ(rc.bottom - rc.top, 1);
  EXPECT_EQ(GetTopLevelWindow(combo), win);
  EXPECT_EQ(GetParent(combo), win);
}

TEST_F(ControlsTest, PictureHoldsWhatThePaintDrew) {
  BeginPaint(win);
  TextOut(win, 1, 0, "first");
  TextOut(win, 1, 1, "\x1b[31mred");
  EndPaint(win);
  ASSERT_EQ(GetPaintedText(win).size(), 2u);
  EXPECT_EQ(GetPaintedText(win)[1].text, "\x1b[31mred");  // stored as given; the front end shows it safely
  BeginPaint(win);
  EndPaint(win);
  EXPECT_TRUE(GetPaintedText(win).empty());
}

}  // namespace
