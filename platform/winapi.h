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
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_USER = 0x0400;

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
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr int CB_ERR = -1;
constexpr UINT CBN_SELCHANGE = 1;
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
HWND GetMainWindow();

// ---- front ends ----------------------------------------------------------

// Headless is chosen when standard input is not a terminal. Headless log
// lines go to standard output, flushed, as they are added.
bool IsHeadless();
// Forces the headless front end on or off (tests; programs never call it).
void SetHeadless(bool headless);
void FrontEndLogLine(HWND hWnd, const char* text);

// A message box. Headless: logged and answered with its default button.
int MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags);
// Test driver for message boxes: its answer replaces the default button when
// it is not 0. The box is logged either way.
using MessageBoxDriver = std::function<int(const char* text, const char* caption, UINT flags)>;
void SetMessageBoxDriver(MessageBoxDriver driver);

// ---- dialogs on models ---------------------------------------------------

enum class ControlKind { Label, Edit, Password, Button, DefButton, Check, ComboBox, ListBox, Group };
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
