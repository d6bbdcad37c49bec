// Local mailbox browsing: the message index and its incremental scan, and
// the Read, Hold (save), Delete and exit-time purge operations on the
// selected message of the list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winapi.h"

struct DFILE;

namespace reader {

struct MSGINDEX {
  long lStart = 0;         // offset of the message's separator line
  unsigned nLines = 0;     // lines read for the message; tells that it has begun
  int nHdrLines = 0;       // separator and header lines before the empty line
  int nFlag = 0;           // 1: marked deleted
  std::uint64_t hash = 0;  // of its first bytes and length (list_flags.h)
  bool fresh = false;      // new: not read yet
};
constexpr int MSG_KEPT = 0;
constexpr int MSG_DELETED = 1;

// Entry i is message i + 1; entry nMsgs holds the end of the last message.
// The index grows with the mailbox: no message is left out.
extern std::vector<MSGINDEX> MsgIndex;
extern unsigned nMsgs;
// Mailbox size at the end of the last scan; the next scan starts there.
extern long lLastSize;
// The message view takes at most this many bytes of decoded text; a longer
// message goes to the external viewer.
constexpr long VIEW_MAX = 65535;

// Forgets the index (start-up state).
void ResetIndex();
// Indexes what was appended since the last scan (a mailbox that shrank or
// was rewritten is indexed afresh). Always 0.
int ScanMailbox(HWND hWnd);
// Number of the selected list line (0: none); sets nHdrLines.
unsigned GetSelectedMessage();
// Shows the selected message in the message view: 1 shown, 0 otherwise.
int ReadMessage(HWND hWnd);
// Switches the view between the selected message decoded and shown as
// sent (an HTML part's source; for other mail the stored bytes): 1 shown.
int ToggleSource(HWND hWnd);
// Saves one part of the selected message, decoded, to a file the user
// names; a message of one part is saved whole, as Hold does.
void SavePartOfMessage(HWND hWnd);
// Fills the header fields from message index + 1 (list mode: fetched into
// the host message file first). 1 success, 0 failure.
int LoadMessageHeader(unsigned index);
// The Hold button: appends the selected message to a file the user names.
void SaveMessage();
// The Delete button: marks the selected message deleted ("D" on its line),
// or takes the mark back when it has one; the next line is selected.
void DeleteMessage(HWND hWnd);
// Takes back the delete mark of the selected message.
void UndeleteMessage(HWND hWnd);
// Messages marked deleted that the purge would remove.
unsigned MarkedForPurge();
// At exit: rewrites the mailbox without the messages marked deleted; the
// old mailbox stays as the ".bak" backup. 1 done or nothing to do, 0 failed
// (the mailbox is then as it was).
int PurgeMailbox(HWND hWnd);

// Starts the external viewer on a file (the ReadMessage fallback).
using ViewerStarter = void (*)(const char* suitePath);
extern ViewerStarter pfnStartViewer;
// The viewer program of the VIEWER setting: "NOTEPAD" (any case) stands
// for the user's $PAGER when that is one program name, else less.
std::string ViewerProgram(const char* setting, const char* pager);
// The default: "%s %s" of the viewer program and the file's native path
// through the program starter (on the terminal, the viewer has the screen
// until it ends).
void StartViewer(const char* suitePath);

// Asks with the Input dialog: true with the answer when OK was pressed.
// The prompt offers what was typed last in any prompt.
bool AskInput(const char* prompt, bool password, std::string* answer);

// Reads one whole line of a text-mode file, without its line end; false at
// the end of the file.
bool ReadWholeLine(DFILE* f, std::string* line);

}  // namespace reader
