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

HWND Item(unsigned id) {
  return GetDlgItem(hWndReader, (int)id);
}

// Places a control at dialog units of the client area.
void Place(unsigned id, int x, int y, int cx, int cy) {
  RECT r{x, y, x + cx, y + cy};
  MapDialogRect(&r);
  MoveWindow(Item(id), r.left, r.top, r.right - r.left, r.bottom - r.top);
}

std::string LineAt(HWND list, int index) {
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
    if (hi > 0 && !ListLineBefore(line, LineAt(list, hi - 1))) lo = hi;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (ListLineBefore(line, LineAt(list, mid)))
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
    *text = LineAt(list, sel);
    return true;
  }
  // The line that follows the removed one is selected, so that the next
  // Delete or Read goes on down the list.
  bool RemoveSelectedLine() override {
    const HWND list = Item(IDC_LIST);
    const int sel = (int)SendMessage(list, CB_GETCURSEL, 0, 0);
    if (sel < 0) return false;
    const int left = (int)SendMessage(list, CB_DELETESTRING, (WPARAM)sel, 0);
    if (left > 0) SendMessage(list, CB_SETCURSEL, (WPARAM)std::min(sel, left - 1), 0);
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
};

ControlView controlView;

// The letter of a button works it while the list or a button has the
// focus; Delete on the list is the Delete button.
LRESULT KeyProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, WindowProc old) {
  // F3 shows the message as sent, and again decoded, wherever the focus is.
  if (msg == WM_KEYDOWN && wParam == VK_F3) {
    SendMessage(hWndReader, WM_COMMAND, MAKEWPARAM(CMD_SOURCE, 0), 0);
    return 0;
  }
  if (msg == WM_CHAR) {
    const unsigned id = ButtonForKey((unsigned)wParam);
    if (id != 0) {
      SendMessage(hWndReader, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
      return 0;
    }
  }
  if (msg == WM_KEYDOWN && wParam == VK_DELETE && old == oldListProc) {
    SendMessage(hWndReader, WM_COMMAND, MAKEWPARAM(IDC_DELETE, BN_CLICKED), 0);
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

LRESULT VIEWKEYPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_KEYDOWN && wParam == VK_F3) {
    SendMessage(hWndReader, WM_COMMAND, MAKEWPARAM(CMD_SOURCE, 0), 0);
    return 0;
  }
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

void LayoutReaderControls(HWND hWnd, int cx, int cy) {
  if (hWnd != hWndReader || !Item(IDC_LIST)) return;
  const long base = GetDialogBaseUnits();
  const int bx = (int)LOWORD((unsigned long)base), by = (int)HIWORD((unsigned long)base);
  const int W = std::max(cx * 4 / bx, 296), H = std::max(cy * 8 / by, 149);
  Place(IDC_LIST, 2, 2, W - 4, 40);
  Place(IDC_VIEW, 2, 56, W - 4, H - 70);
  Place(IDC_STATUS, 4, H - 11, W - 52, 8);
  Place(IDC_SAVEPART, W - 46, H - 12, 22, 10);
  Place(IDC_COPY, W - 22, H - 12, 20, 10);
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
