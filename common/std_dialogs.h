// The shared dialogs: About, Options and Input, with StdInput and cwCenter.
#pragma once

#include "platform/text.h"
#include "platform/winapi.h"

extern Text<80> szDlgPrompt;
extern Text<80> szDlgEdit;
// The program's version ("94.02.07" in the servers, "94.02.10" otherwise).
extern const char* szVersion;
// Options dialog variant: the delivery agent and reader show the time zone
// field and the "restart" text of their own.
enum class OptionsVariant { Listener, AgentOrReader };
extern OptionsVariant optionsVariant;

BOOL WS_ABOUTMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL WS_OPTIONSMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL WS_INPUTMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs the Input dialog; returns szDlgEdit.
const char* StdInput(const char* prompt, char* editBuf, int editSize);
// The same with a masked edit field (template DLG_INPUT_PASSWORD), for the
// prompts that ask for a password.
const char* StdPasswordInput(const char* prompt, char* editBuf, int editSize);
void cwCenter(HWND hRef, HWND hDlg, int yOffset);
// The shared dialogs as every main window runs them for its menu command
// (each program keeps its own command ids): About, Options, and the Users
// and Aliases dialogs of common/users.h.
void ShowAboutDialog(HWND hWnd);
void ShowOptionsDialog(HWND hWnd);
void ShowUsersDialog(HWND hWnd);
void ShowAliasesDialog(HWND hWnd);

// The command ids by which a program's menu asks for About, Users and
// Aliases (0 where the program has no such command).
struct SharedDialogIds {
  unsigned about = 0;
  unsigned users = 0;
  unsigned aliases = 0;
};
// Runs the shared dialog that `id` asks for; false when it asks for none.
bool RunSharedDialog(HWND hWnd, unsigned id, const SharedDialogIds& ids);
// Registers DLG_ABOUT, DLG_OPTIONS, DLG_INPUT and DLG_INPUT_PASSWORD. The
// Options template follows optionsVariant: set it first.
void RegisterStdDialogs();
