// Start-up of every program: the configuration file, the mail directory
// tree and its path values, the first-start setup; lock files and the
// system log shared by all programs.
#pragma once

#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/winapi.h"

// The program's main window: log lines of the shared code go there.
extern HWND hWndMain;

extern Text<10> szSysIdent;
extern Text<155> szSysIniFile;
extern Text<80> szMailDir;
extern Text<100> szSysUserFile;
extern Text<100> szSysAliasFile;
extern Text<100> szSysLogFile;
extern Text<100> szSysLockDir;
extern Text<100> szSysSpoolDir;

// Finds the configuration file, fixes the path values and, when the user
// file, alias file or system log is missing, creates the tree and the
// default files. 1 when the tree is in place, 0 when the setup failed.
int InitializeMail(HWND hWnd, const char* szIdent);
// The first steps of InitializeMail alone: finds the configuration file
// (WS_ORVEX.INI in the current directory, else the one in the settings
// directory), reads MAILDIR and fills the path values; from then on the
// log window's lines are copied to the system log. Creates nothing.
void LocateMailTree();

// The five operations on the configuration file szSysIniFile.
int IniGetText(const char* section, const char* key, const char* def, char* buf, int n);
template <typename T>
int IniGetText(const char* section, const char* key, const char* def, T& text) {
  return IniGetText(section, key, def, text.data(), (int)text.capacity());
}
unsigned IniGetInt(const char* section, const char* key, int def);
int IniWriteText(const char* section, const char* key, const char* value);
int IniDeleteKey(const char* section, const char* key);
int IniDeleteSection(const char* section);

// Lock number 1-19 for `filename`, 0 when not taken. The wait polls 15000
// times, dispatching pending events between polls.
int SetLocks(HWND hWnd, const char* filename);
// What the next taker of a lock does first when this program ended (was
// killed) while holding it: cut a file back to a length, or remove a file.
struct LockUndo {
  enum Kind { Cut, Remove } kind;
  long size;  // Cut: the length to cut back to
  std::string path;
};
// Records `steps` in lock `lockval`'s file, replacing what was recorded
// before (an empty list clears it). 1 when recorded.
int SetLockUndo(int lockval, const std::vector<LockUndo>& steps);
// Gives back lock `lockval`; 0 gives back every lock of this program.
void ReleaseLocks(int lockval);
// Appends "%s-%u (%u) %s\n" (ident, level, window, text) to the system log
// when nLevel <= 3, in one write.
void WriteToLog(HWND hWnd, const char* szMsg, int nLevel);

// The date and time as "%s %s %02d %02d:%02d:%02d %4d" (local time, English
// three-letter weekday and month), without a line end. buf holds >= 32.
const char* CtimeText(long t, char* buf);

// Pause between two polls of a lock wait, in microseconds (tests shorten
// it). With the default of 1000 a lock held by a live program is waited for
// about 15 to 20 seconds before SetLocks gives up.
extern unsigned nLockPollMicros;
