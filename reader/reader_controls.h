// The controls of the reader's main window: the message list, the button
// row, the message view and the status line; their places as the window's
// size changes; the view the logic shows its results through; and Copy.
#pragma once

#include <string>
#include <vector>

#include "platform/winapi.h"

namespace reader {

// The status line's text until the first log line replaces it.
extern const char* const kCredit;

// Creates the child controls of the main window (in their Tab order) and
// puts the logic's view on them.
void CreateReaderControls(HWND hWnd);
// Places the controls for a client area of `cx` by `cy` cells. A client
// area smaller than the least size (296 by 149 dialog units) is laid out
// at that size, and what does not fit is cut off at the edge.
void LayoutReaderControls(HWND hWnd, int cx, int cy);
// The list's height in dialog units for a client area `height` units high:
// 40 (as on an 80x24 terminal) when `setting` (LISTROWS of the user's
// section) is 0; `setting` rows when above 0; unset (-1): 40 up to the
// height of an 80x24 terminal, a third of a taller one. Never more than a
// third of the height (nor less than 40) but for LISTROWS below 5.
int ListUnits(int setting, int height);
// LISTROWS for the layouts from now on.
void SetListRows(int rows);
// The lines of the help window: every key and button.
std::vector<std::string> HelpLines();
// The help window (F1, '?').
void RegisterHelpDialog();
void ShowHelp(HWND hWnd);
constexpr int IDC_HELP_LIST = 7010;
// Copy: the selected text of the message view onto the clipboard; the
// selection collapses to its end and the view gets the focus.
void CopySelection(HWND hWnd);
// The command of the button whose key is `ch` (the letter marked with "&"
// on it, either case); 0 when none.
unsigned ButtonForKey(unsigned ch);

}  // namespace reader
