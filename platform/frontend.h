// Inside view of the front ends: what the window models ask of the one
// that shows them. The headless front end answers without a person; the
// terminal front end draws the models with ncurses and feeds them keys.
#pragma once

#include <string>

#include "platform/winapi.h"

namespace frontend {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // A line added to a log window.
  virtual void LogLine(HWND hWnd, const char* text) = 0;
  virtual int MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags) = 0;
  // Lets the user work the modal dialog `hDlg` until it has ended, or
  // returns with it open (the dialog manager then closes it).
  virtual void RunModal(HWND hDlg, const char* caption) = 0;
  // A window was shown or hidden: the terminal lays it out at once, so
  // that it has its size before the lines that follow.
  virtual void WindowShown(HWND) {}
  // A top-level window is being created, before its WM_CREATE: the
  // terminal gives a program's first window the whole screen.
  virtual void WindowCreated(HWND) {}
  // Text was put on the clipboard.
  virtual void ClipboardSet(const std::string&) {}
  // Hands the terminal to a child that shares it: the screen and the
  // terminal modes go back to what they were before the front end started
  // and keys are no longer read, until Resume. Gives the terminal's input
  // and output descriptors; false when there is no terminal to hand over
  // (headless, or already handed over).
  virtual bool Suspend(int* /*in*/, int* /*out*/) { return false; }
  // Takes the terminal back after the child ended and redraws it whole.
  virtual void Resume() {}
};

// The headless front end when IsHeadless(), else the terminal (started at
// the first use; headless when the terminal cannot be set up).
FrontEnd& Current();
FrontEnd& Headless();
// The terminal front end, or nullptr when it cannot start.
FrontEnd* Terminal();

}  // namespace frontend
