// The terminal front end: draws the window models with ncurses and feeds
// them the keys and mouse clicks of the person at the terminal. The main
// window fills the screen (title line, menu bar, log pane); other windows
// and dialogs are drawn over it at their cells, message boxes are small
// dialogs of their own. The terminal is one more descriptor of the event
// loop, so sockets and timers keep running while a dialog is open. The
// screen is redrawn from the models after each round of the loop; text is
// never sent raw: control characters, escape sequences and bytes that are
// not UTF-8 appear as visible substitutes.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/cells.h"
#include "platform/files.h"
#include "platform/frontend.h"
#include "platform/msgloop.h"
#include "platform/winapi.h"
#include "platform/window_model.h"

#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <ncurses.h>

using namespace winmodel;

namespace {

// ---- colours -----------------------------------------------------------------

enum Pair : short {
  P_DESK = 1,  // the main window's client area (the Parts' dark grey)
  P_TITLE,     // title line and window captions
  P_MENU,      // menu bar and pull-downs
  P_MENUSEL,   // the highlighted menu entry
  P_WINDOW,    // client area of windows and dialogs (light grey)
  P_FIELD,     // text fields and lists
  P_FOCUS,     // the control with the focus
  P_SUBST,     // substitutes for what cannot be shown
};

bool colours = false;

attr_t Attr(Pair p) {
  if (colours) return COLOR_PAIR(p);
  switch (p) {
    case P_TITLE:
    case P_MENUSEL:
    case P_FOCUS:
      return A_REVERSE;
    case P_FIELD:
      return A_UNDERLINE;
    case P_SUBST:
      return A_BOLD;
    default:
      return A_NORMAL;
  }
}

void SetUpColours() {
  if (!has_colors() || start_color() != OK) return;
  colours = true;
  use_default_colors();
  const bool many = COLORS >= 256;
  const short dark = many ? 244 : COLOR_BLACK;   // RGB 128
  const short light = many ? 250 : COLOR_WHITE;  // RGB 192
  const short white = many ? 231 : COLOR_WHITE;
  const short deskText = many ? COLOR_BLACK : COLOR_WHITE;
  init_pair(P_DESK, deskText, dark);
  init_pair(P_TITLE, COLOR_WHITE, COLOR_BLUE);
  init_pair(P_MENU, COLOR_BLACK, light);
  init_pair(P_MENUSEL, COLOR_WHITE, COLOR_BLACK);
  init_pair(P_WINDOW, COLOR_BLACK, light);
  init_pair(P_FIELD, COLOR_BLACK, many ? white : COLOR_CYAN);
  init_pair(P_FOCUS, COLOR_WHITE, COLOR_BLUE);
  init_pair(P_SUBST, COLOR_RED, many ? white : COLOR_CYAN);
}

// ---- text that is safe to show ------------------------------------------------

bool utf8Terminal = false;

struct Cell {
  wchar_t ch;
  bool substitute;  // drawn in P_SUBST
};

// Decodes `s` into cells to draw. Control characters (C0, DEL, C1) become
// the Control Pictures symbols, bytes that are not UTF-8 the replacement
// character; on a terminal without UTF-8 every non-ASCII character becomes
// '?' and control characters '^' and a letter.
std::vector<Cell> Visible(const std::string& s) {
  std::vector<Cell> out;
  const unsigned char* p = (const unsigned char*)s.data();
  const unsigned char* end = p + s.size();
  while (p < end) {
    unsigned cp = *p;
    int len = 1;
    bool bad = false;
    if (cp >= 0x80) {
      int more = cp >= 0xF0 && cp < 0xF5 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC2 && cp < 0xE0 ? 1 : -1;
      if (more < 0 || end - p <= more) {
        bad = true;
      } else {
        unsigned v = cp & (0x3F >> more);
        for (int i = 1; i <= more; ++i) {
          if ((p[i] & 0xC0) != 0x80) bad = true;
          v = (v << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        if (!bad && ((more == 2 && v < 0x800) || (more == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
                     (v >= 0xD800 && v <= 0xDFFF)))
          bad = true;
        if (!bad) {
          cp = v;
          len = more + 1;
        }
      }
    }
    p += len;
    if (bad) {
      out.push_back({utf8Terminal ? (wchar_t)0xFFFD : L'?', true});
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      if (utf8Terminal) {
        out.push_back({(wchar_t)(cp == 0x7F ? 0x2421 : 0x2400 + cp), true});
      } else {
        out.push_back({L'^', true});
        out.push_back({(wchar_t)(cp == 0x7F ? '?' : cp + 64), true});
      }
      continue;
    }
    if (cp >= 0x80 && cp < 0xA0) {
      out.push_back({utf8Terminal ? (wchar_t)0xFFFD : L'?', true});
      continue;
    }
    if (cp >= 0x80 && !utf8Terminal) {
      out.push_back({L'?', true});
      continue;
    }
    const int width = wcwidth((wchar_t)cp);
    if (width < 0) {
      out.push_back({(wchar_t)0xFFFD, true});
    } else if (width == 0) {
      continue;  // combining marks are dropped rather than stacked
    } else {
      out.push_back({(wchar_t)cp, false});
      if (width == 2) out.push_back({0, false});  // the second half of a wide character
    }
  }
  return out;
}

// One character cell. The colour pair travels apart from the other
// attributes: setcchar takes it from its own argument, not from `attr`.
void PutCell(int y, int x, wchar_t ch, attr_t attr) {
  wchar_t wc[2] = {ch, 0};
  cchar_t cc;
  setcchar(&cc, wc, attr & ~A_COLOR, (short)PAIR_NUMBER(attr), nullptr);
  mvwadd_wch(stdscr, y, x, &cc);
}

// Draws at most `width` cells of `s` at (y, x), starting at cell `from`.
void PutText(int y, int x, const std::string& s, int width, attr_t attr, int from = 0) {
  if (y < 0 || y >= LINES || width <= 0) return;
  const std::vector<Cell> cells = Visible(s);
  int col = x;
  for (std::size_t i = (std::size_t)std::max(from, 0); i < cells.size() && col < x + width; ++i) {
    const Cell& c = cells[i];
    if (c.ch == 0) continue;  // second half, already drawn
    const bool wide = i + 1 < cells.size() && cells[i + 1].ch == 0 && !c.substitute;
    if (wide && col + 1 >= x + width) break;
    if (col >= 0 && col < COLS)
      PutCell(y, col, c.ch, c.substitute ? (Attr(P_SUBST) | (colours ? 0 : attr)) : attr);
    col += wide ? 2 : 1;
  }
}

int TextWidth(const std::string& s) {
  return (int)Visible(s).size();
}

// Line drawing: Unicode box characters on a UTF-8 terminal, ASCII else.
enum LineChar { L_H, L_V, L_UL, L_UR, L_LL, L_LR, L_LT, L_RT, L_UP, L_DOWN, L_SHADE };

void PutLine(int y, int x, LineChar which, attr_t attr) {
  if (y < 0 || y >= LINES || x < 0 || x >= COLS) return;
  static const wchar_t uni[] = {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518,
                                0x251C, 0x2524, 0x25B2, 0x25BC, 0x2592};
  static const char ascii[] = {'-', '|', '+', '+', '+', '+', '+', '+', '^', 'v', '#'};
  PutCell(y, x, utf8Terminal ? uni[which] : (wchar_t)ascii[which], attr);
}

void Fill(int y, int x, int width, attr_t attr) {
  if (y < 0 || y >= LINES) return;
  for (int c = std::max(x, 0); c < std::min(x + width, COLS); ++c) mvwaddch(stdscr, y, c, ' ' | attr);
}

void Box(int top, int left, int bottom, int right, attr_t attr) {
  for (int x = left + 1; x < right; ++x) {
    PutLine(top, x, L_H, attr);
    PutLine(bottom, x, L_H, attr);
  }
  for (int y = top + 1; y < bottom; ++y) {
    PutLine(y, left, L_V, attr);
    PutLine(y, right, L_V, attr);
  }
  PutLine(top, left, L_UL, attr);
  PutLine(top, right, L_UR, attr);
  PutLine(bottom, left, L_LL, attr);
  PutLine(bottom, right, L_LR, attr);
}

// A text with its "&" marks taken out; `accel` gets the marked position.
std::string MenuText(const char* text, int* accel = nullptr) {
  std::string out;
  if (accel) *accel = -1;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '&' && p[1]) {
      if (accel) *accel = TextWidth(out);  // in cells
      ++p;
    }
    out += *p;
  }
  return out;
}

// ---- the menu bar --------------------------------------------------------------

struct BarEntry {
  std::string text;  // with its & mark
  bool command;      // an item on the bar itself
  unsigned id;
  std::vector<const MenuItem*> items;
  int x = 0, width = 0;
};

std::vector<BarEntry> BarOf(HWND hWnd) {
  std::vector<BarEntry> bar;
  for (const MenuItem& m : GetMenuItems(hWnd)) {
    if (!m.menu) {
      bar.push_back({m.item ? m.item : "", true, m.command, {}});
      continue;
    }
    auto it = std::find_if(bar.begin(), bar.end(),
                           [&](const BarEntry& b) { return !b.command && b.text == m.menu; });
    if (it == bar.end()) {
      bar.push_back({m.menu, false, 0, {}});
      it = bar.end() - 1;
    }
    it->items.push_back(&m);
  }
  int x = 1;
  for (BarEntry& b : bar) {
    b.x = x;
    b.width = TextWidth(MenuText(b.text.c_str())) + 2;
    x += b.width;
  }
  return bar;
}

// ---- the front end ---------------------------------------------------------------

volatile sig_atomic_t terminalUp = 0;
volatile sig_atomic_t suspended = 0;  // a child holds the terminal
struct termios savedTermios;
bool haveSavedTermios = false;
int ttyOut = -1;  // the terminal, duplicated from standard output
int ttyIn = -1;
bool terminalGone = false;     // the terminal hung up under us
char leaveSequence[128] = "";  // what puts the screen back, for signal handlers
int resizePipe[2] = {-1, -1};

// Async-signal-safe: the terminal modes and screen as they were.
void EmergencyRestore() {
  if (!terminalUp) return;
  terminalUp = 0;
  if (suspended) return;  // the screen is the child's, the modes are the shell's
  if (ttyOut >= 0) {
    [[maybe_unused]] ssize_t r = write(ttyOut, leaveSequence, std::strlen(leaveSequence));
  }
  if (haveSavedTermios) tcsetattr(ttyIn, TCSANOW, &savedTermios);
}

void OnCrash(int sig) {
  EmergencyRestore();
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnResize(int) {
  const unsigned char b = 1;
  [[maybe_unused]] ssize_t r = write(resizePipe[1], &b, 1);
}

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
    for (const auto& [h, w] : windows)
      if (h != hWnd && !w.control && !w.dialog) return;
    windows[hWnd].rect = {0, 0, COLS, LINES};
    windows[hWnd].dirty = true;  // its first paint is owed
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

TerminalFrontEnd* instance = nullptr;

bool HasControls(HWND h) {
  return !Children(h).empty();
}

// The top-level windows beside the main window (not dialogs), in creation
// order; minimized ones only when asked for.
std::vector<HWND> OtherTops(HWND main, bool withMinimized) {
  std::vector<HWND> tops;
  for (const auto& [h, w] : windows)
    if (!w.control && h != main && !w.dialog && w.show != SW_HIDE && (withMinimized || !IsIconic(h)))
      tops.push_back(h);
  return tops;
}

HWND FirstFocusable(HWND top) {
  for (HWND k : Children(top)) {
    ControlModel* c = FindControl(k);
    Window* w = Find(k);
    if (c && w && w->show != SW_HIDE && TakesFocus(c->kind)) return k;
  }
  return 0;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kBase64[(v >> k) & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const unsigned v = (unsigned char)in[i] << 16 | (two ? (unsigned char)in[i + 1] << 8 : 0);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += two ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool TerminalFrontEnd::Start() {
  ttyIn = STDIN_FILENO;
  if (tcgetattr(ttyIn, &savedTermios) == 0) haveSavedTermios = true;
  std::setlocale(LC_ALL, "");
  utf8Terminal = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  ttyOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (ttyOut < 0) return false;
  std::FILE* out = fdopen(ttyOut, "w");
  if (!out) return false;
  SCREEN* screen = newterm(nullptr, out, stdin);
  if (!screen) {
    std::fclose(out);
    ttyOut = -1;
    return false;
  }
  set_term(screen);
  // What is written to standard output or error from now on (our own
  // stray prints, the programs we start) must not go over the screen.
  std::fflush(stdout);
  std::fflush(stderr);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    close(devnull);
  }
  cbreak();  // Ctrl-C stays the close request
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED, nullptr);
  mouseinterval(0);
  SetUpColours();
  curs_set(0);

  std::string leave;
  for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
    const char* s = tigetstr(cap);
    if (s && s != (char*)-1) leave += s;
  }
  leave += "\033[?1000l\033[?1002l\033[?1006l\r\n";
  std::snprintf(leaveSequence, sizeof leaveSequence, "%s", leave.c_str());
  terminalUp = 1;

  struct sigaction sa {};
  sa.sa_handler = OnCrash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  // Every signal whose default ends the program and that the event loop
  // does not take: the screen is put back, then the signal does what it
  // would have done. One that was ignored at start (nohup) stays ignored.
  for (int sig :
       {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGQUIT, SIGHUP, SIGXCPU, SIGXFSZ}) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  msgloop::SetEmergencyRestore(EmergencyRestore);
  if (pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction wa {};
    wa.sa_handler = OnResize;
    sigemptyset(&wa.sa_mask);
    wa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &wa, nullptr);
    msgloop::WatchFd(resizePipe[0], POLLIN, [this](int fd, short) {
      unsigned char buf[32];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      Resized();
    });
  }
  msgloop::WatchFd(ttyIn, POLLIN, [this](int, short revents) {
    DrainInput();
    // The terminal went away (its window closed, the connection dropped)
    // without a hang-up signal reaching us: poll would report it at once
    // for ever. Stop reading it and close the program as SIGTERM does, so
    // that a server still writes its sessions back.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      msgloop::WatchFd(ttyIn, 0);
      terminalGone = true;
      raise(SIGTERM);
    }
  });
  msgloop::SetIdleHook([this] {
    DrainInput();
    Redraw();
  });
  std::atexit([] {
    if (instance) instance->Stop();
  });
  return true;
}

void TerminalFrontEnd::Stop() {
  if (!terminalUp) return;
  terminalUp = 0;
  msgloop::SetIdleHook(nullptr);
  msgloop::UnwatchFd(ttyIn);
  if (suspended) return;  // the terminal is the child's: leave its modes alone
  endwin();
  if (ttyOut >= 0) {
    [[maybe_unused]] ssize_t r = write(ttyOut, "\033[?1000l", 8);
    dup2(ttyOut, STDOUT_FILENO);
    dup2(ttyOut, STDERR_FILENO);
  }
  if (haveSavedTermios) tcsetattr(ttyIn, TCSANOW, &savedTermios);
}

bool TerminalFrontEnd::Suspend(int* in, int* out) {
  if (!terminalUp || suspended) return false;
  CloseMenu();
  suspended = 1;
  msgloop::WatchFd(ttyIn, 0);  // the child reads the keys now
  endwin();                    // shell modes, normal screen, no mouse reports
  [[maybe_unused]] ssize_t r = write(ttyOut, "\033[?1000l\033[?1002l\033[?1006l", 24);
  *in = ttyIn;
  *out = ttyOut;
  return true;
}

void TerminalFrontEnd::Resume() {
  if (!suspended) return;
  suspended = 0;
  if (!terminalUp) return;
  // The child may have left the terminal in any mode: ours again, then the
  // whole screen drawn afresh at the terminal's size of now.
  reset_prog_mode();
  keypad(stdscr, TRUE);
  mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED, nullptr);
  if (!terminalGone) msgloop::WatchFd(ttyIn, POLLIN);
  clearok(stdscr, TRUE);
  Resized();
}

void TerminalFrontEnd::Resized() {
  if (suspended) return;  // taken up when the terminal comes back
  struct winsize ws {};
  if (ioctl(ttyOut, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    resize_term(ws.ws_row, ws.ws_col);
  wclear(stdscr);
  Redraw(true);
}

// The terminal's clipboard request (OSC 52): the terminal (or tmux) keeps
// the text for the person to paste anywhere.
void TerminalFrontEnd::ClipboardSet(const std::string& text) {
  if (ttyOut < 0) return;
  WriteAll(ttyOut, "\033]52;c;" + Base64(text) + "\a");
}

// The window that has the screen: the main window, or a log window the
// person switched to.
HWND TerminalFrontEnd::ScreenWindow() const {
  const Window* w = Find(screen_);
  if (w && w->show != SW_HIDE && !IsIconic(screen_)) return screen_;
  return GetMainWindow();
}

HWND TerminalFrontEnd::Active() const {
  if (!modal_.empty()) return modal_.back();
  const HWND top = GetTopLevelWindow(GetFocus());
  if (top && IsWindow(top)) return top;
  return GetMainWindow();
}

// The menu the keys open: the active window's own, else the main window's.
HWND TerminalFrontEnd::MenuWindow() const {
  if (!modal_.empty()) return 0;
  const HWND a = Active();
  if (a && !GetMenuItems(a).empty()) return a;
  const HWND main = GetMainWindow();
  return main && !GetMenuItems(main).empty() ? main : 0;
}

// Places the windows: the main window fills the screen; other windows keep
// their cells but stay on the screen with their frame; dialogs are centred.
void TerminalFrontEnd::Layout() {
  const HWND main = GetMainWindow();
  const HWND screen = ScreenWindow();
  for (HWND full : {main, screen}) {
    Window* w = Find(full);
    if (!w) continue;
    if (w->rect.left != 0 || w->rect.top != 0 || w->rect.right != COLS || w->rect.bottom != LINES) {
      MoveWindow(full, 0, 0, COLS, LINES);
      InvalidateRect(full);
    }
  }
  for (HWND h : OtherTops(main, false)) {
    if (h == screen) continue;
    Window* w = Find(h);
    if (!w) continue;
    int cx = w->rect.right - w->rect.left, cy = w->rect.bottom - w->rect.top;
    if (cx <= 0 || cy <= 0) continue;
    const int maxCx = std::max(1, COLS - 2), maxCy = std::max(1, LINES - 2);
    if (cx > maxCx || cy > maxCy) {
      MoveWindow(h, w->rect.left, w->rect.top, std::min(cx, maxCx), std::min(cy, maxCy));
      w = Find(h);
      if (!w) continue;
      cx = w->rect.right - w->rect.left;
      cy = w->rect.bottom - w->rect.top;
    }
    const int x = std::clamp(w->rect.left, 1, std::max(1, COLS - 1 - cx));
    const int y = std::clamp(w->rect.top, 1, std::max(1, LINES - 1 - cy));
    w->rect = {x, y, x + cx, y + cy};
  }
  for (HWND h : modal_) {
    Window* w = Find(h);
    if (!w) continue;
    const int cx = w->rect.right - w->rect.left, cy = w->rect.bottom - w->rect.top;
    const int x = std::max(1, (COLS - cx) / 2), y = std::max(1, (LINES - cy) / 2);
    w->rect = {x, y, x + cx, y + cy};
  }
}

void TerminalFrontEnd::DrawMain(HWND main) {
  Window* w = Find(main);
  if (!w) return;
  // Title line: the window's title, and its status where the window
  // would show it with an icon.
  Fill(0, 0, COLS, Attr(P_TITLE));
  std::string title = w->title;
  if (IsIconic(main)) title += " (minimized)";
  PutText(0, 1, title, COLS - 2, Attr(P_TITLE));
  // Minimized windows stand in the title line, as icons would: F6 brings
  // each in turn.
  std::string tags;
  for (HWND h : OtherTops(GetMainWindow(), true))
    if (IsIconic(h)) tags += "  [F6 " + std::string(GetWindowTitle(h)) + "]";
  std::string right = w->statusText;
  if (!tags.empty()) right = right.empty() ? tags.substr(2) : right + tags;
  if (!right.empty()) {
    const int sw = TextWidth(right);
    PutText(0, std::max(COLS - sw - 1, TextWidth(title) + 3), right, sw, Attr(P_TITLE));
  }
  int top = 1;
  if (!w->menu.empty()) {
    Fill(1, 0, COLS, Attr(P_MENU));
    for (const BarEntry& b : BarOf(main)) {
      int accel;
      const std::string t = MenuText(b.text.c_str(), &accel);
      PutText(1, b.x + 1, t, TextWidth(t), Attr(P_MENU));
      if (accel >= 0) mvwchgat(stdscr, 1, b.x + 1 + accel, 1, A_UNDERLINE | A_BOLD, P_MENU, nullptr);
    }
    top = 2;
  }
  const int rows = LINES - top;
  if (HasControls(main)) {
    // A window of controls: the light grey client area with its controls.
    for (int y = 0; y < rows; ++y) Fill(top + y, 0, COLS, Attr(P_WINDOW));
    for (const PaintedText& t : w->picture)
      if (t.y >= 0 && t.y < rows) PutText(top + t.y, t.x, t.text, COLS - t.x, Attr(P_WINDOW));
    DrawControls(main, 0, top, COLS);
    return;
  }
  for (int y = 0; y < rows; ++y) Fill(top + y, 0, COLS, Attr(P_DESK));
  const int width = w->scrollShown ? COLS - 1 : COLS;
  for (const PaintedText& t : w->picture)
    if (t.y >= 0 && t.y < rows) PutText(top + t.y, t.x, t.text, width - t.x, Attr(P_DESK));
  if (w->scrollShown && rows > 2) {
    // The bar: arrows at the ends, the thumb at the position in its range.
    PutLine(top, COLS - 1, L_UP, Attr(P_MENU));
    PutLine(LINES - 1, COLS - 1, L_DOWN, Attr(P_MENU));
    for (int y = top + 1; y < LINES - 1; ++y) PutLine(y, COLS - 1, L_SHADE, Attr(P_MENU));
    const int span = std::max(1, w->scrollMax - w->scrollMin);
    const int pos = std::clamp(w->scrollPos - w->scrollMin, 0, span);
    const int track = rows - 3;
    mvwaddch(stdscr, top + 1 + (track > 0 ? pos * track / span : 0), COLS - 1, ' ' | Attr(P_MENUSEL));
  }
}

void TerminalFrontEnd::DrawControl(HWND parent, HWND hCtl, int ox, int oy, int clientWidth) {
  Window* w = Find(hCtl);
  if (!w || !w->control || w->show == SW_HIDE) return;
  ControlModel& c = *w->control;
  const bool focused = GetFocus() == hCtl;
  int x = ox + w->rect.left, y = oy + w->rect.top;
  int width = std::max(1, w->rect.right - w->rect.left);
  int height = std::max(1, w->rect.bottom - w->rect.top);
  (void)parent;
  const auto placed = buttonPlaces_.find(hCtl);
  if (placed != buttonPlaces_.end()) {
    x = ox + placed->second.first;
    width = placed->second.second;
  }
  drawnRects_[hCtl] = {x, y, x + width, y + height};
  switch (c.kind) {
    case ControlKind::Label:
      // A label may run on past its cells up to the edge of the window.
      PutText(y, x, w->title, std::max(width, ox + clientWidth - x), Attr(P_WINDOW));
      break;
    case ControlKind::Group:
      Box(y, x, y + height - 1, x + width - 1, Attr(P_WINDOW));
      if (!w->title.empty()) PutText(y, x + 2, " " + w->title + " ", width - 4, Attr(P_WINDOW));
      break;
    case ControlKind::Button:
    case ControlKind::DefButton: {
      int accel;
      const std::string t = MenuText(w->title.c_str(), &accel);
      const std::string face = c.kind == ControlKind::DefButton ? "<" + t + ">" : "[" + t + "]";
      const int fw = std::max(width, TextWidth(face));
      const attr_t a = focused ? Attr(P_FOCUS) : Attr(P_MENU) | A_BOLD;
      Fill(y, x, fw, a);
      PutText(y, x + (fw - TextWidth(face)) / 2, face, fw, a);
      // The button's key: its marked letter, underlined (Alt+letter).
      if (accel >= 0)
        mvwchgat(stdscr, y, x + (fw - TextWidth(face)) / 2 + 1 + accel, 1,
                 (colours ? (focused ? A_NORMAL : A_BOLD) : a) | A_UNDERLINE,
                 colours ? (focused ? P_FOCUS : P_MENU) : 0, nullptr);
      drawnRects_[hCtl].right = x + fw;
      if (focused) {
        cursorY_ = y;
        cursorX_ = x + (fw - TextWidth(face)) / 2 + 1;
      }
      break;
    }
    case ControlKind::Check: {
      const std::string face = std::string(c.check ? "[x] " : "[ ] ") + MenuText(w->title.c_str());
      PutText(y, x, face, std::max(width, TextWidth(face)), focused ? Attr(P_FOCUS) : Attr(P_WINDOW));
      if (focused) {
        cursorY_ = y;
        cursorX_ = x + 1;
      }
      break;
    }
    case ControlKind::Edit:
    case ControlKind::Password:
    case ControlKind::ComboBox: {
      const bool combo = c.kind == ControlKind::ComboBox;
      const int fieldWidth = combo ? std::max(1, width - 1) : width;
      std::string shown = w->title;
      std::size_t caretChars = 0;
      {
        std::string before = w->title.substr(0, std::min(c.caret, w->title.size()));
        caretChars = Visible(before).size();
      }
      if (c.kind == ControlKind::Password) {
        shown.assign(Visible(w->title).size(), '*');
      }
      // Keep the caret in view.
      if ((int)caretChars < c.firstCol) c.firstCol = (int)caretChars;
      if ((int)caretChars >= c.firstCol + fieldWidth) c.firstCol = (int)caretChars - fieldWidth + 1;
      const attr_t a = focused ? Attr(P_FOCUS) : Attr(P_FIELD);
      // The field's cells are marked, so that it shows without colours.
      for (int i = 0; i < fieldWidth; ++i) mvwaddch(stdscr, y, x + i, '_' | a);
      PutText(y, x, shown, fieldWidth, a, c.firstCol);
      if (combo) PutLine(y, x + fieldWidth, L_DOWN, Attr(P_MENU));
      if (focused) {
        cursorY_ = y;
        cursorX_ = x + (int)caretChars - c.firstCol;
      }
      break;
    }
    case ControlKind::MultiEdit: {
      std::vector<std::string> lines;
      std::vector<std::size_t> starts;
      std::size_t start = 0;
      int caretLine = 0, caretCol = 0;
      const std::string& s = w->title;
      for (;;) {
        std::size_t nl = s.find('\n', start);
        const std::size_t end = nl == std::string::npos ? s.size() : nl;
        std::string line = s.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (c.caret >= start && (c.caret <= end || nl == std::string::npos)) {
          caretLine = (int)lines.size();
          caretCol = (int)Visible(s.substr(start, std::min(c.caret, start + line.size()) - start)).size();
        }
        lines.push_back(line);
        starts.push_back(start);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      // The border is inside the control's cells, as a bordered edit has it.
      const attr_t a = Attr(P_FIELD);
      if (height >= 3 && width >= 3) {
        Box(y, x, y + height - 1, x + width - 1, focused ? Attr(P_FOCUS) : Attr(P_WINDOW));
        y += 1;
        x += 1;
        height -= 2;
        width -= 2;
      }
      const bool bar = (int)lines.size() > height;
      const int textWidth = bar ? width - 1 : width;
      if (caretLine < c.firstLine) c.firstLine = caretLine;
      if (caretLine >= c.firstLine + height) c.firstLine = caretLine - height + 1;
      if (caretCol < c.firstCol) c.firstCol = caretCol;
      if (caretCol >= c.firstCol + textWidth) c.firstCol = caretCol - textWidth + 1;
      std::size_t selFrom = 0, selTo = 0;
      SendMessage(hCtl, EM_GETSEL, (WPARAM)&selFrom, (LPARAM)&selTo);
      for (int r = 0; r < height; ++r) {
        Fill(y + r, x, textWidth, a);
        const int li = c.firstLine + r;
        if (li >= (int)lines.size()) continue;
        const std::string& line = lines[(std::size_t)li];
        PutText(y + r, x, line, textWidth, a, c.firstCol);
        // The selected part of the line in reverse.
        const std::size_t ls = starts[(std::size_t)li];
        const std::size_t from = std::max(selFrom, ls), to = std::min(selTo, ls + line.size());
        if (from >= to) continue;
        const int c0 = std::clamp((int)Visible(line.substr(0, from - ls)).size() - c.firstCol, 0, textWidth);
        const int c1 = std::clamp((int)Visible(line.substr(0, to - ls)).size() - c.firstCol, 0, textWidth);
        if (c1 > c0)
          mvwchgat(stdscr, y + r, x + c0, c1 - c0, colours ? A_NORMAL : A_REVERSE, colours ? P_MENUSEL : 0,
                   nullptr);
      }
      if (bar) {
        for (int r = 0; r < height; ++r) PutLine(y + r, x + width - 1, L_SHADE, Attr(P_MENU));
        const int thumb =
            (int)((long)c.firstLine * std::max(0, height - 1) / std::max(1, (int)lines.size() - height));
        mvwaddch(stdscr, y + std::min(thumb, height - 1), x + width - 1, ' ' | Attr(P_MENUSEL));
      }
      if (focused) {
        cursorY_ = y + caretLine - c.firstLine;
        cursorX_ = x + caretCol - c.firstCol;
      }
      break;
    }
    case ControlKind::ListBox: {
      if (c.cursel >= 0 && c.cursel < c.firstLine) c.firstLine = c.cursel;
      if (c.cursel >= c.firstLine + height) c.firstLine = c.cursel - height + 1;
      const int count = (int)c.items.size();
      c.firstLine = std::clamp(c.firstLine, 0, std::max(0, count - height));
      // A list longer than its rows has a scroll bar in its last column.
      const bool bar = count > height && width > 1;
      const int textWidth = bar ? width - 1 : width;
      for (int r = 0; r < height; ++r) {
        const int i = c.firstLine + r;
        const bool sel = i == c.cursel;
        const attr_t a = sel ? (focused ? Attr(P_FOCUS) : Attr(P_MENUSEL)) : Attr(P_FIELD);
        Fill(y + r, x, textWidth, a);
        if (i < count) PutText(y + r, x, c.items[(std::size_t)i], textWidth, a);
      }
      if (bar) {
        for (int r = 0; r < height; ++r) PutLine(y + r, x + width - 1, L_SHADE, Attr(P_MENU));
        const int thumb = (int)((long)c.firstLine * std::max(0, height - 1) / std::max(1, count - height));
        mvwaddch(stdscr, y + std::min(thumb, height - 1), x + width - 1, ' ' | Attr(P_MENUSEL));
      }
      if (focused) {
        cursorY_ = y + std::max(0, c.cursel - c.firstLine);
        cursorX_ = x;
      }
      break;
    }
  }
}

void TerminalFrontEnd::DrawDropDown(HWND hCtl, int ox, int oy) {
  Window* w = Find(hCtl);
  if (!w || !w->control || !w->control->dropped) return;
  ControlModel& c = *w->control;
  const int x = ox + w->rect.left, y = oy + w->rect.bottom;
  const int width = std::max(1, w->rect.right - w->rect.left);
  const int rows = std::max(1, std::min(c.dropRows > 0 ? c.dropRows : 5, std::max(1, (int)c.items.size())));
  if (c.cursel >= 0 && c.cursel < c.firstLine) c.firstLine = c.cursel;
  if (c.cursel >= c.firstLine + rows) c.firstLine = c.cursel - rows + 1;
  for (int r = 0; r < rows; ++r) {
    const int i = c.firstLine + r;
    const attr_t a = i == c.cursel ? Attr(P_MENUSEL) : Attr(P_MENU);
    Fill(y + r, x, width, a);
    if (i < (int)c.items.size()) PutText(y + r, x, c.items[(std::size_t)i], width, a);
  }
}

void TerminalFrontEnd::DrawWindow(HWND hWnd, bool isDialog) {
  Window* w = Find(hWnd);
  if (!w) return;
  const RECT r = w->rect;
  const int cx = r.right - r.left, cy = r.bottom - r.top;
  if (cx <= 0 || cy <= 0) return;
  (void)isDialog;
  // The frame: the caption row on top, a line left, right and below.
  const attr_t body = Attr(P_WINDOW);
  for (int y = r.top; y <= r.bottom; ++y) Fill(y, r.left - 1, cx + 2, body);
  Box(r.top, r.left - 1, r.bottom, r.right, body);
  const bool active = Active() == hWnd;
  const attr_t cap = active ? Attr(P_TITLE) : Attr(P_MENU) | A_REVERSE;
  Fill(r.top, r.left, cx, cap);
  const std::string caption = w->title;
  PutText(r.top, r.left + std::max(0, (cx - TextWidth(caption)) / 2), caption, cx, cap);
  RECT client{};
  GetClientRect(hWnd, &client);
  const int oy = r.top + (cy - client.bottom), ox = r.left;
  for (const PaintedText& t : w->picture)
    if (t.y >= 0 && t.y < client.bottom) PutText(oy + t.y, ox + t.x, t.text, cx - t.x, body);
  DrawControls(hWnd, ox, oy, cx);
}

// The controls of a window whose client area starts at (ox, oy). Buttons
// in one row whose faces do not fit their cells are moved right, in their
// order, so that no face covers another.
void TerminalFrontEnd::DrawControls(HWND hWnd, int ox, int oy, int clientWidth) {
  const std::vector<HWND> kids = Children(hWnd);
  buttonPlaces_.clear();
  std::map<int, std::vector<HWND>> rows;
  for (HWND k : kids) {
    ControlModel* c = FindControl(k);
    if (c && (c->kind == ControlKind::Button || c->kind == ControlKind::DefButton))
      rows[Find(k)->rect.top].push_back(k);
  }
  for (auto& [row, buttons] : rows) {
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](HWND a, HWND b) { return Find(a)->rect.left < Find(b)->rect.left; });
    int end = 0, faceEnd = 0;
    for (HWND k : buttons) {
      const Window* w = Find(k);
      const int face = TextWidth(MenuText(w->title.c_str())) + 2;
      const int width = std::max(w->rect.right - w->rect.left, face);
      int x = std::max(w->rect.left, end);
      // Moved past the window's edge (cells that overlap by the rounding
      // of dialog units): back as far as the faces allow.
      if (x > w->rect.left && x + width > clientWidth)
        x = std::max({w->rect.left, clientWidth - width, faceEnd - (width - face) / 2});
      buttonPlaces_[k] = {x, width};
      end = x + width;
      faceEnd = x + (width - face) / 2 + face;
    }
  }
  // Labels and groups first: the fields are drawn over any label that runs
  // into them.
  for (HWND k : kids) {
    ControlModel* c = FindControl(k);
    if (c && (c->kind == ControlKind::Label || c->kind == ControlKind::Group))
      DrawControl(hWnd, k, ox, oy, clientWidth);
  }
  for (HWND k : kids) {
    ControlModel* c = FindControl(k);
    if (c && c->kind != ControlKind::Label && c->kind != ControlKind::Group)
      DrawControl(hWnd, k, ox, oy, clientWidth);
  }
  for (HWND k : kids) DrawDropDown(k, ox, oy);
  buttonPlaces_.clear();
}

void TerminalFrontEnd::DrawMenu() {
  if (!menuOwner_ || !IsWindow(menuOwner_)) return;
  const std::vector<BarEntry> bar = BarOf(menuOwner_);
  if (menuEntry_ < 0 || menuEntry_ >= (int)bar.size()) return;
  const int row = 1;
  const BarEntry& b = bar[(std::size_t)menuEntry_];
  const std::string t = MenuText(b.text.c_str());
  Fill(row, b.x, b.width, Attr(P_MENUSEL));
  PutText(row, b.x + 1, t, TextWidth(t), Attr(P_MENUSEL));
  if (b.command) return;
  int width = 0;
  for (const MenuItem* m : b.items) width = std::max(width, m->item ? TextWidth(MenuText(m->item)) : 0);
  width += 4;
  const int left = std::min(b.x, std::max(0, COLS - width - 2));
  const int top = row + 1;
  const int bottom = top + (int)b.items.size() + 1;
  for (int y = top; y <= bottom; ++y) Fill(y, left, width + 2, Attr(P_MENU));
  Box(top, left, bottom, left + width + 1, Attr(P_MENU));
  for (std::size_t i = 0; i < b.items.size(); ++i) {
    const int y = top + 1 + (int)i;
    const MenuItem* m = b.items[i];
    if (!m->item) {
      PutLine(y, left, L_LT, Attr(P_MENU));
      for (int x = left + 1; x <= left + width; ++x) PutLine(y, x, L_H, Attr(P_MENU));
      PutLine(y, left + width + 1, L_RT, Attr(P_MENU));
      continue;
    }
    const attr_t a = (int)i == menuItem_ ? Attr(P_MENUSEL) : Attr(P_MENU);
    Fill(y, left + 1, width, a);
    int accel;
    const std::string text = MenuText(m->item, &accel);
    PutText(y, left + 2, text, width - 2, a);
    if (accel >= 0)
      mvwchgat(stdscr, y, left + 2 + accel, 1, A_UNDERLINE | A_BOLD, (int)i == menuItem_ ? P_MENUSEL : P_MENU,
               nullptr);
  }
}

void TerminalFrontEnd::Redraw(bool force) {
  if (!terminalUp || suspended) return;
  if (!force && !dirty_ && drawn_ == changeCount) return;
  Layout();
  // Layout may have resized windows whose procedures repaint them.
  if (msgloop::PaintPending()) msgloop::PaintDirtyWindows();
  dirty_ = false;
  cursorY_ = cursorX_ = -1;
  werase(stdscr);
  drawnRects_.clear();
  const HWND main = GetMainWindow();
  const HWND screen = ScreenWindow();
  if (screen && Find(screen) && Find(screen)->show != SW_HIDE)
    DrawMain(screen);
  else
    for (int y = 0; y < LINES; ++y) Fill(y, 0, COLS, Attr(P_DESK));
  // Modeless windows, the one with the focus on top.
  const HWND active = Active();
  std::vector<HWND> tops = OtherTops(main, false);
  tops.erase(std::remove(tops.begin(), tops.end(), screen), tops.end());
  std::stable_partition(tops.begin(), tops.end(), [&](HWND h) { return h != active; });
  for (HWND h : tops) DrawWindow(h, false);
  for (HWND h : modal_) DrawWindow(h, true);
  DrawMenu();
  if (cursorY_ >= 0 && cursorX_ >= 0 && cursorY_ < LINES && cursorX_ < COLS && !menuOwner_) {
    curs_set(1);
    wmove(stdscr, cursorY_, cursorX_);
  } else {
    curs_set(0);
  }
  wnoutrefresh(stdscr);
  doupdate();
  drawn_ = changeCount;
}

// ---- input ------------------------------------------------------------------------

int VirtualKey(int code) {
  switch (code) {
    case KEY_UP:
      return VK_UP;
    case KEY_DOWN:
      return VK_DOWN;
    case KEY_LEFT:
      return VK_LEFT;
    case KEY_RIGHT:
      return VK_RIGHT;
    case KEY_HOME:
      return VK_HOME;
    case KEY_END:
      return VK_END;
    case KEY_PPAGE:
      return VK_PRIOR;
    case KEY_NPAGE:
      return VK_NEXT;
    case KEY_DC:
      return VK_DELETE;
    case KEY_BACKSPACE:
      return VK_BACK;
    case KEY_ENTER:
      return VK_RETURN;
    case KEY_BTAB:
      return VK_TAB;
    case KEY_SLEFT:
      return VK_LEFT;
    case KEY_SRIGHT:
      return VK_RIGHT;
    case KEY_SR:
      return VK_UP;
    case KEY_SF:
      return VK_DOWN;
    case KEY_SHOME:
      return VK_HOME;
    case KEY_SEND:
      return VK_END;
    case KEY_SPREVIOUS:
      return VK_PRIOR;
    case KEY_SNEXT:
      return VK_NEXT;
    default:
      if (code == KEY_F(1)) return VK_F1;
      if (code == KEY_F(2)) return VK_F2;
      if (code == KEY_F(3)) return VK_F3;
      if (code == KEY_F(4)) return VK_F4;
      if (code == KEY_F(6)) return VK_F6;
      if (code == KEY_F(10)) return VK_F10;
      return 0;
  }
}

void TerminalFrontEnd::OpenMenu(HWND owner, int entry) {
  menuOwner_ = owner;
  menuEntry_ = entry;
  menuItem_ = -1;
  const std::vector<BarEntry> bar = BarOf(owner);
  if (entry >= 0 && entry < (int)bar.size())
    for (std::size_t i = 0; i < bar[(std::size_t)entry].items.size(); ++i)
      if (bar[(std::size_t)entry].items[i]->item) {
        menuItem_ = (int)i;
        break;
      }
  dirty_ = true;
}

void TerminalFrontEnd::ChooseEntry(const BarEntry& b, int item) {
  const HWND owner = menuOwner_;
  unsigned command = b.id;
  if (!b.command) {
    if (item < 0 || item >= (int)b.items.size() || !b.items[(std::size_t)item]->item) return;
    command = b.items[(std::size_t)item]->command;
  }
  CloseMenu();
  // At once, so that keys typed ahead reach the dialog the command opens.
  SendMessage(owner, WM_COMMAND, command, 0);
}

// Keys while a menu is open. True when the key was the menu's.
bool TerminalFrontEnd::MenuKey(int vk, wint_t ch) {
  if (!menuOwner_) return false;
  if (!IsWindow(menuOwner_)) {
    CloseMenu();
    return false;
  }
  const std::vector<BarEntry> bar = BarOf(menuOwner_);
  if (bar.empty()) {
    CloseMenu();
    return true;
  }
  const BarEntry& b = bar[(std::size_t)std::clamp(menuEntry_, 0, (int)bar.size() - 1)];
  const int n = (int)b.items.size();
  auto step = [&](int dir) {
    for (int k = 0; k < n; ++k) {
      menuItem_ = ((menuItem_ < 0 ? (dir > 0 ? -1 : 0) : menuItem_) + dir + n) % n;
      if (b.items[(std::size_t)menuItem_]->item) break;
    }
  };
  dirty_ = true;
  switch (vk) {
    case VK_ESCAPE:
    case VK_F10:
      CloseMenu();
      return true;
    case VK_LEFT:
      OpenMenu(menuOwner_, (menuEntry_ + (int)bar.size() - 1) % (int)bar.size());
      return true;
    case VK_RIGHT:
      OpenMenu(menuOwner_, (menuEntry_ + 1) % (int)bar.size());
      return true;
    case VK_UP:
      if (n) step(-1);
      return true;
    case VK_DOWN:
      if (n) step(1);
      return true;
    case VK_RETURN:
    case VK_SPACE:
      ChooseEntry(b, menuItem_);
      return true;
    default:
      break;
  }
  if (ch > 0 && ch < 128 && std::isalnum((int)ch)) {
    const char letter = (char)std::tolower((int)ch);
    for (int i = 0; i < n; ++i) {
      if (MenuAccelerator(b.items[(std::size_t)i]->item) == letter) {
        ChooseEntry(b, i);
        return true;
      }
    }
    for (std::size_t i = 0; i < bar.size(); ++i) {
      if (MenuAccelerator(bar[i].text.c_str()) == letter) {
        OpenMenu(menuOwner_, (int)i);
        if (bar[i].command) ChooseEntry(bar[i], -1);
        return true;
      }
    }
  }
  return true;  // other keys are swallowed while the menu is open
}

// The main window's own keys: the log scrolls.
void TerminalFrontEnd::MainKey(HWND main, int vk) {
  switch (vk) {
    case VK_UP:
      SendMessage(main, WM_VSCROLL, SB_LINEUP, 0);
      break;
    case VK_DOWN:
      SendMessage(main, WM_VSCROLL, SB_LINEDOWN, 0);
      break;
    case VK_PRIOR:
      SendMessage(main, WM_VSCROLL, SB_PAGEUP, 0);
      break;
    case VK_NEXT:
      SendMessage(main, WM_VSCROLL, SB_PAGEDOWN, 0);
      break;
    case VK_HOME:
      SendMessage(main, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 0), 0);
      break;
    case VK_END:
      SendMessage(main, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 0xFFFF), 0);
      break;
    case VK_TAB:
      SwitchWindow();
      break;
    default:
      break;
  }
  dirty_ = true;
}

// Gives the focus to the next modeless window (or back to the main window).
// A minimized window is restored while it has the focus: a log window then
// has the screen; leaving it minimizes it again. A window of controls gets
// back the control that had the focus when the person left it.
void TerminalFrontEnd::SwitchWindow() {
  const HWND main = GetMainWindow();
  const std::vector<HWND> tops = OtherTops(main, true);
  const HWND active = Active();
  HWND next = main;
  for (std::size_t i = 0; i < tops.size(); ++i)
    if (tops[i] == active) next = i + 1 < tops.size() ? tops[i + 1] : main;
  if (active == main && !tops.empty()) next = tops.front();
  if (next == active) return;
  if (GetFocus()) lastFocus_[active] = GetFocus();
  if (active == screen_ && active != main && IsWindow(active)) {
    screen_ = 0;
    ShowWindow(active, SW_SHOWMINIMIZED);
  }
  if (IsIconic(next)) {
    ShowWindow(next, SW_SHOWNORMAL);
    if (!HasControls(next)) screen_ = next;
  }
  const auto kept = lastFocus_.find(next);
  if (kept != lastFocus_.end() && IsWindow(kept->second) && GetTopLevelWindow(kept->second) == next) {
    SetFocus(kept->second);
  } else if (const HWND first = FirstFocusable(next)) {
    SetFocus(first);
  } else {
    SetFocus(next);
  }
  InvalidateRect(next);
}

// Alt with a letter works the button of the window whose text marks that
// letter with "&", as a click would, without moving the focus.
bool TerminalFrontEnd::ButtonMnemonic(HWND top, wint_t ch) {
  if (!top || ch == 0 || ch >= 128 || !std::isalnum((int)ch)) return false;
  const char letter = (char)std::tolower((int)ch);
  for (HWND k : Children(top)) {
    ControlModel* c = FindControl(k);
    Window* w = Find(k);
    if (!c || !w || w->show == SW_HIDE) continue;
    if (c->kind != ControlKind::Button && c->kind != ControlKind::DefButton && c->kind != ControlKind::Check)
      continue;
    if (MenuAccelerator(w->title.c_str()) != letter) continue;
    SendMessage(k, WM_CHAR, ' ', 0);
    return true;
  }
  return false;
}

void TerminalFrontEnd::HandleKey(int code, wint_t wch, bool isKeyCode) {
  dirty_ = true;
  if (isKeyCode && code == KEY_RESIZE) {
    Resized();
    return;
  }
  if (isKeyCode && code == KEY_MOUSE) {
    HandleMouse();
    return;
  }
  bool alt = false;
  if (!isKeyCode && wch == 27) {
    // Esc with a key right behind it is Alt with that key.
    wint_t next;
    const int r = wget_wch(stdscr, &next);
    if (r == OK && next != 27) {
      alt = true;
      wch = next;
    } else if (r == KEY_CODE_YES) {
      HandleKey((int)next, next, true);
      return;
    }
  }
  int vk = 0;
  bool shift = false;
  if (isKeyCode) {
    vk = VirtualKey(code);
    shift = code == KEY_BTAB || code == KEY_SLEFT || code == KEY_SRIGHT || code == KEY_SR || code == KEY_SF ||
            code == KEY_SHOME || code == KEY_SEND || code == KEY_SPREVIOUS || code == KEY_SNEXT;
    if (vk == 0) return;
  } else if (!alt) {
    switch (wch) {
      case '\t':
        vk = VK_TAB;
        break;
      case '\r':
      case '\n':
        vk = VK_RETURN;
        break;
      case 27:
        vk = VK_ESCAPE;
        break;
      case 127:
      case 8:
        vk = VK_BACK;
        break;
      case 12:  // Ctrl-L: draw everything again
        wclear(stdscr);
        Redraw(true);
        return;
      case ' ':
        vk = VK_SPACE;
        break;
      default:
        break;
    }
  }

  if (MenuKey(vk, alt ? 0 : wch)) return;
  if (vk == VK_F6) {
    if (modal_.empty()) SwitchWindow();
    return;
  }

  const HWND menuWindow = MenuWindow();
  if (menuWindow && (vk == VK_F10 || alt)) {
    const std::vector<BarEntry> bar = BarOf(menuWindow);
    if (vk == VK_F10) {
      OpenMenu(menuWindow, 0);
      return;
    }
    const char letter = wch < 128 ? (char)std::tolower((int)wch) : 0;
    for (std::size_t i = 0; i < bar.size(); ++i) {
      if (letter && MenuAccelerator(bar[i].text.c_str()) == letter) {
        OpenMenu(menuWindow, (int)i);
        if (bar[i].command) ChooseEntry(bar[i], -1);
        return;
      }
    }
    if (alt) ButtonMnemonic(Active(), wch);
    return;
  }
  if (alt) {
    ButtonMnemonic(Active(), wch);
    return;
  }

  const HWND active = Active();
  const HWND focus = GetFocus();
  if (!focus || !Find(focus) || !Find(focus)->control) {
    // A window of controls with the focus on none of them: its first one
    // takes the key. A log window scrolls.
    const HWND first = modal_.empty() ? FirstFocusable(active) : 0;
    if (!first) {
      if (active && modal_.empty()) MainKey(active, vk);
      return;
    }
    SetFocus(first);
  }
  if (vk) {
    SendKey(vk, shift);
  } else if (wch >= 0x20) {
    std::string utf8;
    wchar_t wc[2] = {(wchar_t)wch, 0};
    char buf[8];
    std::mbstate_t st{};
    const std::size_t n = std::wcrtomb(buf, wc[0], &st);
    if (n != (std::size_t)-1) utf8.assign(buf, n);
    if (!utf8Terminal && wch < 0x80) utf8.assign(1, (char)wch);
    SendChars(utf8.c_str());
  }
}

void TerminalFrontEnd::HandleMouse() {
  MEVENT ev;
  if (getmouse(&ev) != OK) return;
  if (!(ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED))) return;
  const int y = ev.y, x = ev.x;
  // An open menu: a click on an item chooses it, elsewhere closes it.
  if (menuOwner_) {
    const std::vector<BarEntry> bar = BarOf(menuOwner_);
    if (menuEntry_ >= 0 && menuEntry_ < (int)bar.size()) {
      const BarEntry& b = bar[(std::size_t)menuEntry_];
      int width = 0;
      for (const MenuItem* m : b.items) width = std::max(width, m->item ? TextWidth(MenuText(m->item)) : 0);
      width += 4;
      const int left = std::min(b.x, std::max(0, COLS - width - 2));
      const int item = y - 3;
      if (!b.command && x > left && x <= left + width && item >= 0 && item < (int)b.items.size()) {
        menuItem_ = item;
        ChooseEntry(b, item);
        return;
      }
    }
    CloseMenu();
    if (y != 1) return;
  }
  // The dialog on top takes every click; outside it nothing happens.
  std::vector<HWND> candidates;
  if (!modal_.empty()) {
    candidates.push_back(modal_.back());
  } else {
    const HWND main = ScreenWindow();
    const HWND active = Active();
    std::vector<HWND> tops = OtherTops(GetMainWindow(), false);
    tops.erase(std::remove(tops.begin(), tops.end(), main), tops.end());
    std::stable_partition(tops.begin(), tops.end(), [&](HWND h) { return h != active; });
    candidates.assign(tops.rbegin(), tops.rend());
    // Below the other windows, the screen's own window of controls.
    if (main && HasControls(main)) candidates.push_back(main);
    if (main && y == 1 && !GetMenuItems(main).empty()) {
      bool inside = false;
      for (const BarEntry& b : BarOf(main))
        if (x >= b.x && x < b.x + b.width) inside = true;
      if (!inside || candidates.empty() || [&] {
            for (HWND h : candidates) {
              RECT r = Find(h)->rect;
              if (y >= r.top && y <= r.bottom && x >= r.left - 1 && x <= r.right) return false;
            }
            return true;
          }()) {
        const std::vector<BarEntry> bar = BarOf(main);
        for (std::size_t i = 0; i < bar.size(); ++i) {
          if (x >= bar[i].x && x < bar[i].x + bar[i].width) {
            OpenMenu(main, (int)i);
            if (bar[i].command) ChooseEntry(bar[i], -1);
            return;
          }
        }
      }
    }
  }
  for (HWND h : candidates) {
    Window* w = Find(h);
    if (!w) continue;
    const RECT r = w->rect;
    if (y < r.top || y > r.bottom || x < r.left - 1 || x > r.right) continue;
    for (HWND k : Children(h)) {
      Window* c = Find(k);
      if (!c || !c->control || !TakesFocus(c->control->kind) || c->show == SW_HIDE) continue;
      const auto drawn = drawnRects_.find(k);
      if (drawn == drawnRects_.end()) continue;
      const RECT cr = drawn->second;  // screen cells, as drawn
      int right = cr.right;
      if (c->control->kind == ControlKind::Check) right = std::max(right, cr.left + TextWidth(c->title) + 4);
      if (y >= cr.top && y < cr.bottom && x >= cr.left && x < right) {
        const ControlKind kind = c->control->kind;
        if (kind == ControlKind::Button || kind == ControlKind::DefButton || kind == ControlKind::Check) {
          SetFocus(k);
          SendKey(VK_SPACE);
        } else if (kind == ControlKind::ListBox) {
          SetFocus(k);
          const int index = c->control->firstLine + (y - cr.top);
          if (index >= 0 && index < (int)c->control->items.size() && index != c->control->cursel) {
            SendMessage(k, CB_SETCURSEL, (WPARAM)index, 0);
            SendMessage(h, WM_COMMAND, MAKEWPARAM((unsigned)c->control->id, LBN_SELCHANGE), (LPARAM)k);
          } else if (index == c->control->cursel) {
            SendMessage(h, WM_COMMAND, MAKEWPARAM((unsigned)c->control->id, LBN_DBLCLK), (LPARAM)k);
          }
        } else {
          SetFocus(k);
          if (kind == ControlKind::ComboBox && x == cr.right - 1) SendKey(VK_F4);
        }
        return;
      }
    }
    if (modal_.empty()) SetFocus(h == GetMainWindow() && !HasControls(h) ? h : GetFocus());
    return;
  }
  if (modal_.empty() && GetMainWindow()) SetFocus(GetMainWindow());
}

void TerminalFrontEnd::DrainInput() {
  if (!terminalUp || suspended) return;
  ++drainDepth_;
  for (;;) {
    wint_t wch = 0;
    const int r = wget_wch(stdscr, &wch);
    if (r == ERR) break;
    HandleKey(r == KEY_CODE_YES ? (int)wch : 0, wch, r == KEY_CODE_YES);
    if (!terminalUp) break;
  }
  --drainDepth_;
  Redraw();
}

void TerminalFrontEnd::RunModal(HWND hDlg, const char*) {
  CloseMenu();
  modal_.push_back(hDlg);
  const HWND owner = GetParent(hDlg);
  auto open = [hDlg] {
    Window* w = Find(hDlg);
    return w && w->dialog && !w->dialog->ended;
  };
  Redraw(true);
  // Keys typed ahead belong to the dialog.
  DrainInput();
  msgloop::RunUntil([&] {
    // The dialog goes when its owner goes or the program is ending.
    return !open() || msgloop::QuitPending() || (owner && !IsWindow(owner));
  });
  modal_.erase(std::remove(modal_.begin(), modal_.end(), hDlg), modal_.end());
  dirty_ = true;
}

// ---- message boxes -------------------------------------------------------------------

int boxResult = 0;
UINT boxFlags = 0;

BOOL MessageBoxProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      return 1;
    case WM_CLOSE:
      // Closing the box is its Cancel, or OK when that is its only button.
      EndDialog(hDlg, (boxFlags & 0x0F) == MB_OK ? IDOK : IDCANCEL);
      return 1;
    case WM_COMMAND: {
      const int id = (int)LOWORD(wParam);
      if (id == IDCANCEL && (boxFlags & 0x0F) == MB_OK) {
        EndDialog(hDlg, IDOK);
      } else if (id == IDCANCEL && (boxFlags & 0x0F) == MB_YESNO) {
        // A Yes/No box has no Cancel: Esc does nothing.
      } else if (id == IDOK || id == IDCANCEL || id == IDYES || id == IDNO) {
        EndDialog(hDlg, id);
      }
      return 1;
    }
    default:
      return 0;
  }
}

// Splits `text` into lines of at most `width` cells, at blanks where it can.
std::vector<std::string> WrapText(const std::string& text, int width) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!para.empty() && para.back() == '\r') para.pop_back();
    for (std::string& piece : WrapCells(para, width)) out.push_back(std::move(piece));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

int TerminalFrontEnd::MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags) {
  const int maxWidth = std::max(20, std::min(70, COLS - 6));
  const std::vector<std::string> lines = WrapText(text ? text : "", maxWidth);
  struct Btn {
    int id;
    const char* label;
  };
  std::vector<Btn> buttons;
  switch (flags & 0x0F) {
    case MB_OKCANCEL:
      buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
      break;
    case MB_YESNO:
      buttons = {{IDYES, "Yes"}, {IDNO, "No"}};
      break;
    case 0x0003:
      buttons = {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
      break;
    default:
      buttons = {{IDOK, "OK"}};
      break;
  }
  const int def = (flags & MB_DEFBUTTON2) && buttons.size() > 1 ? 1 : 0;
  int textWidth = TextWidth(caption ? caption : "") + 2;
  for (const std::string& l : lines) textWidth = std::max(textWidth, TextWidth(l));
  const int buttonCells = 10;
  const int width = std::max(textWidth, (int)buttons.size() * (buttonCells + 2)) + 4;
  std::vector<std::string> keep = lines;  // the template points into these
  DialogTemplate t;
  t.name = "#MESSAGEBOX";
  t.caption = caption ? caption : "";
  t.cx = width * 4;
  t.cy = ((int)lines.size() + 3) * 8;
  for (std::size_t i = 0; i < keep.size(); ++i)
    t.controls.push_back(
        {-1, ControlKind::Label, keep[i].c_str(), 8, (int)(i + 1) * 8 - 4, textWidth * 4, 8});
  const int total = (int)buttons.size() * (buttonCells + 2) - 2;
  int bx = (width - total) / 2;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    t.controls.push_back({buttons[i].id, (int)i == def ? ControlKind::DefButton : ControlKind::Button,
                          buttons[i].label, bx * 4, ((int)lines.size() + 2) * 8 - 4, buttonCells * 4, 8});
    bx += buttonCells + 2;
  }
  RegisterDialogTemplate(t);
  const UINT savedFlags = boxFlags;
  boxFlags = flags;
  // The focus starts on the default button.
  const int r = DialogBox("#MESSAGEBOX", hWnd ? hWnd : GetMainWindow(),
                          [](HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) -> BOOL {
                            if (msg == WM_INITDIALOG) {
                              for (HWND k : Children(hDlg)) {
                                ControlModel* c = FindControl(k);
                                if (c && c->kind == ControlKind::DefButton) SetFocus(k);
                              }
                              return 0;
                            }
                            return MessageBoxProc(hDlg, msg, wParam, lParam);
                          });
  boxFlags = savedFlags;
  (void)boxResult;
  return r <= 0 ? (def == 1 ? buttons[1].id : buttons[0].id) : r;
}

}  // namespace

frontend::FrontEnd* frontend::Terminal() {
  static bool tried = false;
  static TerminalFrontEnd terminal;
  if (!tried) {
    tried = true;
    if (terminal.Start()) instance = &terminal;
  }
  return instance && terminalUp ? instance : nullptr;
}
