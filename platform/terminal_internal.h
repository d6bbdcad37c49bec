// Inside view of the terminal front end, for its three parts: the front
// end proper (start, stop, the hand-over of the terminal to a child,
// layout, redraw, message boxes; terminal.cpp), the drawing of windows,
// controls and menus (terminal_draw.cpp) and the keys and mouse clicks
// (terminal_input.cpp).
#pragma once

#include <signal.h>

#include <cwchar>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/frontend.h"
#include "platform/winapi.h"
#include "platform/window_model.h"

#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <ncurses.h>

namespace termfe {

// ---- control sequences (terminal_input.cpp) -------------------------------------------

// What a control sequence from the terminal means, given the bytes after
// its "Esc [": a key (an ncurses key code), a press of the left button at a
// screen cell, or nothing this program uses (a release, another button, a
// sequence it does not know).
struct SequenceInput {
  enum Kind { Nothing, Key, Press } kind = Nothing;
  int key = 0;
  int y = 0, x = 0;
};
// True once `rest` holds a whole sequence: an X10 mouse report ("M" and
// three bytes) or parameters and intermediates up to a final byte.
bool SequenceComplete(const std::string& rest);
SequenceInput DecodeSequence(const std::string& rest);

// ---- colours and text (terminal_draw.cpp) ------------------------------------------

enum Pair : short {
  P_DESK = 1,  // the main window's client area (dark grey)
  P_TITLE,     // title line and window captions
  P_MENU,      // menu bar and pull-downs
  P_MENUSEL,   // the highlighted menu entry
  P_WINDOW,    // client area of windows and dialogs (light grey)
  P_FIELD,     // text fields and lists
  P_FOCUS,     // the control with the focus
  P_SUBST,     // substitutes for what cannot be shown
};

// Colours are in use (the terminal has them); the terminal takes UTF-8.
extern bool colours;
extern bool utf8Terminal;
attr_t Attr(Pair p);
void SetUpColours();

struct Cell {
  wchar_t ch;
  bool substitute;  // drawn in P_SUBST
};
// Decodes `s` into cells to draw. Control characters (C0, DEL, C1) become
// the Control Pictures symbols, bytes that are not UTF-8 the replacement
// character; on a terminal without UTF-8 every non-ASCII character becomes
// '?' and control characters '^' and a letter.
std::vector<Cell> Visible(const std::string& s);
// One character cell.
void PutCell(int y, int x, wchar_t ch, attr_t attr);
// Draws at most `width` cells of `s` at (y, x), starting at cell `from`.
void PutText(int y, int x, const std::string& s, int width, attr_t attr, int from = 0);
int TextWidth(const std::string& s);
// Line drawing: Unicode box characters on a UTF-8 terminal, ASCII else.
enum LineChar { L_H, L_V, L_UL, L_UR, L_LL, L_LR, L_LT, L_RT, L_UP, L_DOWN, L_SHADE };
void PutLine(int y, int x, LineChar which, attr_t attr);
void Fill(int y, int x, int width, attr_t attr);
void Box(int top, int left, int bottom, int right, attr_t attr);
// A text with its "&" marks taken out; `accel` gets the marked position.
std::string MenuText(const char* text, int* accel = nullptr);

// ---- the menu bar ------------------------------------------------------------------

struct BarEntry {
  std::string text;  // with its & mark
  bool command;      // an item on the bar itself
  unsigned id;
  std::vector<const MenuItem*> items;
  int x = 0, width = 0;
};
std::vector<BarEntry> BarOf(HWND hWnd);

// ---- the front end (terminal.cpp) ------------------------------------------------

// The terminal is set up; a child holds it (Suspend).
extern volatile sig_atomic_t terminalUp;
extern volatile sig_atomic_t suspended;

class TerminalFrontEnd : public frontend::FrontEnd {
 public:
  bool Start();
  void Stop();

  void LogLine(HWND, const char*) override { dirty_ = true; }
  int MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags) override;
  void RunModal(HWND hDlg, const char* caption) override;
  void WindowShown(HWND) override { Redraw(true); }
  bool Suspend(int* in, int* out) override;
  void Resume() override;
  void WindowCreated(HWND hWnd) override {
    for (const auto& [h, w] : winmodel::windows)
      if (h != hWnd && !w.control && !w.dialog) return;
    winmodel::windows[hWnd].rect = {0, 0, COLS, LINES};
    winmodel::windows[hWnd].dirty = true;  // its first paint is owed
  }

  void ClipboardSet(const std::string& text) override;

  void Redraw(bool force = false);
  void DrainInput();
  void Resized();

 private:
  void Layout();
  HWND Active() const;
  HWND ScreenWindow() const;
  void DrawMain(HWND main);
  void DrawWindow(HWND hWnd, bool isDialog);
  void DrawControls(HWND hWnd, int ox, int oy, int clientWidth);
  void DrawControl(HWND parent, HWND hCtl, int ox, int oy, int clientWidth);
  void DrawDropDown(HWND hCtl, int ox, int oy);
  void DrawMenu();
  void PlaceCursor();
  void HandleKey(int code, wint_t wch, bool isKeyCode);
  void HandleMouse();
  // A left-button press at screen cell (y, x).
  void ClickAt(int y, int x);
  // The rest of a control sequence of which only "Esc [" came in time.
  void TakeCutSequence();
  bool MenuKey(int vk, wint_t ch);
  void OpenMenu(HWND owner, int entry);
  void CloseMenu() {
    menuOwner_ = 0;
    dirty_ = true;
  }
  void ChooseEntry(const BarEntry& b, int item);
  void MainKey(HWND main, int vk);
  void SwitchWindow();
  bool ButtonMnemonic(HWND top, wint_t ch);
  HWND MenuWindow() const;

  std::vector<HWND> modal_;  // open modal dialogs, innermost last
  HWND menuOwner_ = 0;       // the window whose menu is open, or 0
  int menuEntry_ = 0;
  int menuItem_ = -1;
  bool dirty_ = true;
  unsigned long drawn_ = ~0ul;
  int cursorY_ = -1, cursorX_ = -1;
  int drainDepth_ = 0;
  // Where each control was drawn last (screen cells), for mouse clicks.
  std::map<HWND, RECT> drawnRects_;
  // The control that had the focus in a window the person switched away from.
  std::map<HWND, HWND> lastFocus_;
  // Where the buttons of the window being drawn go: x and width in cells
  // of its client area.
  std::map<HWND, std::pair<int, int>> buttonPlaces_;
  // A log window the person switched to: it has the screen, as the main
  // window has it otherwise.
  HWND screen_ = 0;
};

extern TerminalFrontEnd* instance;

bool HasControls(HWND h);
// The top-level windows beside the main window (not dialogs), in creation
// order; minimized ones only when asked for.
std::vector<HWND> OtherTops(HWND main, bool withMinimized);
HWND FirstFocusable(HWND top);

}  // namespace termfe
