// Users and aliases: the lookups other parts make, the stored password
// form, and the "SMTP Mailboxes" and "System Aliases" dialog procedures.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/winapi.h"

// A line of the user file equals `name` (without regard to case).
bool IsLocalUser(const char* name);
// The non-empty target of alias `name` (at most 78 characters), or false.
bool GetAliasTarget(const char* name, char* buf, int n);

// Where an alias leads, followed through other aliases: a user of the user
// file or an address of another host (one with "@") can take mail; a name
// that is neither user nor alias, a file path, a program ("|cmd") or a
// loop back to an alias on the way cannot.
enum class AliasEnd { User, Remote, Unknown, Path, Program, Loop };
struct AliasResolution {
  AliasEnd end = AliasEnd::Unknown;
  std::string target;  // the user id or the address it ends at; else the target that failed
  bool CanTakeMail() const { return end == AliasEnd::User || end == AliasEnd::Remote; }
  std::string Why() const;  // words for a log line or message; empty when it can take mail
};
// The end of alias `name` with the current files.
AliasResolution ResolveAlias(const char* name);
// The same with the targets given by `targetOf` (false: no such alias),
// and whether a name is a user by `isUser`.
AliasResolution ResolveAliasWith(const std::string& name,
                                 const std::function<bool(const std::string&, std::string*)>& targetOf,
                                 const std::function<bool(const std::string&)>& isUser);
// Why alias `name` must not get `target` (empty when it may): a path, a
// program, the alias itself, or a loop through the aliases there are.
std::string AliasTargetRefusal(const std::string& name, const std::string& target);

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

// What the two dialogs do to the files, for the dialogs and for the
// administration tools (ws_user, ws_alias) alike.
//
// The name table of the user file or the alias file: its names in file
// order (a user id is the first 8 characters of its line; an alias name the
// text before the first blank, at most 19 characters), then names added.
enum class NameFile { Users, Aliases };
const char* NameFilePath(NameFile which);
std::string NameFromText(NameFile which, const std::string& text);
std::vector<std::string> ReadNameTable(NameFile which);
// The file's lines as they are (line ends removed), as the lookups read them.
std::vector<std::string> ReadNameLines(NameFile which);
// The file afresh with the table's names, one per line; the old file is
// replaced only once the new one is complete. False when it cannot be.
bool WriteNameTable(NameFile which, const std::vector<std::string>& names);
// Position of `name` in the table (without regard to case), -1 when absent.
int FindNameInTable(const std::vector<std::string>& names, const std::string& name);
// Save of the user dialog: FULLNAME and MAILADDR (at most 78 characters
// each, an empty text writes an empty value) and, when `password` is not
// empty, PASSWORD in the stored form. False when a write failed.
bool SaveUserEntry(const char* user, const char* fullName, const char* mailAddr, const char* password);
// Delete of the user dialog: the user's section with all its keys.
bool DeleteUserEntry(const char* user);
// Save and Delete of the alias dialog: the alias's value in _aliases (at
// most 78 characters).
bool SaveAliasEntry(const char* alias, const char* target);
bool DeleteAliasEntry(const char* alias);

BOOL USERMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL ALIASMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// Registers the DLG_USERS and DLG_ALIASES templates.
void RegisterManageDialogs();
