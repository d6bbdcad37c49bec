// Dialogs on models: registered templates, the controls of a dialog (text,
// check state, list items, selection, focus), the dialog manager's window
// procedure, modal dialogs, and the calls that stand in for a user in tests.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/frontend.h"
#include "platform/msgloop.h"
#include "platform/winapi.h"
#include "platform/window_model.h"

using namespace winmodel;

namespace {

// Runs modal dialogs from registered templates. RegisterDialogTemplate stores a copy under the
// upper-cased name; DialogBox builds a window and its controls from it, sends WM_INITDIALOG, then
// hands control to the test driver if one is set, otherwise to the front end. EndDialog only
// records the result, which DialogBox picks up before it destroys the window. The item calls find
// a control through GetDlgItem, and the last three act like a user: they move the focus, change
// the control and notify the dialog.
struct StoredControl {
  int id;
  ControlKind kind;
  std::string text;
  bool sorted, lowercase;
  int limit;
  int x, y, cx, cy;
};
struct StoredTemplate {
  std::string caption;
  int cx = 0, cy = 0;
  std::vector<StoredControl> controls;
};
std::map<std::string, StoredTemplate> templates;  // key: upper-case name
DialogDriver dialogDriver;

// A null name becomes the empty key. The cast to unsigned char matters because toupper is
// undefined for negative char values.
std::string UpperName(const char* name) {
  std::string s(name ? name : "");
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

LRESULT DialogWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(hWnd);
  if (!w || !w->dialog || !w->dialog->proc) return 0;
  // Taken by value because the procedure may destroy its own window, and the model with it, while
  // it runs.
  const DialogProc proc = w->dialog->proc;
  const BOOL handled = proc(hWnd, msg, wParam, lParam);
  // An unhandled close turns into a press of Cancel, so the dialog's IDCANCEL code decides how it
  // ends. The window is checked again because the procedure may have destroyed it.
  if (!handled && msg == WM_CLOSE && IsWindow(hWnd))
    SendMessage(hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(hWnd, IDCANCEL));
  return handled;
}

// Looks the window up afresh on each call, so it also gives false once a handler has destroyed the
// dialog.
bool DialogOpen(HWND hDlg) {
  Window* w = Find(hDlg);
  return w && w->dialog && !w->dialog->ended;
}

}  // namespace

// ---- dialogs on models ---------------------------------------------------

void RegisterDialogTemplate(const DialogTemplate& tmpl) {
  StoredTemplate t;
  t.caption = tmpl.caption ? tmpl.caption : "";
  for (const ControlTemplate& c : tmpl.controls)
    t.controls.push_back(
        {c.id, c.kind, c.text ? c.text : "", c.sorted, c.lowercase, c.limit, c.x, c.y, c.cx, c.cy});
  t.cx = tmpl.cx;
  t.cy = tmpl.cy;
  // Registering a name again, in whatever case, replaces the earlier template.
  templates[UpperName(tmpl.name)] = std::move(t);
}

void SetDialogDriver(DialogDriver driver) {
  dialogDriver = std::move(driver);
}

int DialogBox(const char* templateName, HWND owner, DialogProc proc) {
  auto it = templates.find(UpperName(templateName));
  if (it == templates.end()) {
    const std::string line = std::string("[dialog] no template ") + (templateName ? templateName : "");
    FrontEndLogLine(owner, line.c_str());
    return -1;
  }
  const StoredTemplate tmpl = it->second;  // a registration meanwhile must not pull it away

  const HWND hDlg = NewWindow("#32770", tmpl.caption.c_str(), DialogWndProc, owner);
  // Must come before the first message that matters: without a model DialogWndProc answers 0 and
  // the procedure is not called.
  windows[hDlg].dialog = std::make_unique<DialogModel>(DialogModel{templateName, proc});
  // Template units shrink by 4 across and 8 down, with one row added: 180 by 100 gives 45 by 13.
  // The width is kept at 1 or more.
  windows[hDlg].rect = {0, 0, std::max(1, tmpl.cx / 4), tmpl.cy / 8 + 1};
  windows[hDlg].show = SW_SHOWNORMAL;
  HWND firstFocus = 0;
  for (const StoredControl& c : tmpl.controls) {
    // The fields go by position, and the order differs from StoredControl: the geometry comes
    // before the flags. The text pointer borrows from the local template copy.
    ControlTemplate row{c.id, c.kind, c.text.c_str(), c.x, c.y, c.cx, c.cy, c.sorted, c.lowercase, c.limit};
    const HWND h = CreateChildControl(hDlg, row);
    if (!firstFocus && TakesFocus(c.kind)) firstFocus = h;
  }
  Changed();

  // The dialog's focus is its own; the focus outside comes back afterwards.
  const HWND outerFocus = focusWindow;
  focusWindow = 0;
  // The first focusable control gets the focus only if the procedure returned nonzero, left the
  // dialog open and set no focus itself; the zero stored just before makes that last case visible.
  if (SendMessage(hDlg, WM_INITDIALOG, (WPARAM)firstFocus, 0) && DialogOpen(hDlg) && focusWindow == 0)
    focusWindow = firstFocus;

  if (DialogOpen(hDlg)) {
    if (dialogDriver) {
      // A copy keeps the running function alive if it installs another driver.
      const DialogDriver driver = dialogDriver;
      driver(hDlg, templateName);
    } else {
      frontend::Current().RunModal(hDlg, tmpl.caption.c_str());
    }
  }
  // Driver or front end came back without an ended dialog, so the close gives the procedure a
  // chance to call EndDialog through its cancel code.
  if (DialogOpen(hDlg)) SendMessage(hDlg, WM_CLOSE, 0, 0);

  int result = 0;  // a dialog that ignores even the close command ends with 0
  if (Window* w = Find(hDlg)) result = w->dialog->ended ? w->dialog->result : 0;
  DestroyWindow(hDlg);
  // The dialog's code may have destroyed the window that had the focus before.
  focusWindow = IsWindow(outerFocus) ? outerFocus : 0;
  Changed();
  return result;
}

// The window stays alive, so the caller can still read its controls afterwards. A second call
// overwrites the result.
BOOL EndDialog(HWND hDlg, int result) {
  Window* w = Find(hDlg);
  if (!w || !w->dialog) return 0;
  w->dialog->ended = true;
  w->dialog->result = result;
  return 1;
}

// Searches direct children only; with duplicate ids the first one met wins.
HWND GetDlgItem(HWND hDlg, int id) {
  for (const auto& [h, w] : windows)
    if (w.parent == hDlg && w.control && w.control->id == id) return h;
  return 0;
}

BOOL SetDlgItemText(HWND hDlg, int id, const char* text) {
  const HWND h = GetDlgItem(hDlg, id);
  return h ? SetWindowText(h, text) : 0;
}

unsigned GetDlgItemText(HWND hDlg, int id, char* buf, int cchMax) {
  if (!buf || cchMax <= 0) return 0;
  Window* w = Find(GetDlgItem(hDlg, id));
  const std::string& s = w ? w->title : std::string();
  // One byte is kept for the terminator: "hello" with cchMax 4 gives "hel" and returns 3.
  const std::size_t n = std::min(s.size(), (std::size_t)cchMax - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return (unsigned)n;
}

BOOL SetDlgItemInt(HWND hDlg, int id, unsigned value, BOOL bSigned) {
  // Room enough for the longest case, "-2147483648" with its terminator, 12 bytes.
  char buf[16];
  if (bSigned)
    std::snprintf(buf, sizeof buf, "%d", (int)value);
  else
    std::snprintf(buf, sizeof buf, "%u", value);
  return SetDlgItemText(hDlg, id, buf);
}

// Leading and trailing blanks are allowed around the number; anything else,
// an empty field or a value out of range gives 0 and *ok = FALSE.
unsigned GetDlgItemInt(HWND hDlg, int id, BOOL* ok, BOOL bSigned) {
  // Cleared first, so that each early return below reports failure.
  if (ok) *ok = 0;
  Window* w = Find(GetDlgItem(hDlg, id));
  if (!w) return 0;
  const char* p = w->title.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  // A sign is taken only in signed mode; otherwise "-5" fails at the digit test.
  if (bSigned && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (!std::isdigit((unsigned char)*p)) return 0;
  unsigned long long v = 0;
  while (std::isdigit((unsigned char)*p)) {
    v = v * 10 + (unsigned)(*p++ - '0');
    // Tested after each digit, so v stays far below the 64-bit limit however long the field is.
    if (v > UINT_MAX) return 0;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return 0;
  // The negative side reaches one further: "-2147483648" passes, "2147483648" does not.
  if (bSigned && v > (negative ? (unsigned long long)INT_MAX + 1 : (unsigned long long)INT_MAX)) return 0;
  if (ok) *ok = 1;
  // A negative number comes back as its unsigned bit pattern: "-5" gives 4294967291, which the
  // caller casts to int.
  return negative ? (unsigned)(-(long long)v) : (unsigned)v;
}

// Stores the state as given and sends no BN_CLICKED, unlike ClickDlgButton.
BOOL CheckDlgButton(HWND hDlg, int id, unsigned check) {
  ControlModel* c = FindControl(GetDlgItem(hDlg, id));
  if (!c) return 0;
  c->check = check;
  Changed();
  return 1;
}

unsigned IsDlgButtonChecked(HWND hDlg, int id) {
  ControlModel* c = FindControl(GetDlgItem(hDlg, id));
  return c ? c->check : 0;
}

LRESULT SendDlgItemMessage(HWND hDlg, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
  const HWND h = GetDlgItem(hDlg, id);
  return h ? SendMessage(h, msg, wParam, lParam) : 0;
}
std::vector<std::string> GetListItems(HWND hDlg, int id) {
  ControlModel* c = FindControl(GetDlgItem(hDlg, id));
  return c ? c->items : std::vector<std::string>();
}

void TypeDlgItemText(HWND hDlg, int id, const char* text) {
  const HWND h = GetDlgItem(hDlg, id);
  if (!h) return;
  SetFocus(h);
  Window* w = Find(h);  // leaving the previous control may have changed things
  if (!w || !w->control) return;
  ControlModel& c = *w->control;
  std::string s(text ? text : "");
  if (c.lowercase)
    for (char& ch : s) ch = (char)std::tolower((unsigned char)ch);
  // The limit counts bytes, and 0 or less means none: with limit 5, "budget" becomes "budge".
  if (c.limit > 0 && (int)s.size() > c.limit) s.resize((std::size_t)c.limit);
  w->title = s;
  c.caret = s.size();
  Changed();
  if (c.kind == ControlKind::ComboBox) {
    // Typed text drops the list selection, and does so before the notification so that the handler
    // sees none.
    c.cursel = -1;
    Notify(h, CBN_EDITCHANGE);
  } else if (c.kind == ControlKind::Edit || c.kind == ControlKind::Password ||
             c.kind == ControlKind::MultiEdit) {
    Notify(h, EN_CHANGE);
  }
}

void ClickDlgButton(HWND hDlg, int id) {
  const HWND h = GetDlgItem(hDlg, id);
  if (!h) return;
  SetFocus(h);
  ControlModel* c = FindControl(h);
  if (!c) return;
  // Toggled before the notification, so the handler reads the new state. Any nonzero state goes to
  // 0.
  if (c->kind == ControlKind::Check) c->check = c->check ? 0 : 1;
  Notify(h, BN_CLICKED);
}

void SelectDlgItem(HWND hDlg, int id, int index) {
  const HWND h = GetDlgItem(hDlg, id);
  if (!h) return;
  SetFocus(h);
  // A refused index sends no notification. On success the dialog is told separately, since
  // CB_SETCURSEL by itself does not raise CBN_SELCHANGE in the Windows API.
  if (SendMessage(h, CB_SETCURSEL, (WPARAM)index, 0) == CB_ERR) return;
  Notify(h, CBN_SELCHANGE);
}
