// Inside view of the window models, for the pieces of the platform layer
// that share them: the handle table with its procedures, the dialog
// manager with its controls, and the front ends that draw and feed them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/winapi.h"

namespace winmodel {

struct ControlModel {
  int id;
  ControlKind kind;
  unsigned check = 0;
  std::vector<std::string> items;
  int cursel = -1;
  bool sorted = false;
  bool lowercase = false;
  int limit = 0;           // characters (code points); 0 = none
  std::size_t caret = 0;   // byte offset into the text, on a character start
  bool selecting = false;  // text fields: the selection runs from anchor to caret
  std::size_t anchor = 0;
  int firstLine = 0;     // multi-line edit, list box: first row shown (front end)
  int firstCol = 0;      // one-line edit: first character shown (front end)
  int dropRows = 0;      // combo box: rows of the list when it drops down
  bool dropped = false;  // combo box: its list is open
};

struct DialogModel {
  std::string templateName;
  DialogProc proc;
  bool ended = false;
  int result = 0;
};

struct Window {
  std::string className;
  std::string title;  // a control's text
  WindowProc proc = nullptr;
  HWND parent = 0;
  int show = SW_HIDE;
  bool dirty = false;
  bool destroying = false;
  int scrollMin = 0, scrollMax = 0, scrollPos = 0;
  bool scrollShown = false;
  RECT rect{0, 0, 0, 0};  // cells: outer rectangle, or in the parent's client area
  bool dialogKeys = false;
  std::string statusText;
  std::vector<MenuItem> menu;
  std::vector<PaintedText> picture;
  std::unique_ptr<ControlModel> control;
  std::unique_ptr<DialogModel> dialog;
};

// Handles are never reused, so a message left for a destroyed window cannot
// reach a newer one.
extern std::map<HWND, Window> windows;
extern HWND focusWindow;

Window* Find(HWND h);
ControlModel* FindControl(HWND h);
// A new entry of the handle table; no message is sent.
HWND NewWindow(const char* className, const char* title, WindowProc proc, HWND parent);
// Sends the control's parent WM_COMMAND with the control's id and `code`.
void Notify(HWND hCtl, unsigned code);
bool TakesFocus(ControlKind k);
// The procedure of every control: list messages, text limits, editing keys.
LRESULT ControlProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The controls of `hWnd` in creation order (the Tab order).
std::vector<HWND> Children(HWND hWnd);
// Bumped by every change a front end shows (windows, texts, focus, menus).
extern unsigned long changeCount;
inline void Changed() {
  ++changeCount;
}

}  // namespace winmodel
