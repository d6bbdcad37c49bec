// Users and aliases: the lookups of the servers and the agent (each sees
// the user file, alias file and configuration file as they are now: a file
// is read again whenever it changed), the stored
// password form (a salted yescrypt hash behind "{CRYPT}"), and the two
// dialogs with which an administrator keeps the lists: "SMTP Mailboxes"
// and "System Aliases".
#include "common/users.h"

#include <crypt.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/startup.h"
#include "common/std_dialogs.h"
#include "platform/files.h"

namespace {

// Stands in front of a hashed password in the settings. PasswordMatches takes a stored value
// without it as plain text and compares it directly.
constexpr const char* kMarker = "{CRYPT}";
// Must stay equal to the length of kMarker, because PasswordMatches skips this many characters to
// reach the hash.
constexpr std::size_t kMarkerLen = 7;

std::vector<std::string> ReadFileLines(const char* path);

// Every line of a text file, each cut at its line end (LF, and a CR before
// it). A missing or unreadable file gives no lines. The lines of the last
// reading are kept and used while the file's version stays the same.
std::vector<std::string> ReadLines(const char* path) {
  // One remembered reading: the lines, the file version they belong to, and when that version was
  // last compared with the file.
  struct Cached {
    FileVersion version;
    std::vector<std::string> lines;
    FileLook look;  // the version is looked at once a second at most
  };
  // Kept by the path as given: while a look is recent, not even the native
  // path is looked for.
  static std::map<std::string, Cached> cache;
  // The quick way out: with a settled version and a recent look the file is not touched at all, so
  // a change to it can go unseen until the look has aged.
  const std::string key = path;
  if (auto it = cache.find(key);
      it != cache.end() && it->second.version.settled && LookedRecently(it->second.look))
    return it->second.lines;
  const std::string native = NativePath(path);
  FileVersion now;
  if (!GetFileVersion(native, &now)) {
    // Forgetting the entry makes sure that a file which comes back later is read anew instead of
    // being answered with its old lines.
    cache.erase(key);
    return {};
  }
  if (auto it = cache.find(key); it != cache.end() && SameSettledVersion(it->second.version, now)) {
    // The file is unchanged, so only the time of the look is renewed, and the next calls can take
    // the quick way out again.
    it->second.look = LookNow();
    return it->second.lines;
  }
  // The reading lies between two looks at the version. If they differ, the file changed meanwhile:
  // the lines are still returned, but not kept for later calls.
  std::vector<std::string> lines = ReadFileLines(native.c_str());
  FileVersion after;
  if (GetFileVersion(native, &after) && SameSettledVersion(now, after)) {
    // Bounds the cache: it grows to 17 paths at most, and the next reading that is stored empties
    // it first. Losing entries costs only another reading.
    if (cache.size() > 16) cache.clear();
    cache[key] = Cached{now, lines, LookNow()};
  } else {
    cache.erase(key);
  }
  return lines;
}

// Collects each line from pieces of the 256-byte buffer until one ends in LF, so a line may be
// longer than the buffer. Returns no lines when the file cannot be opened.
std::vector<std::string> ReadFileLines(const char* path) {
  std::vector<std::string> lines;
  DFILE* f = dfopen(path, "r");
  if (!f) return lines;
  char buf[256];
  std::string line;
  bool pending = false;
  while (dfgets(buf, sizeof buf, f)) {
    line += buf;
    pending = true;
    if (!line.empty() && line.back() == '\n') {
      // The last character is known to be LF here, so the search always finds a place to cut.
      // "bob\r\n" and "bob\n" both become "bob".
      line.erase(line.find_first_of("\r\n"));
      lines.push_back(line);
      line.clear();
      pending = false;
    }
  }
  // A last line without a line end still counts. After a file that ends in LF nothing is pending,
  // so no empty extra line appears.
  if (pending) {
    const std::size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.erase(cut);
    lines.push_back(line);
  }
  dfclose(f);
  return lines;
}

// Writes `names` one per line as the new content of `path`; the old file is
// replaced only once the new one is complete.
bool WriteLines(const char* path, const std::vector<std::string>& names) {
  // The new content is built in a file beside the old one, with ".NEW" added to its name, and then
  // renamed over it.
  Text<110> tmp;
  tmp.printf("%s.NEW", path);
  DFILE* f = dfopen(tmp, "w");
  if (!f) return false;
  // A failure is only noted, so that the file is still closed below and the temporary file
  // removed.
  bool ok = true;
  for (const std::string& n : names) {
    if (dfprintf(f, "%s\n", n.c_str()) < 0) ok = false;
  }
  // The content must be on disk before the rename; otherwise a crash could leave the real name
  // pointing at an incomplete file.
  if (dfsync(f) != 0) ok = false;
  if (dfclose(f) != 0) ok = false;
  // On any failure the temporary file goes away and the old list stays in place.
  if (!ok || FileRename(tmp, path) != 0) {
    FileDelete(tmp);
    return false;
  }
  // The rename is a change to the directory, which is why the directory is synced after it.
  SyncDirOf(path);
  return true;
}

// A user id from a line or field: its first 8 characters.
std::string UserName(const std::string& s) {
  // "longusername" becomes "longuser". Blanks are kept, unlike in AliasName.
  return s.substr(0, 8);
}

// An alias name from a line or field: the text before the first blank, at
// most 19 characters.
std::string AliasName(const std::string& s) {
  // Without a blank the search gives npos, and the minimum is then 19. "info staff" becomes
  // "info"; a text that starts with a blank becomes empty, and the callers drop it.
  return s.substr(0, std::min(s.find_first_of(" \t"), (std::size_t)19));
}

// Compares two texts in time that depends only on their lengths.
bool SameSecret(const char* stored, std::size_t storedLen, const char* given, std::size_t givenLen) {
  // Starts at 1 when the lengths differ, so the result is false even if all compared bytes agree.
  // Differences are gathered with OR and the loop never leaves early.
  unsigned diff = storedLen != givenLen;
  for (std::size_t i = 0; i < storedLen; ++i) {
    // Past the end of the given text a zero stands in, which keeps the number of rounds at the
    // stored length without reading beyond the text.
    const unsigned char g = i < givenLen ? (unsigned char)given[i] : 0;
    diff |= (unsigned char)stored[i] ^ g;
  }
  return diff == 0;
}

}  // namespace

// ---- lookups -----------------------------------------------------------------

bool IsLocalUser(const char* name) {
  // Without this test an empty name would match an empty line of the user file.
  if (!name || !*name) return false;
  for (const std::string& line : ReadLines(szSysUserFile)) {
    if (strcasecmp(line.c_str(), name) == 0) return true;
  }
  return false;
}

// Reads the "_aliases" section of the settings, not the alias name file. A missing alias and one
// with an empty value both give false. With a null buf it only tells whether there is a target;
// otherwise the text is cut to fit n.
bool GetAliasTarget(const char* name, char* buf, int n) {
  if (!name || !*name) return false;
  char target[79];  // at most 78 characters of the value
  if (IniGetText("_aliases", name, "", target, sizeof target) <= 0) return false;
  if (buf && n > 0) std::snprintf(buf, (std::size_t)n, "%s", target);
  return true;
}

namespace {
// An alias target reduced to its address: the text between "<" and ">"
// when it has them, without blanks around it.
std::string ReduceTarget(const std::string& target) {
  std::string t = target;
  const std::size_t lt = t.find('<');
  if (lt != std::string::npos) {
    t = t.substr(lt + 1);
    t = t.substr(0, t.find('>'));
  }
  const std::size_t first = t.find_first_not_of(" \t");
  // Nothing but blanks counts as no target; ResolveAliasWith ends with Unknown on it.
  if (first == std::string::npos) return "";
  return t.substr(first, t.find_last_not_of(" \t") - first + 1);
}

// The cast matters: tolower is undefined for the negative values a plain char can have.
std::string Lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}
}  // namespace

// Gives the reason as the tail of a sentence, which SaveEntry puts after a colon. It is empty for
// the two ends where mail can be delivered, a user or a remote address.
std::string AliasResolution::Why() const {
  switch (end) {
    case AliasEnd::User:
    case AliasEnd::Remote:
      return "";
    case AliasEnd::Unknown:
      return target.empty() ? "it has no target" : "\"" + target + "\" is no user or alias";
    case AliasEnd::Path:
      return "\"" + target + "\" is a file path, not an address";
    case AliasEnd::Program:
      return "\"" + target + "\" is a program, not an address";
    case AliasEnd::Loop:
      return "it leads back to \"" + target + "\" (an alias loop)";
  }
  return "";
}

// Follows a name from alias to alias until it ends somewhere. The lookups are passed in so that
// AliasTargetRefusal can try out a target that is not saved yet. isUser is asked only when
// targetOf knows no target, so a name that is both alias and user is followed as an alias.
AliasResolution ResolveAliasWith(const std::string& name,
                                 const std::function<bool(const std::string&, std::string*)>& targetOf,
                                 const std::function<bool(const std::string&)>& isUser) {
  AliasResolution r;
  // Holds the names visited so far in lower case, beginning with the start name. Each round either
  // returns or adds a new name, so the loop ends as long as the aliases are finite.
  std::vector<std::string> seen{Lower(name)};
  std::string current = name;
  for (;;) {
    std::string raw;
    if (!targetOf(current, &raw)) {
      // No further alias: the chain ends at this name, which is either a user or unknown.
      r.target = current;
      r.end = isUser(current) ? AliasEnd::User : AliasEnd::Unknown;
      return r;
    }
    const std::string next = ReduceTarget(raw);
    r.target = next;
    // Must come before the tests of next[0] below, which look at the first character.
    if (next.empty()) {
      r.end = AliasEnd::Unknown;
      return r;
    }
    if (next.find('@') != std::string::npos) {
      r.end = AliasEnd::Remote;
      return r;
    }
    if (next[0] == '|') {
      r.end = AliasEnd::Program;
      return r;
    }
    if (next.find_first_of("/\\") != std::string::npos || next[0] == '.' || next[0] == '~') {
      r.end = AliasEnd::Path;
      return r;
    }
    // With a -> b and b -> A, starting at "a": "b" is new and is added, then "A" becomes the key
    // "a", which is already seen, so the end is Loop with "A" as the target.
    const std::string key = Lower(next);
    for (const std::string& s : seen) {
      if (s == key) {
        r.end = AliasEnd::Loop;
        return r;
      }
    }
    seen.push_back(key);
    current = next;
  }
}

namespace {
bool TargetFromSettings(const std::string& name, std::string* target) {
  // Room for the 78 characters that GetAliasTarget gives at most, plus the terminator, so nothing
  // is cut here.
  char buf[80];
  if (!GetAliasTarget(name.c_str(), buf, (int)sizeof buf)) return false;
  *target = buf;
  return true;
}
}  // namespace

AliasResolution ResolveAlias(const char* name) {
  return ResolveAliasWith(name ? name : "", TargetFromSettings,
                          [](const std::string& n) { return IsLocalUser(n.c_str()); });
}

// Returns the reason why the alias may not have this target, or an empty text when it may. The
// saved settings are not changed by the trial.
std::string AliasTargetRefusal(const std::string& name, const std::string& target) {
  // Compares the reduced address, so "<bob>" as the target of "Bob" is caught too, with a plainer
  // message than the loop text.
  if (strcasecmp(ReduceTarget(target).c_str(), name.c_str()) == 0) return "an alias cannot name itself";
  // The aliases as they would be with this target.
  const auto targetOf = [&](const std::string& n, std::string* t) {
    // The proposed target hides the saved one for this name only. If a -> b is saved and b -> a is
    // proposed, the chase goes from b to a and back to b, and is refused as a loop.
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      *t = target;
      return true;
    }
    return TargetFromSettings(n, t);
  };
  const AliasResolution r =
      ResolveAliasWith(name, targetOf, [](const std::string& n) { return IsLocalUser(n.c_str()); });
  // Unknown is let through on purpose of this test: a target that is no user or alias yet can
  // still be saved.
  if (r.end == AliasEnd::Path || r.end == AliasEnd::Program || r.end == AliasEnd::Loop) return r.Why();
  return "";
}

// Gives the lines in full, without the cut to 8 characters that ReadNameTable makes; only empty
// lines are left out.
std::vector<std::string> ListUserIds() {
  std::vector<std::string> ids;
  for (const std::string& line : ReadLines(szSysUserFile)) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

std::vector<std::string> ListAliases() {
  std::vector<std::string> names;
  for (const std::string& line : ReadLines(szSysAliasFile)) {
    std::string name = AliasName(line);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The user's name is the section of the settings. A null buffer or a size of 0 skips that value,
// and a missing value gives an empty text.
void GetUserDetails(const char* user, char* fullName, int nFull, char* mailAddr, int nAddr) {
  if (fullName && nFull > 0) IniGetText(user, "FULLNAME", "", fullName, nFull);
  if (mailAddr && nAddr > 0) IniGetText(user, "MAILADDR", "", mailAddr, nAddr);
}

// ---- passwords -----------------------------------------------------------------

std::string HashPassword(const char* clear) {
  // The count of 0 asks for the default cost, and the null random bytes let the library draw the
  // salt from the system. Each call therefore gives a different hash for the same password.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return std::string();
  crypt_data data{};
  const char* hash = crypt_rn(clear ? clear : "", salt, &data, sizeof data);
  // The crypt functions report failure by null or by a text starting with "*". The empty result
  // tells SaveUserEntry to store nothing.
  if (!hash || hash[0] == '*') return std::string();
  return std::string(kMarker) + hash;
}

// An empty stored password matches nothing, not even an empty given one.
bool PasswordMatches(const char* stored, const char* given) {
  if (!stored || !*stored) return false;
  given = given ? given : "";
  if (std::strncmp(stored, kMarker, kMarkerLen) != 0)
    return SameSecret(stored, std::strlen(stored), given, std::strlen(given));

  // The stored hash carries its method, cost and salt at its front, so it serves as the setting:
  // hashing the right password with it gives the same text again.
  const char* setting = stored + kMarkerLen;
  crypt_data data{};
  const char* hash = crypt_rn(given, setting, &data, sizeof data);
  // A failed hashing must count as no match and never reach the comparison.
  if (!hash || hash[0] == '*') return false;
  return SameSecret(setting, std::strlen(setting), hash, std::strlen(hash));
}

namespace {
// The stored password of a user (empty when none).
std::string StoredPassword(const char* user) {
  // Without a user there is no section to ask; the empty result makes CheckUserPassword and
  // UserHasPassword answer false.
  if (!user || !*user) return std::string();
  char buf[256];
  IniGetText(user, "PASSWORD", "", buf, sizeof buf);
  return buf;
}
}  // namespace

bool CheckUserPassword(const char* user, const char* given) {
  return PasswordMatches(StoredPassword(user).c_str(), given);
}

bool UserHasPassword(const char* user) {
  return !StoredPassword(user).empty();
}

// ---- the name tables and entries of the dialogs ---------------------------------

const char* NameFilePath(NameFile which) {
  return which == NameFile::Users ? szSysUserFile.c_str() : szSysAliasFile.c_str();
}

std::string NameFromText(NameFile which, const std::string& text) {
  return which == NameFile::Users ? UserName(text) : AliasName(text);
}

// Gives the lines untouched, including empty ones, whereas ReadNameTable reduces each to its name
// and drops the empty ones.
std::vector<std::string> ReadNameLines(NameFile which) {
  return ReadLines(NameFilePath(which));
}

std::vector<std::string> ReadNameTable(NameFile which) {
  std::vector<std::string> names;
  for (const std::string& line : ReadLines(NameFilePath(which))) {
    std::string name = NameFromText(which, line);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

bool WriteNameTable(NameFile which, const std::vector<std::string>& names) {
  return WriteLines(NameFilePath(which), names);
}

// Ignores case and returns the index of the first match, or -1.
int FindNameInTable(const std::vector<std::string>& names, const std::string& name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (strcasecmp(names[i].c_str(), name.c_str()) == 0) return (int)i;
  return -1;
}

bool SaveUserEntry(const char* user, const char* fullName, const char* mailAddr, const char* password) {
  // The cut to 78 characters fits the 79-byte buffers with which ShowEntry reads the values back.
  bool ok = IniWriteText(user, "FULLNAME", std::string(fullName ? fullName : "").substr(0, 78).c_str()) != 0;
  // The write stands before "&& ok", so it is tried even when the one before it failed; the result
  // is true only if all succeeded.
  ok = IniWriteText(user, "MAILADDR", std::string(mailAddr ? mailAddr : "").substr(0, 78).c_str()) != 0 && ok;
  // An empty password leaves the stored one as it is. The dialog needs this, since it shows the
  // password field blank for existing users.
  if (password && *password) {
    const std::string stored = HashPassword(password);
    // The test for an empty hash comes first, so a failed hashing cannot overwrite the stored
    // password.
    ok = !stored.empty() && IniWriteText(user, "PASSWORD", stored.c_str()) != 0 && ok;
  }
  return ok;
}

bool DeleteUserEntry(const char* user) {
  // Removes the whole section, so name, address and password go together. The line in the user
  // file is a separate matter, handled by WriteNameTable.
  return IniDeleteSection(user) != 0;
}

bool SaveAliasEntry(const char* alias, const char* target) {
  return IniWriteText("_aliases", alias, std::string(target ? target : "").substr(0, 78).c_str()) != 0;
}

bool DeleteAliasEntry(const char* alias) {
  return IniDeleteKey("_aliases", alias) != 0;
}

// ---- the two dialogs -------------------------------------------------------------

namespace {

// Both templates use the same ids, which lets one procedure serve both dialogs. In the alias
// dialog ID_EMAIL is the target field.
constexpr int ID_NAME = 5501;
constexpr int ID_FULLNAME = 5502;
constexpr int ID_EMAIL = 5503;
constexpr int ID_PASSWORD = 5504;
constexpr int ID_DELETE = 5511;
constexpr int ID_SAVE = 5512;
constexpr int ID_CLEAR = 5513;

// The names of the open dialog's file, in file order, then the names added
// in the dialog. The table grows as needed, so every name of the file is
// written back on Exit.
std::vector<std::string> Users;

// What tells the two dialogs apart.
struct NameDialog {
  // The users flag decides the file and, through Name, how a text is cut to a name.
  NameFile file() const { return users ? NameFile::Users : NameFile::Aliases; }
  std::string Name(const std::string& s) const { return NameFromText(file(), s); }
  bool users;
};

std::string FieldText(HWND hDlg, int id, int maxChars) {
  // One more than maxChars for the terminator.
  std::vector<char> buf((std::size_t)maxChars + 1);
  GetDlgItemText(hDlg, id, buf.data(), maxChars + 1);
  return buf.data();
}

// The name in the combo box: the chosen list item, or the typed text.
std::string ChosenName(const NameDialog& d, HWND hDlg, bool fromList) {
  // While a selection change is being reported, the edit part of a combo box still holds the old
  // text, so the name must come from the list. Without a selection the typed text is used.
  if (fromList) {
    const LRESULT sel = SendDlgItemMessage(hDlg, ID_NAME, CB_GETCURSEL, 0, 0);
    if (sel != CB_ERR) {
      char item[256] = "";
      SendDlgItemMessage(hDlg, ID_NAME, CB_GETLBTEXT, (WPARAM)sel, (LPARAM)item);
      return d.Name(item);
    }
  }
  return d.Name(FieldText(hDlg, ID_NAME, 255));
}

void OpenNameDialog(const NameDialog& d, HWND hDlg) {
  cwCenter(hWndMain, hDlg, 0);
  // Both dialogs share this table, so each opening must replace what the last dialog left,
  // including names that were never written.
  Users = ReadNameTable(d.file());
  for (const std::string& name : Users)
    SendDlgItemMessage(hDlg, ID_NAME, CB_ADDSTRING, 0, (LPARAM)name.c_str());
}

void ShowEntry(const NameDialog& d, HWND hDlg, const std::string& name) {
  if (d.users) {
    SetDlgItemText(hDlg, ID_PASSWORD, "");  // a stored password is never shown
    if (name.empty()) return;
    char full[79], addr[79];
    GetUserDetails(name.c_str(), full, sizeof full, addr, sizeof addr);
    if (full[0]) SetDlgItemText(hDlg, ID_FULLNAME, full);
    if (addr[0]) SetDlgItemText(hDlg, ID_EMAIL, addr);
  } else {
    char target[79];
    if (GetAliasTarget(name.c_str(), target, sizeof target)) SetDlgItemText(hDlg, ID_EMAIL, target);
  }
}

// The settings entry is removed at once, but the name leaves only the table in memory; its file
// changes when Exit writes the table.
void DeleteEntry(const NameDialog& d, HWND hDlg) {
  const std::string name = ChosenName(d, hDlg, false);
  if (name.empty()) return;
  const int i = FindNameInTable(Users, name);
  if (i >= 0) Users.erase(Users.begin() + i);
  if (d.users)
    DeleteUserEntry(name.c_str());
  else
    DeleteAliasEntry(name.c_str());
}

// Stores the details in the settings at once and adds a new name to the table and the list; the
// name file itself waits for Exit.
void SaveEntry(const NameDialog& d, HWND hDlg) {
  const std::string name = ChosenName(d, hDlg, false);
  if (name.empty()) return;  // a nameless entry would be of no use
  // Read once, so the text that is checked is the same text that is saved.
  const std::string target = d.users ? "" : FieldText(hDlg, ID_EMAIL, 78);
  if (!d.users) {
    // Mail for the alias must be able to arrive somewhere.
    const std::string refusal = AliasTargetRefusal(name, target);
    if (!refusal.empty()) {
      MessageBox(hDlg, (target + " cannot be the target of " + name + ": " + refusal).c_str(),
                 "System Aliases", MB_OK | MB_ICONSTOP);
      return;
    }
  }
  // The lookup ignores case, so saving "Bob" when "bob" is listed adds no second name.
  if (FindNameInTable(Users, name) < 0) {
    Users.push_back(name);
    SendDlgItemMessage(hDlg, ID_NAME, CB_ADDSTRING, 0, (LPARAM)name.c_str());
  }
  if (!d.users) {
    SaveAliasEntry(name.c_str(), target.c_str());
    return;
  }
  SaveUserEntry(name.c_str(), FieldText(hDlg, ID_FULLNAME, 78).c_str(), FieldText(hDlg, ID_EMAIL, 78).c_str(),
                FieldText(hDlg, ID_PASSWORD, 127).c_str());
}

// Serves both dialogs; d tells which. Returns 1 for a message it handled and 0 for the rest.
BOOL NameDialogProc(const NameDialog& d, HWND hDlg, UINT msg, WPARAM wParam) {
  switch (msg) {
    case WM_INITDIALOG:
      OpenNameDialog(d, hDlg);
      return 1;
    case WM_CLOSE:
      EndDialog(hDlg, 0);
      return 1;
    case WM_COMMAND:
      break;
    default:
      return 0;
  }
  switch (LOWORD(wParam)) {
    case ID_NAME: {
      const unsigned code = HIWORD(wParam);
      // Choosing from the list and leaving the field both load the entry; only the first takes the
      // name from the list. Other notifications, such as each typed character, are left alone.
      if (code != CBN_SELCHANGE && code != CBN_KILLFOCUS) return 0;
      ShowEntry(d, hDlg, ChosenName(d, hDlg, code == CBN_SELCHANGE));
      return 1;
    }
    case ID_DELETE:
      DeleteEntry(d, hDlg);
      return 1;
    case ID_SAVE:
      SaveEntry(d, hDlg);
      return 1;
    case ID_CLEAR:
      // The alias template has no Clear button.
      if (!d.users) return 0;
      SetDlgItemText(hDlg, ID_FULLNAME, "");
      SetDlgItemText(hDlg, ID_EMAIL, "");
      SetDlgItemText(hDlg, ID_PASSWORD, "");
      return 1;
    // This is the button labelled "Exit", and the only way out that writes the name file.
    case IDOK:
      WriteNameTable(d.file(), Users);
      EndDialog(hDlg, 1);
      return 1;
    // The name file stays as it was, but settings already changed by Save or Delete are not
    // undone.
    case IDCANCEL:
      EndDialog(hDlg, 0);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

BOOL USERMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  return NameDialogProc(NameDialog{true}, hDlg, msg, wParam);
}

BOOL ALIASMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  return NameDialogProc(NameDialog{false}, hDlg, msg, wParam);
}

// The control ids given here must match those NameDialogProc and its helpers use. Labels have -1
// because no code addresses them.
void RegisterManageDialogs() {
  using K = ControlKind;
  RegisterDialogTemplate({"DLG_USERS",
                          "SMTP Mailboxes",
                          200,
                          120,
                          {
                              {-1, K::Label, "USERID:", 8, 10, 40, 8},
                              {ID_NAME, K::ComboBox, "", 56, 8, 80, 60, true},
                              {-1, K::Label, "Name:", 8, 28, 40, 8},
                              {ID_FULLNAME, K::Edit, "", 56, 26, 136, 12},
                              {-1, K::Label, "E-MAIL:", 8, 46, 40, 8},
                              {ID_EMAIL, K::Edit, "", 56, 44, 136, 12},
                              {-1, K::Label, "Password:", 8, 64, 40, 8},
                              {ID_PASSWORD, K::Password, "", 56, 62, 80, 12, false, true},
                              {ID_DELETE, K::Button, "Delete", 8, 96, 40, 14},
                              {ID_SAVE, K::Button, "Save", 56, 96, 40, 14},
                              {ID_CLEAR, K::Button, "Clear", 104, 96, 40, 14},
                              {IDOK, K::DefButton, "Exit", 152, 96, 40, 14},
                          }});
  RegisterDialogTemplate({"DLG_ALIASES",
                          "System Aliases",
                          200,
                          84,
                          {
                              {-1, K::Label, "Alias:", 8, 10, 40, 8},
                              {ID_NAME, K::ComboBox, "", 56, 8, 96, 60, true},
                              {-1, K::Label, "EMAIL:", 8, 28, 40, 8},
                              {ID_EMAIL, K::Edit, "", 56, 26, 136, 12},
                              {ID_DELETE, K::Button, "Delete", 8, 60, 40, 14},
                              {ID_SAVE, K::Button, "Save", 56, 60, 40, 14},
                              {IDOK, K::DefButton, "Exit", 152, 60, 40, 14},
                          }});
}
