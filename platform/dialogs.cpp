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

#include "platform/msgloop.h"
#include "platform/winapi.h"
#include "platform/window_model.h"

using namespace winmodel;

namespace {

struct StoredControl {
  int id;
  ControlKind kind;
  std::string text;
  bool sorted, lowercase;
  int limit;
};
struct StoredTemplate {
  std::string caption;
  std::vector<StoredControl> controls;
};
std::map<std::string, StoredTemplate> templates;  // key: upper-case name
DialogDriver dialogDriver;

std::string UpperName(const char* name) {
  std::string s(name ? name : "");
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

bool IsCombo(const ControlModel& c) {
  return c.kind == ControlKind::ComboBox;
}
LRESULT ListMessage(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
  ControlModel& c = *w.control;
  const int count = (int)c.items.size();
  const int index = (int)(std::intptr_t)wParam;
  const char* str = (const char*)lParam;
  switch (msg) {
    case CB_ADDSTRING: {
      std::string s(str ? str : "");
      int at = count;
      if (c.sorted) {  // case-insensitive order, a new equal item goes last
        auto it = std::upper_bound(
            c.items.begin(), c.items.end(), s,
            [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
        at = (int)(it - c.items.begin());
      }
      c.items.insert(c.items.begin() + at, s);
      if (c.cursel >= at) ++c.cursel;
      return at;
    }
    case CB_DELETESTRING:
      if (index < 0 || index >= count) return CB_ERR;
      c.items.erase(c.items.begin() + index);
      if (c.cursel == index)
        c.cursel = -1;
      else if (c.cursel > index)
        --c.cursel;
      return count - 1;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return c.cursel;
    case CB_SETCURSEL:
      if (index < 0 || index >= count) {
        c.cursel = -1;
        if (IsCombo(c)) w.title.clear();
        return CB_ERR;
      }
      c.cursel = index;
      if (IsCombo(c)) w.title = c.items[index];
      return index;
    case CB_GETLBTEXTLEN:
      if (index < 0 || index >= count) return CB_ERR;
      return (LRESULT)c.items[index].size();
    case CB_GETLBTEXT:
      // Like the original, the caller's buffer must hold the item
      // (CB_GETLBTEXTLEN tells its length).
      if (index < 0 || index >= count || lParam == 0) return CB_ERR;
      std::memcpy((char*)lParam, c.items[index].c_str(), c.items[index].size() + 1);
      return (LRESULT)c.items[index].size();
    case CB_RESETCONTENT:
      c.items.clear();
      c.cursel = -1;
      if (IsCombo(c)) w.title.clear();
      return 0;
    case CB_FINDSTRINGEXACT: {
      if (!str || count == 0) return CB_ERR;
      const int start = (index < 0 || index >= count) ? -1 : index;
      for (int n = 1; n <= count; ++n) {  // from after `start`, wrapping round
        const int i = (start + n) % count;
        if (strcasecmp(c.items[i].c_str(), str) == 0) return i;
      }
      return CB_ERR;
    }
    default:
      return 0;
  }
}

LRESULT ControlProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(hWnd);
  if (!w || !w->control) return DefWindowProc(hWnd, msg, wParam, lParam);
  if (msg == EM_LIMITTEXT) {
    w->control->limit = (int)wParam;
    return 0;
  }
  if (msg >= CB_ADDSTRING && msg <= CB_FINDSTRINGEXACT) return ListMessage(*w, msg, wParam, lParam);
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

// The dialog manager's window procedure: the dialog procedure first; the
// close command the procedure leaves alone acts as the Cancel button.
LRESULT DialogWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(hWnd);
  if (!w || !w->dialog || !w->dialog->proc) return 0;
  const DialogProc proc = w->dialog->proc;
  const BOOL handled = proc(hWnd, msg, wParam, lParam);
  if (!handled && msg == WM_CLOSE && IsWindow(hWnd))
    SendMessage(hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(hWnd, IDCANCEL));
  return handled;
}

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
    t.controls.push_back({c.id, c.kind, c.text ? c.text : "", c.sorted, c.lowercase, c.limit});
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
  windows[hDlg].dialog = std::make_unique<DialogModel>(DialogModel{templateName, proc});
  HWND firstFocus = 0;
  for (const StoredControl& c : tmpl.controls) {
    const HWND h = NewWindow("control", c.text.c_str(), ControlProc, hDlg);
    auto m = std::make_unique<ControlModel>();
    m->id = c.id;
    m->kind = c.kind;
    m->sorted = c.sorted;
    m->lowercase = c.lowercase;
    m->limit = c.limit;
    windows[h].control = std::move(m);
    if (!firstFocus && TakesFocus(c.kind)) firstFocus = h;
  }

  // The dialog's focus is its own; the focus outside comes back afterwards.
  const HWND outerFocus = focusWindow;
  focusWindow = 0;
  if (SendMessage(hDlg, WM_INITDIALOG, (WPARAM)firstFocus, 0) && DialogOpen(hDlg) && focusWindow == 0)
    focusWindow = firstFocus;

  if (DialogOpen(hDlg)) {
    if (dialogDriver) {
      const DialogDriver driver = dialogDriver;
      driver(hDlg, templateName);
    } else {
      const std::string line = "[dialog] " + tmpl.caption;
      FrontEndLogLine(owner, line.c_str());
    }
  }
  if (DialogOpen(hDlg)) SendMessage(hDlg, WM_CLOSE, 0, 0);

  int result = 0;  // a dialog that ignores even the close command ends with 0
  if (Window* w = Find(hDlg)) result = w->dialog->ended ? w->dialog->result : 0;
  DestroyWindow(hDlg);
  focusWindow = IsWindow(outerFocus) ? outerFocus : 0;
  return result;
}

BOOL EndDialog(HWND hDlg, int result) {
  Window* w = Find(hDlg);
  if (!w || !w->dialog) return 0;
  w->dialog->ended = true;
  w->dialog->result = result;
  return 1;
}

HWND GetDlgItem(HWND hDlg, int id) {
  for (const auto& [h, w] : windows)
    if (w.parent == hDlg && w.control && w.control->id == id) return h;
  return 0;
}

BOOL SetDlgItemText(HWND hDlg, int id, const char* text) {
  Window* w = Find(GetDlgItem(hDlg, id));
  if (!w) return 0;
  w->title = text ? text : "";
  return 1;
}

unsigned GetDlgItemText(HWND hDlg, int id, char* buf, int cchMax) {
  if (!buf || cchMax <= 0) return 0;
  Window* w = Find(GetDlgItem(hDlg, id));
  const std::string& s = w ? w->title : std::string();
  const std::size_t n = std::min(s.size(), (std::size_t)cchMax - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return (unsigned)n;
}

BOOL SetDlgItemInt(HWND hDlg, int id, unsigned value, BOOL bSigned) {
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
  if (ok) *ok = 0;
  Window* w = Find(GetDlgItem(hDlg, id));
  if (!w) return 0;
  const char* p = w->title.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (bSigned && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (!std::isdigit((unsigned char)*p)) return 0;
  unsigned long long v = 0;
  while (std::isdigit((unsigned char)*p)) {
    v = v * 10 + (unsigned)(*p++ - '0');
    if (v > UINT_MAX) return 0;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return 0;
  if (bSigned && v > (negative ? (unsigned long long)INT_MAX + 1 : (unsigned long long)INT_MAX)) return 0;
  if (ok) *ok = 1;
  return negative ? (unsigned)(-(long long)v) : (unsigned)v;
}

BOOL CheckDlgButton(HWND hDlg, int id, unsigned check) {
  ControlModel* c = FindControl(GetDlgItem(hDlg, id));
  if (!c) return 0;
  c->check = check;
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
  if (c.limit > 0 && (int)s.size() > c.limit) s.resize((std::size_t)c.limit);
  w->title = s;
  if (IsCombo(c)) {
    c.cursel = -1;
    Notify(h, CBN_EDITCHANGE);
  } else if (c.kind == ControlKind::Edit || c.kind == ControlKind::Password) {
    Notify(h, EN_CHANGE);
  }
}

void ClickDlgButton(HWND hDlg, int id) {
  const HWND h = GetDlgItem(hDlg, id);
  if (!h) return;
  SetFocus(h);
  ControlModel* c = FindControl(h);
  if (!c) return;
  if (c->kind == ControlKind::Check) c->check = c->check ? 0 : 1;
  Notify(h, BN_CLICKED);
}

void SelectDlgItem(HWND hDlg, int id, int index) {
  const HWND h = GetDlgItem(hDlg, id);
  if (!h) return;
  SetFocus(h);
  if (SendMessage(h, CB_SETCURSEL, (WPARAM)index, 0) == CB_ERR) return;
  Notify(h, CBN_SELCHANGE);
}
