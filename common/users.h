// Users and aliases: the lookups other parts make, the stored password
// form, and the "SMTP Mailboxes" and "System Aliases" dialog procedures.
#pragma once

#include <string>
#include <vector>

#include "platform/winapi.h"

// A line of the user file equals `name` (without regard to case).
bool IsLocalUser(const char* name);
// The non-empty target of alias `name` (at most 78 characters), or false.
bool GetAliasTarget(const char* name, char* buf, int n);
std::vector<std::string> ListUserIds();
std::vector<std::string> ListAliases();
// FULLNAME and MAILADDR of a user's section.
void GetUserDetails(const char* user, char* fullName, int nFull, char* mailAddr, int nAddr);

// Stored form of a password: a salted one-way hash behind a marker prefix.
std::string HashPassword(const char* clear);
// The check of the POP3 server: a hashed value matches when the hash of
// `given` equals it; a clear value when it equals `given` exactly. Constant
// time in the length of the stored value.
bool PasswordMatches(const char* stored, const char* given);
bool CheckUserPassword(const char* user, const char* given);
bool UserHasPassword(const char* user);

BOOL USERMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL ALIASMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// Registers the DLG_USERS and DLG_ALIASES templates.
void RegisterManageDialogs();
