// Process-wide values of the mail reader: its settings, the mailbox path,
// the header fields of the message being handled, and the view hooks through
// which the logic shows its results (the message list, the message view and
// the status line), so that the logic runs without windows in the tests.
#pragma once

#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/winapi.h"

namespace reader {

extern Text<20> szAppName;
// The external viewer (VIEWER of _GLOBAL, at most 78 characters).
extern Text<79> szViewer;
extern int bDebug;
// Identifies this running reader in its temporary file names.
extern unsigned nInstanceId;
extern Text<64> szLocalHost;
// The user's mailbox, "%s\\%s" of the mail directory and the user id.
extern Text<160> szMailboxPath;

// Header values of the message being handled.
extern Text<61> szHdrSubject;
extern Text<81> szHdrReplyTo;
extern Text<81> szHdrFrom;
extern Text<51> szHdrDate;
// The four fields hold their values decoded for the screen (cut to their
// size); the From and Reply-To values as they stand in the message, whole,
// are kept for addressing an answer.
extern std::string szRawFrom;
extern std::string szRawReplyTo;
// Header lines of the message last selected or read (the view scrolls by it).
extern int nHdrLines;

// List mode: POP3 checking on, host deletion off.
bool ListMode();
// Sets szMailboxPath from the mail directory and szUserID.
void SetMailboxPath();
// Clears the four header fields and the raw values.
void ClearHeaderFields();
// The retrieval file "%s\\PAA%05u.tmp" and the host message file
// "%s\\PAB%05u.tmp" in the spool directory.
std::string RetrievalFile();
std::string HostMessageFile();

// What the logic shows. The main window puts its controls behind it; the
// default keeps everything in memory.
class ReaderView {
 public:
  virtual ~ReaderView() = default;
  virtual void AddListLine(const std::string& line) = 0;
  // The selected line's text; false when none is selected.
  virtual bool SelectedLine(std::string* text) = 0;
  // Empties the message list (a mailbox indexed afresh).
  virtual void ClearList() = 0;
  // SetNewBuffer of the message view: the text shown from now on (an empty
  // text empties the view), opened `scrollLines` lines down.
  virtual void SetViewText(std::string text, int scrollLines) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  // Puts the keyboard focus in the message view.
  virtual void FocusView() {}
  // The list's lines by index (in list order), the selected index (-1:
  // none), selecting one, and replacing one's text in place.
  virtual int LineCount() = 0;
  virtual std::string LineAt(int index) = 0;
  virtual int SelectedIndex() = 0;
  virtual void SelectIndex(int index) = 0;
  virtual void SetLine(int index, const std::string& text) = 0;
  // Cells a line of the message view shows (0: the view has no width; its
  // text is not wrapped).
  virtual int ViewColumns() { return 0; }
  // The message view's caret, and a selection of its text (bytes [from,
  // to)) that the view scrolls to.
  virtual std::size_t ViewCaret() { return 0; }
  virtual void SelectViewText(std::size_t /*from*/, std::size_t /*to*/) {}
};
ReaderView& View();
// Installs the view the logic uses (nullptr: the in-memory one).
void SetView(ReaderView* view);

// The order of the message list: by the number at the front of the line
// (the zero-padded text order, also past 999 messages), then by text.
bool ListLineBefore(const std::string& a, const std::string& b);

// The in-memory view (the tests look into it).
class MemoryView : public ReaderView {
 public:
  void AddListLine(const std::string& line) override;
  bool SelectedLine(std::string* text) override;
  void ClearList() override;
  void SetViewText(std::string text, int scrollLines) override;
  void SetStatus(const std::string& text) override;
  int LineCount() override;
  std::string LineAt(int index) override;
  int SelectedIndex() override;
  void SelectIndex(int index) override;
  void SetLine(int index, const std::string& text) override;
  int ViewColumns() override { return columns; }
  std::size_t ViewCaret() override { return caret; }
  void SelectViewText(std::size_t from, std::size_t to) override;

  std::vector<std::string> lines;  // sorted
  int selected = -1;
  std::string viewText;
  int viewScroll = 0;
  std::string status;
  int columns = 0;  // the view's width (0: no wrapping)
  std::size_t caret = 0, selFrom = 0, selTo = 0;
  // Selects the line that begins with the zero-padded number; false if none.
  bool Select(unsigned number);
};
MemoryView& Memory();

// Starts another program with a command-line text (the tests put a
// recorder here).
using ProgramStarter = unsigned (*)(const char* cmdLine, int nCmdShow);
extern ProgramStarter pfnStartProgram;
// The default: the viewer and the agent's compose window work with the
// person, so on a terminal they get it until they end (the reader's timers
// go on meanwhile); headless they start detached.
unsigned StartOnTerminal(const char* cmdLine, int nCmdShow);

}  // namespace reader
