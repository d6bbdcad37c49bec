// The compose window: ten controls made from a table, a key handler in
// front of each (Tab order, Enter moves on before the body), the address
// lists filled from the user file, the alias file and the address history,
// the body loaded from a file, and Send through the composer.
#include "agent/compose_window.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "agent/agent_state.h"
#include "agent/compose.h"
#include "common/logon_dialog.h"
#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace agent {

// Runs the window in which a message is typed and hands it to the composer. OpenComposeWindow has
// CreateChildWindows build the window and put TABPROC in front of each control, and a posted
// CMD_FILL_COMPOSE then makes UIPROC fill the fields from the agent's shared strings. Send copies
// the fields back into those strings and queues the message, and its result travels as the wParam
// of WM_CLOSE to Close, which clears the shared handles and the body buffer. Nothing opens here
// until RegisterComposeWindow has set the composer's hook.
HWND hWndUI = 0;

namespace {

// A control's row in WinInfo is also its index in hWindows and oldProcs and its offset from
// kFirstId. The code uses bare row numbers (3 To, 4 CC, 5 Subject, 6 body), so reordering the
// table means changing them all.
constexpr int kControls = 10;
constexpr int kFirstId = 9000;
constexpr int kToMax = 499;
constexpr int kSubjectMax = 79;

struct sWinInfo {
  const char* wtype;
  ControlKind kind;  // the class and style as a control of this platform
  const char* wtitle;
  int wleft, wtop, wwidth, wheight;
};

const sWinInfo WinInfo[kControls] = {
    {"STATIC", ControlKind::Label, "TO:", 3, 5, 45, 8},
    {"STATIC", ControlKind::Label, "CC:", 3, 21, 45, 8},
    {"STATIC", ControlKind::Label, "Subject:", 3, 34, 45, 8},
    {"COMBOBOX", ControlKind::ComboBox, "", 53, 3, 203, 100},
    {"COMBOBOX", ControlKind::ComboBox, "", 53, 18, 203, 100},
    {"EDIT", ControlKind::Edit, "", 53, 33, 203, 12},
    {"EDIT", ControlKind::MultiEdit, "", 2, 49, 255, 93},
    {"BUTTON", ControlKind::Check, "Registered", 6, 145, 53, 10},
    {"BUTTON", ControlKind::Button, "Send", 227, 145, 30, 10},
    {"BUTTON", ControlKind::Button, "Cancel", 190, 145, 30, 10},
};

HWND hWindows[kControls];
WindowProc oldProcs[kControls];
// Owned here: allocated with calloc, released by SetNewBuffer when replaced and by Close.
char* hEditBuffer = nullptr;  // the buffer last handed to the body field

int RowOf(HWND hCtl) {
  for (int i = 0; i < kControls; ++i)
    if (hWindows[i] == hCtl) return i;
  return -1;
}

// Places a control at dialog units of the compose window's client area.
void Place(int row, int x, int y, int cx, int cy) {
  // A combo box is 12 units high when closed; the rest of cy becomes list rows at 8 units each, so
  // cy 100 adds (100 - 12) / 8 = 11 rows after the mapping.
  RECT r{x, y, x + cx, y + (WinInfo[row].kind == ControlKind::ComboBox ? 12 : cy)};
  MapDialogRect(&r);
  int rows = r.bottom - r.top;
  if (WinInfo[row].kind == ControlKind::ComboBox) rows += std::max(0, (cy - 12) / 8);  // its list
  MoveWindow(hWindows[row], r.left, r.top, r.right - r.left, rows);
}

// Adds each line of `path`, cut at its line end (and at its first blank
// when `firstWord`), to both address lists.
void AddLines(const char* path, int maxChars, bool firstWord) {
  DFILE* f = dfopen(path, "r");
  if (!f) return;
  std::string buf((std::size_t)maxChars + 2, '\0');
  while (dfgets(buf.data(), maxChars + 1, f)) {
    std::string line(buf.c_str());
    line = line.substr(0, line.find_first_of("\r\n"));
    // A line that starts with a blank becomes empty here and is skipped below.
    if (firstWord) line = line.substr(0, line.find(' '));
    if (line.empty()) continue;
    SendMessage(hWindows[3], CB_ADDSTRING, 0, (LPARAM)line.c_str());
    SendMessage(hWindows[4], CB_ADDSTRING, 0, (LPARAM)line.c_str());
  }
  dfclose(f);
}

void FillLists() {
  AddLines(szSysUserFile, 119, false);
  AddLines(szSysAliasFile, 169, true);
  AddLines("aliases.txt", 169, true);
}

void MoveFocus(int row, bool back) {
  // Rows 3 to 9 in order, round at both ends.
  int next = back ? row - 1 : row + 1;
  if (next > 9) next = 3;
  if (next < 3) next = 9;
  SetFocus(hWindows[next]);
}

std::string FieldText(int row, int maxChars) {
  std::string buf((std::size_t)maxChars + 1, '\0');
  GetWindowText(hWindows[row], buf.data(), maxChars + 1);
  return buf.c_str();
}

// The fields as they were filled in, to tell whether the user changed
// them before Esc throws them away.
std::string filledFields;

std::string AllFields() {
  std::string all;
  // The zero byte after each field keeps text that moved between fields from comparing equal: "ab"
  // and "" differs from "a" and "b".
  for (int row : {3, 4, 5, 6}) {
    const int length = GetWindowTextLength(hWindows[row]);
    all += FieldText(row, std::max(length, 0));
    all += '\0';
  }
  all += bRegist ? '1' : '0';
  return all;
}

// An empty shared string leaves its field alone, so reopening a window does not blank what it
// holds. The snapshot comes last, so that loaded text does not count as the user's change.
void FillFields(HWND hWnd) {
  if (!szRecipients.empty()) SetWindowText(hWindows[3], szRecipients);
  if (!szCC.empty()) SetWindowText(hWindows[4], szCC);
  if (!szSubject.empty()) SetWindowText(hWindows[5], szSubject);
  if (!szBdyName.empty()) SetBody(hWnd, szBdyName.data());
  filledFields = AllFields();
}

// Esc cancels the window as Cancel does; when the fields were changed, it
// asks first.
void EscapeCancel(HWND hWnd) {
  if (AllFields() != filledFields &&
      MessageBox(hWnd, "Throw away this message?", "Create Message", MB_YESNO | MB_DEFBUTTON2) != IDYES)
    return;
  PostMessage(hWnd, WM_CLOSE, 0, 0);
}

// Returns 1 when the message is queued and 0 otherwise; the caller closes the window in both
// cases.
int Send(HWND hWnd) {
  szRecipients = FieldText(3, kToMax).c_str();
  szSubject = FieldText(5, kSubjectMax).c_str();
  szCC = FieldText(4, kToMax).c_str();
  const unsigned long length = (unsigned long)GetWindowTextLength(hWindows[6]);
  std::unique_ptr<char[]> text(new (std::nothrow) char[length + 1]);
  unsigned long available = text ? length + 1 : 0;
  if (!text) {
    // Less than the whole body can be had: what fits goes out.
    for (unsigned long want = length / 2; want > 0 && !text; want /= 2) {
      text.reset(new (std::nothrow) char[want]);
      if (text) available = want;
    }
    DoWindowPrintf(hWndMain, "OXD-E memory failure %lu-%lu", length, available);
    MessageBox(hWnd, "Not enough mem avail, body truncated", "WS_ORVEX UI Error", MB_OK | MB_ICONEXCLAMATION);
    if (!text) return 0;
  }
  GetWindowText(hWindows[6], text.get(), (int)available);
  return SendMailMessage(szMailAddress, szRecipients, szCC, szSubject, bRegist, text.get());
}

void Close(HWND hWnd, int result) {
  DestroyWindow(hWnd);
  hWndUI = 0;
  std::free(hEditBuffer);
  hEditBuffer = nullptr;
  for (HWND& h : hWindows) h = 0;
  // After a successful send the main window must stay, because the composer has posted it the
  // command to process the new entry. Any other result ends an auto-started job.
  if (bAutoStart && result != 1) PostMessage(hWndMain, WM_CLOSE, 0, 0);
}

// The fields follow the client area; a window smaller than the least size
// is made that size first.
void Resize(HWND hWnd, int clientCells, int clientRows) {
  const long base = GetDialogBaseUnits();
  const int bx = (int)LOWORD((unsigned long)base), by = (int)HIWORD((unsigned long)base);
  // A dialog unit is a quarter of the base width and an eighth of the base height: with bx 8, a
  // client width of 404 gives R = 202, just enough.
  const int R = clientCells * 4 / bx, B = clientRows * 8 / by;
  if (R < 202 || B < 155) {
    RECT w{};
    GetWindowRect(hWnd, &w);
    const int cx = R < 202 ? 206 * bx / 4 : w.right - w.left;
    const int cy = B < 155 ? 164 * by / 8 : w.bottom - w.top;
    // The move brings another WM_SIZE, which does the layout. If the window already has the target
    // size, it is laid out as it is instead of being moved again and again.
    if (cx != w.right - w.left || cy != w.bottom - w.top) {
      MoveWindow(hWnd, w.left, w.top, cx, cy);
      return;
    }
  }
  Place(3, 53, 3, R - 59, 100);
  Place(4, 53, 18, R - 59, 100);
  Place(5, 53, 33, R - 59, 12);
  // The body ends at 49 + B - 68 = B - 19, five units above the button row at B - 14.
  Place(6, 2, 49, R - 4, B - 68);
  Place(7, 6, B - 14, 53, 10);
  Place(8, R - 36, B - 14, 30, 10);
  Place(9, R - 70, B - 14, 30, 10);
}

bool EndsWithTmp(const char* path) {
  const std::size_t n = std::strlen(path);
  return n >= 4 && strcasecmp(path + n - 4, ".tmp") == 0;
}

ComposeDriver composeDriver = nullptr;

int OpenComposeWindow() {
  CreateChildWindows(hWndMain);
  if (IsHeadless() && hWndUI) {
    // A copy is needed because Close sets hWndUI to 0 if the driver's actions end the window.
    const HWND hWnd = hWndUI;
    if (composeDriver) {
      composeDriver(hWnd);
    } else {
      DoAddWindowLine(hWndMain, "[dialog] Create Message");
    }
    if (IsWindow(hWnd)) PostMessage(hWnd, WM_CLOSE, 0, 0);
  }
  return 1;
}

}  // namespace

LRESULT TABPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const int row = RowOf(hWnd);
  if (row < 0) return DefWindowProc(hWnd, msg, wParam, lParam);
  const WindowProc old = oldProcs[row];
  // Focus moves on WM_CHAR alone; swallowing the key-down and key-up keeps the control from acting
  // on Tab as well.
  if ((msg == WM_KEYDOWN || msg == WM_KEYUP) && wParam == VK_TAB) return 0;
  // Esc closes an open address list first, else cancels the window.
  if (msg == WM_CHAR && wParam == 27 && SendMessage(hWnd, CB_GETDROPPEDSTATE, 0, 0) == 0) {
    EscapeCancel(hWndUI);
    return 0;
  }
  if (msg == WM_CHAR && wParam == '\t') {
    MoveFocus(row, GetKeyState(VK_SHIFT) < 0);
    return 0;
  }
  // Only the rows before the body treat Enter as "next field"; in the body it reaches the old
  // procedure as ordinary input.
  if (row < 6 && (msg == WM_KEYDOWN || msg == WM_KEYUP) && wParam == VK_RETURN) return 0;
  if (row < 6 && msg == WM_CHAR && wParam == '\r') {
    if (row == 3 || row == 4) SendMessage(hWnd, CB_SHOWDROPDOWN, 0, 0);
    MoveFocus(row, false);
    return 0;
  }
  return CallWindowProc(old, hWnd, msg, wParam, lParam);
}

LRESULT UIPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SIZE:
      // A size message can arrive while the window is being created, before there are controls to
      // place.
      if (wParam != SIZE_MINIMIZED && hWindows[0]) Resize(hWnd, (int)LOWORD(lParam), (int)HIWORD(lParam));
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case CMD_FILL_COMPOSE:
          FillFields(hWnd);
          return 0;
        case ID_CM_REGISTERED:
          if (HIWORD(wParam) == BN_CLICKED) bRegist = bRegist ? 0 : 1;
          return 0;
        case ID_CM_SEND:
          if (HIWORD(wParam) == BN_CLICKED) PostMessage(hWnd, WM_CLOSE, (WPARAM)Send(hWnd), 0);
          return 0;
        case ID_CM_CANCEL:
          if (HIWORD(wParam) == BN_CLICKED) PostMessage(hWnd, WM_CLOSE, 0, 0);
          return 0;
        default:
          return 0;
      }
    case WM_CLOSE:
      Close(hWnd, (int)wParam);
      return 0;
    default:
      return DefWindowProc(hWnd, msg, wParam, lParam);
  }
}

int CreateChildWindows(HWND owner) {
  if (!hWndUI || !IsWindow(hWndUI)) {
    hWndUI = CreateWindowModel("CRMSGWND", "Create Message", UIPROC, owner);
    if (!hWndUI) return 1;
    for (int i = 0; i < kControls; ++i) {
      const sWinInfo& c = WinInfo[i];
      ControlTemplate t{kFirstId + i, c.kind,   c.wtitle,  c.wleft,
                        c.wtop,       c.wwidth, c.wheight, c.kind == ControlKind::ComboBox};
      hWindows[i] = CreateChildControl(hWndUI, t);
      // TABPROC passes on what it does not handle through the procedure saved here.
      oldProcs[i] = SetWindowProc(hWindows[i], TABPROC);
    }
    FillLists();
    // UIPROC only toggles this flag on a click, so it must start at 0 to agree with the new,
    // unchecked box.
    bRegist = 0;
    const long base = GetDialogBaseUnits();
    const int bx = (int)LOWORD((unsigned long)base), by = (int)HIWORD((unsigned long)base);
    MoveWindow(hWndUI, 10 * bx / 4, 10 * by / 8, 262 * bx / 4, 175 * by / 8);
    ShowWindow(hWndUI, SW_SHOWNORMAL);
  }
  // Done for an existing window too, so a second call refills it and brings the focus back to To.
  PostMessage(hWndUI, WM_COMMAND, CMD_FILL_COMPOSE, 0);
  SetFocus(hWindows[3]);
  return 1;
}

// Loads the file into the body field; returns 0 and leaves the path alone when it is missing or
// cannot be read into memory.
int SetBody(HWND hWnd, char* path) {
  if (!path || !*path) return 0;
  const long size = FileSize(path);
  DFILE* f = dfopen(path, "rb");
  if (!f || size < 0) {
    if (f) dfclose(f);
    return 0;
  }
  char* buffer = (char*)std::calloc((std::size_t)size + 1, 1);
  if (!buffer) {
    // Gives up the previous body's buffer to make room, then tries once more.
    SetNewBuffer(hWnd, nullptr);
    buffer = (char*)std::calloc((std::size_t)size + 1, 1);
    if (!buffer) {
      dfclose(f);
      MessageBox(hWnd, "Not enough memory.", "WS_ORVEX", MB_OK | MB_ICONSTOP);
      return 0;
    }
  }
  const std::size_t got = dfread(buffer, 1, (std::size_t)size, f);
  // The read may give fewer bytes than the size; the extra byte allocated leaves room for the
  // terminator even after a full read.
  buffer[got] = '\0';
  dfclose(f);
  SetNewBuffer(hWnd, buffer);
  // A temporary file is used up by loading. Emptying the caller's path, szBdyName when called from
  // FillFields, keeps the next fill from looking for the deleted file.
  if (EndsWithTmp(path)) {
    FileDelete(path);
    *path = '\0';
  }
  return 1;
}

// Takes ownership of `buffer`, which must come from calloc or malloc and must not be the current
// hEditBuffer, since that is freed here. Null stands for an empty body. The old buffer is freed
// only after the field has its new text.
void SetNewBuffer(HWND hWnd, char* buffer) {
  const HWND body = GetDlgItem(hWnd, ID_CM_BODY);
  if (!buffer) buffer = (char*)std::calloc(1, 1);
  if (body) {
    SetWindowText(body, buffer ? buffer : "");
    SendMessage(body, EM_SETSEL, 0, 0);
  }
  std::free(hEditBuffer);
  hEditBuffer = buffer;
}

void RegisterComposeWindow() {
  pfnOpenComposeWindow = OpenComposeWindow;
}

// The driver acts for the user in headless runs only; with null, opening the window just logs a
// line and closes it.
void SetComposeDriver(ComposeDriver driver) {
  composeDriver = driver;
}

}  // namespace agent
