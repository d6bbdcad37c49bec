// The main window's controls. Every button has a key of its own, the
// letter marked with "&" in its text: Alt with the letter works it from
// anywhere, the letter alone while the list or a button has the focus
// (the message view takes letters as text). The list keeps its lines in
// the order of their numbers; the view opens a message at the end of its
// header.
#include "reader/reader_controls.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/winapi.h"
#include "reader/message_view.h"
#include "reader/reader_state.h"
#include "reader/reader_window.h"

namespace reader {

const char* const kCredit = "WS_ORVEX mail reader, written by the WS_ORVEX suite developers";

namespace {

struct ControlRow {
  unsigned id;
  ControlKind kind;
  const char* text;
  int x, y, cx, cy;
};

// In creation order, which is also the Tab order.
const ControlRow kControls[] = {
    {IDC_LIST, ControlKind::ListBox, "", 2, 4, 291, 40},
    {IDC_READ, ControlKind::Button, "&Read", 2, 44, 25, 10},
    {IDC_ANSWER, ControlKind::Button, "&Answer", 27, 44, 25, 10},
    {IDC_FORWARD, ControlKind::Button, "&Forward", 52, 44, 25, 10},
    {IDC_DELETE, ControlKind::Button, "&Delete", 77, 44, 25, 10},
    {IDC_HOLD, ControlKind::Button, "&Hold", 102, 44, 25, 10},
    {IDC_CHECK, ControlKind::Button, "&Check", 152, 44, 25, 10},
    {IDC_SEND, ControlKind::Button, "&Send", 177, 44, 25, 10},
    {IDC_OPTIONS, ControlKind::Button, "&Options", 218, 44, 25, 10},
    {IDC_ABOUT, ControlKind::Button, "A&bout", 243, 44, 25, 10},
    {IDC_EXIT, ControlKind::Button, "E&xit", 268, 44, 25, 10},
    // Save and Copy work on the message the view shows.
    {IDC_SAVEPART, ControlKind::Button, "Sa&ve", 246, 140, 22, 10},
    {IDC_COPY, ControlKind::Button, "Co&py", 270, 140, 20, 10},
    {IDC_VIEW, ControlKind::MultiEdit, "", 2, 56, 292, 82},
    {IDC_STATUS, ControlKind::Label, "", 4, 140, 268, 8},
};

HWND hWndReader = 0;
WindowProc oldListProc = nullptr;
WindowProc oldButtonProc = nullptr;
WindowProc oldViewProc = nullptr;
// LISTROWS of the user's section: -1 unset (the list grows on a tall
// terminal), 0 the list keeps its 40 units, else its rows.
int nListRows = -1;
int nViewColumns = -1;  // the view's width at the last layout

HWND Item(unsigned id) {
  return GetDlgItem(hWndReader, (int)id);
}

// Places a control at dialog units of the client area.
void Place(unsigned id, int x, int y, int cx, int cy) {
  RECT r{x, y, x + cx, y + cy};
  MapDialogRect(&r);
  MoveWindow(Item(id), r.left, r.top, r.right - r.left, r.bottom - r.top);
}

std::string ListTextAt(HWND list, int index) {
  const LRESULT len = SendMessage(list, CB_GETLBTEXTLEN, (WPARAM)index, 0);
  if (len < 0) return std::string();
  std::string buf((std::size_t)len + 1, '\0');
  SendMessage(list, CB_GETLBTEXT, (WPARAM)index, (LPARAM)buf.data());
  return buf.c_str();
}

// The view of the logic on the controls.
class ControlView : public ReaderView {
 public:
  // A binary search for the place; new lines mostly go last.
  void AddListLine(const std::string& line) override {
    const HWND list = Item(IDC_LIST);
    int lo = 0, hi = (int)SendMessage(list, CB_GETCOUNT, 0, 0);
    if (hi > 0 && !ListLineBefore(line, ListTextAt(list, hi - 1))) lo = hi;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (ListLineBefore(line, ListTextAt(list, mid)))
        hi = mid;
      else
        lo = mid + 1;
    }
    SendMessage(list, CB_INSERTSTRING, (WPARAM)lo, (LPARAM)line.c_str());
  }
  bool SelectedLine(std::string* text) override {
    const HWND list = Item(IDC_LIST);
    const int sel = (int)SendMessage(list, CB_GETCURSEL, 0, 0);
    if (sel < 0) return false;
    *text = ListTextAt(list, sel);
    return true;
  }
  void ClearList() override { SendMessage(Item(IDC_LIST), CB_RESETCONTENT, 0, 0); }
  // The view opens `scrollLines` lines down, with the caret on the first
  // line shown.
  void SetViewText(std::string text, int scrollLines) override {
    const HWND view = Item(IDC_VIEW);
    SetWindowText(view, text.c_str());
    std::size_t at = 0;
    for (int i = 0; i < scrollLines && at < text.size(); ++i) {
      const std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    SendMessage(view, EM_SETSEL, (WPARAM)at, 0);
    if (scrollLines > 0) SendMessage(view, EM_LINESCROLL, 0, (LPARAM)scrollLines);
  }
  void SetStatus(const std::string& text) override { SetWindowText(Item(IDC_STATUS), text.c_str()); }
  void FocusView() override { SetFocus(Item(IDC_VIEW)); }
  int LineCount() override { return (int)SendMessage(Item(IDC_LIST), CB_GETCOUNT, 0, 0); }
  std::string LineAt(int index) override { return ListTextAt(Item(IDC_LIST), index); }
  int SelectedIndex() override { return (int)SendMessage(Item(IDC_LIST), CB_GETCURSEL, 0, 0); }
  void SelectIndex(int index) override { SendMessage(Item(IDC_LIST), CB_SETCURSEL, (WPARAM)index, 0); }
  void SetLine(int index, const std::string& text) override {
    const HWND list = Item(IDC_LIST);
    const int sel = (int)SendMessage(list, CB_GETCURSEL, 0, 0);
    if (SendMessage(list, CB_DELETESTRING, (WPARAM)index, 0) == CB_ERR) return;
    SendMessage(list, CB_INSERTSTRING, (WPARAM)index, (LPARAM)text.c_str());
    SendMessage(list, CB_SETCURSEL, (WPARAM)sel, 0);
  }
  // The view's cells inside its border, less the scroll bar's column.
  int ViewColumns() override {
    RECT r{};
    if (!GetClientRect(Item(IDC_VIEW), &r)) return 0;
    return std::max(0, (int)(r.right - r.left) - 3);
  }
  std::size_t ViewCaret() override {
    std::size_t from = 0, to = 0;
    SendMessage(Item(IDC_VIEW), EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
    return to;
  }
  void SelectViewText(std::size_t from, std::size_t to) override {
    SendMessage(Item(IDC_VIEW), EM_SETSEL, (WPARAM)from, (LPARAM)to);
  }
};

ControlView controlView;

void Command(unsigned id) {
  SendMessage(hWndReader, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

// The keys of the list beside the buttons' letters; 0 when `ch` is none.
unsigned ListCommandForKey(unsigned ch) {
  switch (ch) {
    case '/':
      return CMD_FIND;
    case 'n':
      return CMD_FIND_NEXT;
    case 'u':
      return CMD_UNDELETE;
    case 'w':
      return CMD_WRAP;
    case '?':
      return CMD_HELP;
    default:
      return 0;
  }
}

// F1 is help, F2 the wrap key and F3 shows the message as sent (and
// again decoded), wherever the focus is.
bool FunctionKey(UINT msg, WPARAM wParam) {
  if (msg != WM_KEYDOWN) return false;
  if (wParam == VK_F1) Command(CMD_HELP);
  if (wParam == VK_F2) Command(CMD_WRAP);
  if (wParam == VK_F3) Command(CMD_SOURCE);
  return wParam == VK_F1 || wParam == VK_F2 || wParam == VK_F3;
}

// The letter of a button works it while the list or a button has the
// focus; Delete on the list is the Delete button.
LRESULT KeyProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, WindowProc old) {
  if (FunctionKey(msg, wParam)) return 0;
  if (msg == WM_CHAR) {
    const bool onList = old == oldListProc;
    const unsigned listCommand = onList ? ListCommandForKey((unsigned)wParam) : 0;
    const unsigned id = listCommand ? listCommand : ButtonForKey((unsigned)wParam);
    if (id != 0) {
      Command(id);
      return 0;
    }
  }
  if (msg == WM_KEYDOWN && wParam == VK_DELETE && old == oldListProc) {
    Command(IDC_DELETE);
    return 0;
  }
  return CallWindowProc(old, hWnd, msg, wParam, lParam);
}

LRESULT LISTKEYPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return KeyProc(hWnd, msg, wParam, lParam, oldListProc);
}

LRESULT BUTTONKEYPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return KeyProc(hWnd, msg, wParam, lParam, oldButtonProc);
}

// The view shows the message and does not edit it: '/' searches its text
// and 'n' goes to the next match; the keys that move and select work, the
// ones that would change the text do nothing.
LRESULT VIEWKEYPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (FunctionKey(msg, wParam)) return 0;
  if (msg == WM_CHAR) {
    if (wParam == '/') Command(CMD_FIND_VIEW);
    if (wParam == 'n') Command(CMD_FIND_VIEW_NEXT);
    if (wParam == '?') Command(CMD_HELP);
    if (wParam != '\t') return 0;
  }
  if (msg == WM_KEYDOWN && (wParam == VK_DELETE || wParam == VK_BACK)) return 0;
  return CallWindowProc(oldViewProc, hWnd, msg, wParam, lParam);
}

}  // namespace

unsigned ButtonForKey(unsigned ch) {
  if (ch >= 128 || !std::isalpha((int)ch)) return 0;
  const char letter = (char)std::tolower((int)ch);
  for (const ControlRow& c : kControls)
    if (c.kind == ControlKind::Button && MenuAccelerator(c.text) == letter) return c.id;
  return 0;
}

void CreateReaderControls(HWND hWnd) {
  hWndReader = hWnd;
  for (const ControlRow& c : kControls) {
    const ControlTemplate t{(int)c.id, c.kind, c.text, c.x, c.y, c.cx, c.cy};
    const HWND h = CreateChildControl(hWnd, t);
    if (c.kind == ControlKind::ListBox) oldListProc = SetWindowProc(h, LISTKEYPROC);
    if (c.kind == ControlKind::Button) oldButtonProc = SetWindowProc(h, BUTTONKEYPROC);
    if (c.kind == ControlKind::MultiEdit) oldViewProc = SetWindowProc(h, VIEWKEYPROC);
  }
  SetWindowText(Item(IDC_STATUS), kCredit);
  SetDialogKeys(hWnd, true);
  SetView(&controlView);
  SetFocus(Item(IDC_LIST));
}

int ListUnits(int setting, int height) {
  constexpr int kRow = 8, kLeast = 40;
  // A third of the height in whole rows.
  const int third = std::max(kLeast, height / 3 / kRow * kRow);
  if (setting == 0) return kLeast;
  if (setting > 0) return std::clamp(setting * kRow, kRow, third);
  // Unset: the layout of an 80x24 terminal (a client area of 23 rows) up
  // to that height, a third of a taller one.
  return height <= 23 * kRow ? kLeast : third;
}

void SetListRows(int rows) {
  nListRows = rows;
}

void LayoutReaderControls(HWND hWnd, int cx, int cy) {
  if (hWnd != hWndReader || !Item(IDC_LIST)) return;
  const long base = GetDialogBaseUnits();
  const int bx = (int)LOWORD((unsigned long)base), by = (int)HIWORD((unsigned long)base);
  const int W = std::max(cx * 4 / bx, 296), H = std::max(cy * 8 / by, 149);
  const int list = ListUnits(nListRows, H);
  const int down = list - 40;  // the button row and the view move down by it
  Place(IDC_LIST, 2, 2, W - 4, list);
  for (const ControlRow& c : kControls)
    if (c.kind == ControlKind::Button && c.y == 44) Place(c.id, c.x, c.y + down, c.cx, c.cy);
  Place(IDC_VIEW, 2, 56 + down, W - 4, H - 70 - down);
  Place(IDC_STATUS, 4, H - 11, W - 52, 8);
  Place(IDC_SAVEPART, W - 46, H - 12, 22, 10);
  Place(IDC_COPY, W - 22, H - 12, 20, 10);
  // A message shown is laid out anew for a view of another width.
  const int columns = View().ViewColumns();
  if (nViewColumns >= 0 && columns != nViewColumns) RewrapView();
  nViewColumns = columns;
}

std::vector<std::string> HelpLines() {
  std::vector<std::string> lines = {
      "The message list",
      "  Up Down PgUp PgDn Home End   choose a message",
      "  Enter                        read it",
      "  d  Delete                    mark D (deleted at Exit); again: unmark",
      "  u                            unmark",
      "  /  n                         search sender and subject; next match",
      "  w  F2                        wrap long lines in the view, or not",
      "  ?  F1                        this help",
      "  N on a line: new (not read yet); D: deleted when the reader ends",
      "The message view",
      "  arrows PgUp PgDn Home End    move; with Shift: select",
      "  /  n                         search the text; next match",
      "  F3                           the message as sent, and decoded again",
      "Everywhere",
      "  Tab  Shift+Tab               next, previous control",
      "  Alt+letter                   the button of that letter (on the list",
      "                               or a button the letter alone)",
      "  F6                           the debug window (DEBUG=1)",
      "The buttons",
  };
  const char* const what[] = {"show the message in the view",
                              "answer the sender",
                              "forward the message",
                              "mark deleted, or take the mark back",
                              "save the message to a file",
                              "fetch mail from the POP3 host",
                              "write a new message",
                              "the suite's settings",
                              "the program's version",
                              "end (asks before deleting marked mail)",
                              "save a part of the message shown",
                              "copy the view's selection"};
  std::size_t k = 0;
  for (const ControlRow& c : kControls) {
    if (c.kind != ControlKind::Button || k >= sizeof what / sizeof what[0]) continue;
    std::string name;
    for (const char* t = c.text; *t; ++t)
      if (*t != '&') name += *t;
    const char key = MenuAccelerator(c.text);
    std::string row = "  Alt+";
    row += (char)std::toupper((unsigned char)key);
    row += "  " + name;
    row.resize(std::max<std::size_t>(row.size() + 1, 31), ' ');
    lines.push_back(row + what[k++]);
  }
  return lines;
}

namespace {

BOOL HELPMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  switch (msg) {
    case WM_INITDIALOG: {
      const HWND list = GetDlgItem(hDlg, IDC_HELP_LIST);
      for (const std::string& line : HelpLines()) SendMessage(list, CB_ADDSTRING, 0, (LPARAM)line.c_str());
      SendMessage(list, CB_SETCURSEL, 0, 0);
      SetFocus(list);
      return 1;
    }
    case WM_CLOSE:
      EndDialog(hDlg, 0);
      return 1;
    case WM_COMMAND: {
      const unsigned id = LOWORD(wParam);
      if (id == IDOK || id == IDCANCEL || (id == IDC_HELP_LIST && HIWORD(wParam) == LBN_DBLCLK)) {
        EndDialog(hDlg, 1);
        return 1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

void RegisterHelpDialog() {
  using K = ControlKind;
  RegisterDialogTemplate({"DLG_KEYS",
                          "Keys and buttons",
                          296,
                          164,
                          {
                              {IDC_HELP_LIST, K::ListBox, "", 4, 0, 288, 144},
                              {IDOK, K::DefButton, "Ok", 128, 146, 40, 10},
                          }});
}

void ShowHelp(HWND hWnd) {
  DialogBox("DLG_KEYS", hWnd, HELPMSGPROC);
}

void CopySelection(HWND hWnd) {
  const HWND view = GetDlgItem(hWnd, IDC_VIEW);
  if (!view) return;
  std::size_t from = 0, to = 0;
  SendMessage(view, EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
  const int length = GetWindowTextLength(view);
  std::string text((std::size_t)length + 1, '\0');
  GetWindowText(view, text.data(), length + 1);
  text.resize((std::size_t)length);
  if (from < to && to <= text.size()) {
    // Lines end in LF where the text is pasted.
    std::string piece;
    for (std::size_t i = from; i < to; ++i)
      if (!(text[i] == '\r' && i + 1 < to && text[i + 1] == '\n')) piece += text[i];
    SetClipboardText(piece);
  }
  SendMessage(view, EM_SETSEL, (WPARAM)to, 0);
  SetFocus(view);
}

}  // namespace reader
