// Windows as models: the handle table with window procedures and
// subclassing, messages sent to a window, show state, scroll bar, the
// marks for repainting, and the focus.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/frontend.h"
#include "platform/msgloop.h"
#include "platform/winapi.h"
#include "platform/window_model.h"

namespace winmodel {

// Pointers from Find stay good while other windows are added or erased, because a map keeps its
// entries in place, but they dangle once their own entry is erased. Any message sent may destroy
// the window, so code that still needs it afterwards has to look the handle up again.
std::map<HWND, Window> windows;
HWND focusWindow = 0;
unsigned long changeCount = 0;

namespace {
// Starts at 1, since 0 stands for no window, no parent and no focus.
HWND nextHandle = 1;
}  // namespace

Window* Find(HWND h) {
  auto it = windows.find(h);
  return it == windows.end() ? nullptr : &it->second;
}

ControlModel* FindControl(HWND h) {
  Window* w = Find(h);
  return w ? w->control.get() : nullptr;
}

bool TakesFocus(ControlKind k) {
  return k != ControlKind::Label && k != ControlKind::Group;
}

// The control's id goes into the low word of wParam, the code into the high word and the control's
// handle into lParam. The parent's procedure has run by the time this returns, so the control may
// be gone by then.
void Notify(HWND hCtl, unsigned code) {
  Window* w = Find(hCtl);
  if (!w || !w->control) return;
  SendMessage(w->parent, WM_COMMAND, MAKEWPARAM((unsigned)w->control->id, code), (LPARAM)hCtl);
}

// The list part of combo and list boxes.
HWND NewWindow(const char* className, const char* title, WindowProc proc, HWND parent) {
  const HWND h = nextHandle++;
  Window& w = windows[h];
  w.className = className ? className : "";
  w.title = title ? title : "";
  w.proc = proc;
  w.parent = parent;
  return h;
}

// Child windows without a control model are left out. DestroyWindow gathers its own list because
// it has to take those along too.
std::vector<HWND> Children(HWND hWnd) {
  std::vector<HWND> out;
  for (const auto& [h, w] : windows)  // handles grow: creation order
    if (w.parent == hWnd && w.control) out.push_back(h);
  return out;
}

}  // namespace winmodel

using namespace winmodel;

namespace {

const std::vector<MenuItem> noMenu;
const std::vector<PaintedText> noPicture;

bool SameMenuText(const char* a, const char* b) {
  return a && b && std::strcmp(a, b) == 0;
}

}  // namespace

// ---- windows -------------------------------------------------------------

HWND CreateWindowModel(const char* className, const char* title, WindowProc proc, HWND parent) {
  const HWND h = NewWindow(className, title, proc, parent);
  // A program's first window brings up its front end.
  if (!IsHeadless()) frontend::Current().WindowCreated(h);
  // The entry is in the table before WM_CREATE is sent, so the procedure can already use the
  // handle. If it answers -1 the window goes through the normal destruction, WM_DESTROY included,
  // and the caller gets 0.
  if (SendMessage(h, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(h);
    return 0;
  }
  return h;
}

BOOL DestroyWindow(HWND hWnd) {
  Window* w = Find(hWnd);
  // The flag makes a second call from inside the WM_DESTROY handler return at once; without it the
  // two would call each other without end.
  if (!w || w->destroying) return 0;
  w->destroying = true;
  SendMessage(hWnd, WM_DESTROY, 0, 0);
  // Collected after WM_DESTROY, so children that the handler has already destroyed are not listed,
  // and before the loop, because each nested call erases from the map being walked.
  std::vector<HWND> children;
  for (const auto& [h, c] : windows)
    if (c.parent == hWnd) children.push_back(h);
  for (HWND c : children) DestroyWindow(c);
  msgloop::KillWindowTimers(hWnd);
  if (focusWindow == hWnd) focusWindow = 0;
  windows.erase(hWnd);
  Changed();
  return 1;
}

BOOL IsWindow(HWND hWnd) {
  return Find(hWnd) != nullptr;
}

// The old procedure is returned so that a subclassing one can pass messages on through
// CallWindowProc. A null result means either an unknown handle or a window that had no procedure.
WindowProc SetWindowProc(HWND hWnd, WindowProc proc) {
  Window* w = Find(hWnd);
  if (!w) return nullptr;
  const WindowProc old = w->proc;
  w->proc = proc;
  return old;
}

LRESULT CallWindowProc(WindowProc proc, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hWnd, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProc(HWND hWnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hWnd);
  return 0;
}

LRESULT SendMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(hWnd);
  if (!w || !w->proc) return 0;
  const WindowProc proc = w->proc;  // the table may change during the call
  return proc(hWnd, msg, wParam, lParam);
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  Window* w = Find(hWnd);
  if (!w) return 0;
  // The result tells whether the window was visible before the call, not whether the call worked;
  // an unknown handle gives 0 as well.
  const BOOL wasVisible = w->show != SW_HIDE;
  w->show = nCmdShow;
  Changed();
  if (!IsHeadless()) frontend::Current().WindowShown(hWnd);
  return wasVisible;
}

BOOL IsIconic(HWND hWnd) {
  Window* w = Find(hWnd);
  return w && (w->show == SW_SHOWMINIMIZED || w->show == SW_SHOWMINNOACTIVE);
}

// The pointer leads into the window's own string, so it is good until the title changes or the
// window is destroyed.
const char* GetWindowTitle(HWND hWnd) {
  Window* w = Find(hWnd);
  return w ? w->title.c_str() : "";
}

void SetScrollRange(HWND hWnd, int nMin, int nMax) {
  if (Window* w = Find(hWnd)) {
    w->scrollMin = nMin;
    w->scrollMax = nMax;
  }
}

void SetScrollPos(HWND hWnd, int nPos) {
  if (Window* w = Find(hWnd)) w->scrollPos = nPos;
}

void ShowScrollBar(HWND hWnd, BOOL bShow) {
  if (Window* w = Find(hWnd)) w->scrollShown = bShow != 0;
}

void InvalidateRect(HWND hWnd) {
  if (Window* w = Find(hWnd)) w->dirty = true;
}

void UpdateWindow(HWND hWnd) {
  Window* w = Find(hWnd);
  if (!w || !w->dirty) return;
  // Cleared before WM_PAINT is sent, so that an InvalidateRect from inside the paint handler
  // survives and leads to another paint.
  w->dirty = false;
  SendMessage(hWnd, WM_PAINT, 0, 0);
}

bool msgloop::PaintPending() {
  return std::any_of(windows.begin(), windows.end(), [](const auto& e) { return e.second.dirty; });
}

void msgloop::PaintDirtyWindows() {
  // Paint handlers may create or destroy windows, so the handles are copied before the first one
  // runs. UpdateWindow looks each up again and skips those that are gone or already painted.
  std::vector<HWND> dirty;
  for (const auto& [h, w] : windows)
    if (w.dirty) dirty.push_back(h);
  for (HWND h : dirty) UpdateWindow(h);
}

// Leaving a combo box or an edit field tells its dialog (CBN_KILLFOCUS,
// EN_KILLFOCUS); dialogs act on what was typed there.
void SetFocus(HWND hCtl) {
  const HWND previous = focusWindow;
  if (previous == hCtl) return;
  // The focus moves before the old control's parent is told, so a handler that asks GetFocus sees
  // the new control.
  focusWindow = IsWindow(hCtl) ? hCtl : 0;
  Changed();
  // A text field that gets the focus has its caret after its text, so
  // that typing goes on from what it shows.
  if (ControlModel* now = FindControl(focusWindow)) {
    const Window* w = Find(focusWindow);
    if (now->kind == ControlKind::Edit || now->kind == ControlKind::Password ||
        now->kind == ControlKind::ComboBox)
      now->caret = w->title.size();
  }
  // The notification comes last because its handler may destroy either control or move the focus
  // again; nothing here is touched after it.
  ControlModel* c = FindControl(previous);
  if (!c) return;
  if (c->kind == ControlKind::ComboBox)
    Notify(previous, CBN_KILLFOCUS);
  else if (c->kind == ControlKind::Edit || c->kind == ControlKind::Password ||
           c->kind == ControlKind::MultiEdit)
    Notify(previous, EN_KILLFOCUS);
}

namespace {
std::string clipboardText;
}  // namespace

void SetClipboardText(const std::string& text) {
  clipboardText = text;
  if (!IsHeadless()) frontend::Current().ClipboardSet(text);
}

std::string GetClipboardText() {
  return clipboardText;
}

HWND GetFocus() {
  return IsWindow(focusWindow) ? focusWindow : 0;
}

void SetWindowStatusText(HWND hWnd, const char* text) {
  Window* w = Find(hWnd);
  if (!w || w->statusText == (text ? text : "")) return;
  w->statusText = text ? text : "";
  Changed();
}

const char* GetWindowStatusText(HWND hWnd) {
  Window* w = Find(hWnd);
  return w ? w->statusText.c_str() : "";
}

HWND GetParent(HWND hWnd) {
  Window* w = Find(hWnd);
  return w ? w->parent : 0;
}

BOOL SetWindowText(HWND hWnd, const char* text) {
  Window* w = Find(hWnd);
  if (!w) return 0;
  w->title = text ? text : "";
  if (w->control) {
    ControlModel& c = *w->control;
    // A caret at byte 9 moves to 4 when the new text has 4 bytes. The selection is dropped because
    // its anchor belongs to the old text.
    c.caret = std::min(c.caret, w->title.size());
    c.selecting = false;
    // A new text in a multi-line field shows from its top.
    if (c.kind == ControlKind::MultiEdit) c.firstLine = c.firstCol = 0;
  }
  Changed();
  return 1;
}

int GetWindowText(HWND hWnd, char* buf, int cchMax) {
  if (!buf || cchMax <= 0) return 0;
  Window* w = Find(hWnd);
  const std::string& s = w ? w->title : std::string();
  // One byte is kept for the terminator: with cchMax 5, "Settings" is stored as "Sett" and the
  // result is 4. An unknown handle gives an empty text.
  const std::size_t n = std::min(s.size(), (std::size_t)cchMax - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return (int)n;
}

int GetWindowTextLength(HWND hWnd) {
  Window* w = Find(hWnd);
  return w ? (int)w->title.size() : 0;
}

// ---- geometry --------------------------------------------------------------

BOOL MoveWindow(HWND hWnd, int x, int y, int cx, int cy) {
  Window* w = Find(hWnd);
  if (!w) return 0;
  cx = std::max(cx, 0);
  cy = std::max(cy, 0);
  // Compared before the rectangle is overwritten, so that a pure move sends no WM_SIZE.
  const bool resized = w->rect.right - w->rect.left != cx || w->rect.bottom - w->rect.top != cy;
  w->rect = {x, y, x + cx, y + cy};
  if (w->control && w->control->kind == ControlKind::ComboBox) {
    // The field is one row; what is asked for below it is the list.
    w->control->dropRows = std::max(0, cy - 1);
    // Asked for 6 rows, the box keeps 1 and its list gets 5; asked for 0, both get 0.
    w->rect.bottom = y + std::min(cy, 1);
  }
  Changed();
  if (resized && !w->control) {
    RECT client;
    GetClientRect(hWnd, &client);
    // WM_SIZE carries the client size, not the outer one: a window of 80 by 25 cells with a menu
    // bar reports 80 and 23.
    SendMessage(hWnd, WM_SIZE, IsIconic(hWnd) ? SIZE_MINIMIZED : SIZE_RESTORED,
                MAKELPARAM((unsigned)client.right, (unsigned)client.bottom));
  }
  return 1;
}

BOOL GetWindowRect(HWND hWnd, RECT* r) {
  Window* w = Find(hWnd);
  if (!w || !r) return 0;
  *r = w->rect;
  return 1;
}

BOOL GetClientRect(HWND hWnd, RECT* r) {
  Window* w = Find(hWnd);
  if (!w || !r) return 0;
  const int cx = w->rect.right - w->rect.left;
  int cy = w->rect.bottom - w->rect.top;
  if (!w->control) cy = std::max(0, cy - 1 - (w->menu.empty() ? 0 : 1));  // caption and menu bar
  *r = {0, 0, cx, cy};
  return 1;
}

// ---- painting ----------------------------------------------------------------

void BeginPaint(HWND hWnd) {
  // The picture is rebuilt between BeginPaint and EndPaint. TextOut only appends to it, and the
  // change count rises once, in EndPaint.
  if (Window* w = Find(hWnd)) w->picture.clear();
}

void TextOut(HWND hWnd, int x, int y, const char* text) {
  if (Window* w = Find(hWnd)) w->picture.push_back({x, y, text ? text : ""});
}

void EndPaint(HWND) {
  Changed();
}

const std::vector<PaintedText>& GetPaintedText(HWND hWnd) {
  Window* w = Find(hWnd);
  return w ? w->picture : noPicture;
}

// ---- menus -------------------------------------------------------------------

BOOL SetMenu(HWND hWnd, const MenuItem* items, int count) {
  Window* w = Find(hWnd);
  if (!w) return 0;
  // A null `items` or a negative count gives an empty range, which removes the menu. GetClientRect
  // then counts one row more.
  w->menu.assign(items, items + (items ? std::max(count, 0) : 0));
  Changed();
  return 1;
}

const std::vector<MenuItem>& GetMenuItems(HWND hWnd) {
  Window* w = Find(hWnd);
  return w ? w->menu : noMenu;
}

// Gives the lower-case character after the first '&': "E&xit" gives 'x'. Without an '&', or with
// one at the very end, the result is 0.
char MenuAccelerator(const char* text) {
  const char* amp = text ? std::strchr(text, '&') : nullptr;
  return amp && amp[1] ? (char)std::tolower((unsigned char)amp[1]) : 0;
}

BOOL ChooseMenuItem(HWND hWnd, const char* menu, const char* item) {
  for (const MenuItem& m : GetMenuItems(hWnd)) {
    // A null `menu` matches just the entries that have no menu name. The first match posts its
    // command instead of sending it, so the handler has not run yet when this returns.
    const bool sameMenu = menu ? SameMenuText(m.menu, menu) : m.menu == nullptr;
    if (sameMenu && m.item && SameMenuText(m.item, item)) return PostMessage(hWnd, WM_COMMAND, m.command, 0);
  }
  return 0;
}
