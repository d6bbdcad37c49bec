// The windowing services the programs are written against: window handles
// with window procedures and subclassing, posted and sent messages, timers,
// one event loop, message boxes and modal dialogs on dialog models. A front
// end (headless or terminal) renders the models; program logic never sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using HWND = int;  // 0 means no window
using UINT = unsigned;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using BOOL = int;
using WindowProc = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DialogProc = BOOL (*)(HWND, UINT, WPARAM, LPARAM);

// Messages
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_USER = 0x0400;

// Virtual keys (WM_KEYDOWN, WM_KEYUP wParam). WM_CHAR carries the character
// as a Unicode code point ('\t' for Tab, '\r' for Enter, 8 for Backspace).
constexpr int VK_BACK = 0x08;
constexpr int VK_TAB = 0x09;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_ESCAPE = 0x1B;
constexpr int VK_SPACE = 0x20;
constexpr int VK_PRIOR = 0x21;  // page up
constexpr int VK_NEXT = 0x22;   // page down
constexpr int VK_END = 0x23;
constexpr int VK_HOME = 0x24;
constexpr int VK_LEFT = 0x25;
constexpr int VK_UP = 0x26;
constexpr int VK_RIGHT = 0x27;
constexpr int VK_DOWN = 0x28;
constexpr int VK_DELETE = 0x2E;
constexpr int VK_F1 = 0x70;
constexpr int VK_F2 = 0x71;
constexpr int VK_F3 = 0x72;
constexpr int VK_F4 = 0x73;
constexpr int VK_F6 = 0x75;  // the terminal's "next window" key
constexpr int VK_F10 = 0x79;

// WM_SIZE wParam
constexpr int SIZE_RESTORED = 0;
constexpr int SIZE_MINIMIZED = 1;

// Scroll codes (WM_VSCROLL wParam)
constexpr int SB_LINEUP = 0;
constexpr int SB_LINEDOWN = 1;
constexpr int SB_PAGEUP = 2;
constexpr int SB_PAGEDOWN = 3;
constexpr int SB_THUMBPOSITION = 4;

// Dialog results / button ids
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Message box flags
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_DEFBUTTON2 = 0x0100;

// Show states
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMINNOACTIVE = 7;

// Combo box / list box messages and notifications (WM_COMMAND: LOWORD of
// wParam is the control id, HIWORD the notification code)
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;  // wParam: index (-1 or past the end: last)
constexpr UINT CB_SHOWDROPDOWN = 0x014F;
constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
// EM_GETSEL returns the caret offset in bytes; when wParam and lParam are
// not 0 they point to std::size_t values that get the selection's start and
// end (both the caret when nothing is selected). Shift with the caret keys
// selects in a text field.
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;      // wParam: caret offset in bytes; the selection goes
constexpr UINT EM_LINESCROLL = 0x00B6;  // lParam: lines to scroll a multi-line field down (up when < 0)
constexpr UINT EM_GETLINECOUNT = 0x00BA;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr int CB_ERR = -1;
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT LBN_SELCHANGE = 1;
constexpr UINT LBN_DBLCLK = 2;  // also Enter on a list box
constexpr UINT CBN_KILLFOCUS = 4;
constexpr UINT CBN_EDITCHANGE = 5;
constexpr UINT EN_KILLFOCUS = 0x0200;
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT BN_CLICKED = 0;

constexpr WPARAM MAKEWPARAM(unsigned lo, unsigned hi) {
  return (WPARAM)((lo & 0xFFFF) | ((hi & 0xFFFF) << 16));
}
constexpr LPARAM MAKELPARAM(unsigned lo, unsigned hi) {
  return (LPARAM)((lo & 0xFFFF) | ((hi & 0xFFFF) << 16));
}
constexpr unsigned LOWORD(std::uintptr_t v) {
  return (unsigned)(v & 0xFFFF);
}
constexpr unsigned HIWORD(std::uintptr_t v) {
  return (unsigned)((v >> 16) & 0xFFFF);
}

// ---- windows -------------------------------------------------------------

// Creates a window; WM_CREATE is sent to `proc` before this returns.
HWND CreateWindowModel(const char* className, const char* title, WindowProc proc, HWND parent = 0);
// Sends WM_DESTROY and frees the handle.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// Installs `proc` as the window's procedure and returns the previous one
// (subclassing; the new procedure passes on what it does not handle).
WindowProc SetWindowProc(HWND hWnd, WindowProc proc);
LRESULT CallWindowProc(WindowProc proc, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Default handling: WM_CLOSE destroys the window; all else returns 0.
LRESULT DefWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL IsIconic(HWND hWnd);
const char* GetWindowTitle(HWND hWnd);
// Scroll bar model of a window (the log window uses it).
void SetScrollRange(HWND hWnd, int nMin, int nMax);
void SetScrollPos(HWND hWnd, int nPos);
void ShowScrollBar(HWND hWnd, BOOL bShow);
// Marks the client area for repainting; UpdateWindow paints at once.
void InvalidateRect(HWND hWnd);
void UpdateWindow(HWND hWnd);
HWND GetParent(HWND hWnd);
// A short text the front end shows beside a top-level window's title: the
// terminal's stand-in for the window's icon. Headless ignores it.
void SetWindowStatusText(HWND hWnd, const char* text);
const char* GetWindowStatusText(HWND hWnd);
BOOL SetWindowText(HWND hWnd, const char* text);
// Copies at most cchMax-1 bytes of the window's text; their number.
int GetWindowText(HWND hWnd, char* buf, int cchMax);
int GetWindowTextLength(HWND hWnd);

// ---- geometry --------------------------------------------------------------
//
// A pixel of this platform is one character cell of the terminal. A dialog
// unit is a quarter of a cell across and an eighth of a cell down, so the
// dialog base units are 1 and 1: `x * base / 4` turns dialog units into
// cells. A top-level window's rectangle is its outer one: its first row is
// the caption, the next its menu bar when it has a menu; the client area is
// the rows below them. A control's rectangle
// is in the client area of its parent.
struct RECT {
  int left, top, right, bottom;
};
// LOWORD horizontal, HIWORD vertical base unit.
long GetDialogBaseUnits();
// Dialog units to cells, by the rule of dialog templates: a control of at
// most 14 units' height takes the one row its middle falls in; taller ones
// the rows they cover most of.
void MapDialogRect(RECT* r);
// Moves and sizes a window (cells). A top-level window whose size changes
// gets WM_SIZE with its client width and height (MAKELPARAM, cells).
BOOL MoveWindow(HWND hWnd, int x, int y, int cx, int cy);
BOOL GetWindowRect(HWND hWnd, RECT* r);
// The client area: left and top 0, right and bottom its width and height.
BOOL GetClientRect(HWND hWnd, RECT* r);

// ---- painting ----------------------------------------------------------------
//
// WM_PAINT draws text into the window's picture, which the front end shows:
// BeginPaint empties it, TextOut puts a text at a cell of the client area.
// Text from outside may hold anything: the front end shows control
// characters, escape sequences and bytes that are not UTF-8 as visible
// substitutes, never raw.
struct PaintedText {
  int x, y;
  std::string text;
};
void BeginPaint(HWND hWnd);
void TextOut(HWND hWnd, int x, int y, const char* text);
void EndPaint(HWND hWnd);
const std::vector<PaintedText>& GetPaintedText(HWND hWnd);

// ---- menus -------------------------------------------------------------------
//
// A window's menu bar as data: rows of (menu, item, command) in display
// order. Rows with the same `menu` form one pull-down; a row whose `menu`
// is nullptr stands on the bar itself (choosing it sends its command); an
// `item` of nullptr is a separator. The letter after "&" is the item's
// accelerator (Alt+letter on the bar, the letter alone in a pull-down).
struct MenuItem {
  const char* menu;
  const char* item;
  unsigned command;
};
BOOL SetMenu(HWND hWnd, const MenuItem* items, int count);
// The window's menu rows (empty when it has none).
const std::vector<MenuItem>& GetMenuItems(HWND hWnd);
// The accelerator letter of a menu text, lower case; 0 when it has none.
char MenuAccelerator(const char* text);
// Simulates the user choosing `item` of pull-down `menu` (or the bar item
// `item` when `menu` is nullptr): posts WM_COMMAND with its command. The
// texts are compared with their "&" marks. FALSE when there is no such item.
BOOL ChooseMenuItem(HWND hWnd, const char* menu, const char* item);

// ---- messages, timers, loop ----------------------------------------------

LRESULT SendMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
// Posting from a helper thread: EnableThreadPosts (on the loop's thread,
// once) makes the loop take such messages; PostMessageFromThread may then be
// called from any thread, and the message is dispatched on the loop's thread
// like a posted one (to a window that still exists when it is taken).
BOOL EnableThreadPosts();
BOOL PostMessageFromThread(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Timer `id` of `hWnd` posts WM_TIMER (wParam = id) every `ms` milliseconds.
// At most one WM_TIMER of a timer waits in the queue; setting a timer again
// restarts its period; a killed timer's queued WM_TIMER is not delivered.
unsigned SetTimer(HWND hWnd, unsigned id, unsigned ms);
BOOL KillTimer(HWND hWnd, unsigned id);
// Runs the event loop until WM_QUIT; returns the quit code. The quit is
// taken once the messages posted before it are handled; rounds run inside a
// handler (DispatchPendingEvents, blocking socket calls) leave it for the loop.
int RunMessageLoop();
// One non-blocking round: poll sockets, terminal, signals and timers once,
// then dispatch every message already queued. Used by waits that must keep
// the program responsive (lock waits, blocking socket calls).
void DispatchPendingEvents();
// Gives other programs a turn (cooperative yield).
void YieldToOthers();

// Signals: SIGTERM and SIGINT post WM_CLOSE to the main window; SIGUSR1
// posts WM_COMMAND with `usr1Command` when it is not 0. Without a main
// window the close request posts WM_QUIT. A second SIGTERM or SIGINT that
// arrives before the loop has taken the first ends the program at once, as
// without a handler (a program stuck outside its loop can still be stopped).
void SetMainWindow(HWND hWnd, unsigned usr1Command = 0);
// Headless, SIGHUP posts WM_COMMAND with `command` to the main window (a
// server reads its settings again); on a terminal a hang-up keeps ending
// the program.
void SetReloadCommand(unsigned command);
HWND GetMainWindow();

// ---- front ends ----------------------------------------------------------

// Headless is chosen when standard input is not a terminal. Headless log
// lines go to standard output, gathered while the message loop is busy and
// written out before it waits (FlushLogLines), after a tenth of a second at
// the most, and at exit.
bool IsHeadless();
// Forces the headless front end on or off (tests; programs never call it).
void SetHeadless(bool headless);
void FrontEndLogLine(HWND hWnd, const char* text);
// Writes out the log lines the headless front end has gathered; the message
// loop calls it before it waits, so a line is out as soon as the loop has
// nothing more to do.
void FlushLogLines();

// A message box. Headless: logged and answered with its default button.
int MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags);
// Test driver for message boxes: its answer replaces the default button when
// it is not 0. The box is logged either way.
using MessageBoxDriver = std::function<int(const char* text, const char* caption, UINT flags)>;
void SetMessageBoxDriver(MessageBoxDriver driver);

// ---- dialogs on models ---------------------------------------------------

// MultiEdit is a text field of several lines (line ends "\r\n", Enter makes a
// new line); ComboBox is a drop-down list with an edit field.
enum class ControlKind {
  Label,
  Edit,
  Password,
  Button,
  DefButton,
  Check,
  ComboBox,
  ListBox,
  Group,
  MultiEdit
};
struct ControlTemplate {
  int id;  // -1 for controls without an id (labels, groups)
  ControlKind kind;
  const char* text;
  int x, y, cx, cy;        // dialog units
  bool sorted = false;     // sorted list of a combo or list box
  bool lowercase = false;  // edit converts typing to lower case
  int limit = 0;           // edit: at most this many characters (0 = none)
};
struct DialogTemplate {
  const char* name;
  const char* caption;
  int cx, cy;
  std::vector<ControlTemplate> controls;
};
void RegisterDialogTemplate(const DialogTemplate& tmpl);

// Runs the modal dialog of template `name`: WM_INITDIALOG first, then input
// from the front end (headless: the installed driver, else closed as by
// Cancel via WM_CLOSE). Returns the value given to EndDialog.
int DialogBox(const char* templateName, HWND owner, DialogProc proc);
BOOL EndDialog(HWND hDlg, int result);
// Test driver for headless dialogs: called once after WM_INITDIALOG; it may
// set controls and send commands. If it leaves the dialog open, the dialog
// gets WM_CLOSE.
using DialogDriver = std::function<void(HWND hDlg, const char* templateName)>;
void SetDialogDriver(DialogDriver driver);

HWND GetDlgItem(HWND hDlg, int id);
BOOL SetDlgItemText(HWND hDlg, int id, const char* text);
unsigned GetDlgItemText(HWND hDlg, int id, char* buf, int cchMax);
BOOL SetDlgItemInt(HWND hDlg, int id, unsigned value, BOOL bSigned);
unsigned GetDlgItemInt(HWND hDlg, int id, BOOL* ok, BOOL bSigned);
BOOL CheckDlgButton(HWND hDlg, int id, unsigned check);
unsigned IsDlgButtonChecked(HWND hDlg, int id);
LRESULT SendDlgItemMessage(HWND hDlg, int id, UINT msg, WPARAM wParam, LPARAM lParam);
void SetFocus(HWND hCtl);
HWND GetFocus();
// Model inspection for tests and front ends.
std::vector<std::string> GetListItems(HWND hDlg, int id);
// Simulates the user: gives the control the focus, types `text` over its
// contents (applying its limit and lower-case rule) and sends the control's
// change notification (CBN_EDITCHANGE for a combo box, EN_CHANGE for an edit).
void TypeDlgItemText(HWND hDlg, int id, const char* text);
// Simulates a click on a button (sends WM_COMMAND with its id); a check box
// toggles first. The clicked control takes the focus.
void ClickDlgButton(HWND hDlg, int id);
// Simulates choosing item `index` from a combo or list box: selects it,
// shows it in the combo's edit field and sends CBN_SELCHANGE.
void SelectDlgItem(HWND hDlg, int id, int index);

// ---- windows made of controls ----------------------------------------------
//
// Any window may hold controls: CreateChildControl makes one from a
// template row (dialog units, converted by MapDialogRect) as a child of
// `parent`; the Dlg functions above work on it by its id. Such a modeless
// window runs beside the main window; the front end gives it the keys
// while it has the focus. A window that wants the keys of a dialog (Tab
// and Shift+Tab between its controls, Enter for the default button, Esc
// for IDCANCEL) says so with SetDialogKeys; modal dialogs always have them.
HWND CreateChildControl(HWND parent, const ControlTemplate& t);
void SetDialogKeys(HWND hWnd, bool on);
// The top-level window a control belongs to (the window itself when it is
// top-level).
HWND GetTopLevelWindow(HWND hWnd);

// ---- the clipboard ------------------------------------------------------------
//
// Text a program copies for the person. The terminal front end also hands
// it to the terminal (the OSC 52 request), so that it can be pasted in
// other programs; headless keeps it in memory only.
void SetClipboardText(const std::string& text);
std::string GetClipboardText();

// ---- the keyboard --------------------------------------------------------------
//
// A key is delivered as Windows does it: WM_KEYDOWN, WM_CHAR when the key
// makes a character, WM_KEYUP, sent to the window with the focus (the
// front end and tests both use these calls). Dialog keys are applied first
// in windows that have them. The controls' own procedures do the editing:
// typing, Backspace, Delete, arrows, Home/End, PgUp/PgDn, Enter and Space.
void SendKey(int vk, bool shift = false);
// Types each character of `utf8` as its key would.
void SendChars(const char* utf8);
// Below 0 while the key is held during the delivery of a key (VK_SHIFT).
short GetKeyState(int vk);
