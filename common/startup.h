// Start-up of every program: the configuration file, the mail directory
// tree and its path values, the first-start setup. Every program that
// starts this way also uses the configuration file, the lock files and the
// system log, so their headers come with this one.
#pragma once

#include "common/config.h"
#include "common/locks.h"
#include "common/mail_date.h"
#include "common/syslog.h"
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
