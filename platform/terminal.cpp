// The terminal front end: draws the window models with ncurses and feeds
// them the keys and mouse clicks of the person at the terminal. The main
// window fills the screen (title line, menu bar, log pane); other windows
// and dialogs are drawn over it at their cells, message boxes are small
// dialogs of their own. The terminal is one more descriptor of the event
// loop, so sockets and timers keep running while a dialog is open. The
// screen is redrawn from the models after each round of the loop. This
// file holds the front end's start and stop, the hand-over of the terminal
// to a child and back, the layout, the redraw and the message boxes; the
// drawing is in terminal_draw.cpp, the keys and clicks in
// terminal_input.cpp.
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
#include "platform/terminal_internal.h"
#include "platform/winapi.h"
#include "platform/window_model.h"

#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <ncurses.h>

using namespace winmodel;

namespace termfe {

volatile sig_atomic_t terminalUp = 0;
volatile sig_atomic_t suspended = 0;  // a child holds the terminal
TerminalFrontEnd* instance = nullptr;

namespace {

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

}  // namespace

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

bool TerminalFrontEnd::Start() {
  ttyIn = STDIN_FILENO;
  if (tcgetattr(ttyIn, &savedTermios) == 0) haveSavedTermios = true;
  std::setlocale(LC_ALL, "");
  utf8Terminal = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  ttyOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (ttyOut < 0) return false;
  std::FILE* out = fdopen(ttyOut, "w");
  if (!out) return false;
  // ncurses reads the three bytes behind a mouse report's introducer with
  // a read() of its own, which waits when they have not come (a report cut
  // in two on its way): from a blocking descriptor the whole program, its
  // servers too, would stop there until the next keys. The keys are read
  // from the terminal opened afresh without blocking, so that such a read
  // comes back empty; standard input itself stays blocking, for the shell
  // and for the programs run on the terminal.
  std::FILE* keys = nullptr;
  const int keysFd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (keysFd >= 0 && isatty(keysFd)) keys = fdopen(keysFd, "r");
  if (!keys && keysFd >= 0) close(keysFd);
  SCREEN* screen = newterm(nullptr, out, keys ? keys : stdin);
  if (!screen) {
    if (keys) std::fclose(keys);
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

namespace {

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

}  // namespace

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

}  // namespace termfe

frontend::FrontEnd* frontend::Terminal() {
  static bool tried = false;
  static termfe::TerminalFrontEnd terminal;
  if (!tried) {
    tried = true;
    if (terminal.Start()) termfe::instance = &terminal;
  }
  return termfe::instance && termfe::terminalUp ? termfe::instance : nullptr;
}
