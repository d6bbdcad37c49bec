// Windows as models: the handle table with window procedures and
// subclassing, messages sent to a window, show state, scroll bar, the
// marks for repainting, and the focus.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/msgloop.h"
#include "platform/winapi.h"
#include "platform/window_model.h"

namespace winmodel {

std::map<HWND, Window> windows;
HWND focusWindow = 0;

namespace {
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

}  // namespace winmodel

using namespace winmodel;

// ---- windows -------------------------------------------------------------

HWND CreateWindowModel(const char* className, const char* title, WindowProc proc, HWND parent) {
  const HWND h = NewWindow(className, title, proc, parent);
  if (SendMessage(h, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(h);
    return 0;
  }
  return h;
}

BOOL DestroyWindow(HWND hWnd) {
  Window* w = Find(hWnd);
  if (!w || w->destroying) return 0;
  w->destroying = true;
  SendMessage(hWnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  for (const auto& [h, c] : windows)
    if (c.parent == hWnd) children.push_back(h);
  for (HWND c : children) DestroyWindow(c);
  msgloop::KillWindowTimers(hWnd);
  if (focusWindow == hWnd) focusWindow = 0;
  windows.erase(hWnd);
  return 1;
}

BOOL IsWindow(HWND hWnd) {
  return Find(hWnd) != nullptr;
}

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
  const BOOL wasVisible = w->show != SW_HIDE;
  w->show = nCmdShow;
  return wasVisible;
}

BOOL IsIconic(HWND hWnd) {
  Window* w = Find(hWnd);
  return w && (w->show == SW_SHOWMINIMIZED || w->show == SW_SHOWMINNOACTIVE);
}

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
  w->dirty = false;
  SendMessage(hWnd, WM_PAINT, 0, 0);
}

bool msgloop::PaintPending() {
  return std::any_of(windows.begin(), windows.end(), [](const auto& e) { return e.second.dirty; });
}

void msgloop::PaintDirtyWindows() {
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
  focusWindow = IsWindow(hCtl) ? hCtl : 0;
  ControlModel* c = FindControl(previous);
  if (!c) return;
  if (c->kind == ControlKind::ComboBox)
    Notify(previous, CBN_KILLFOCUS);
  else if (c->kind == ControlKind::Edit || c->kind == ControlKind::Password)
    Notify(previous, EN_KILLFOCUS);
}

HWND GetFocus() {
  return IsWindow(focusWindow) ? focusWindow : 0;
}
