// LocalDeliver appends a spooled body to a local user's mailbox under the
// mailbox's lock. The mailbox path is built only from a user id found in
// the user file (directly or through one alias), never from the recipient
// text itself.
#include "agent/local_delivery.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "common/startup.h"
#include "common/users.h"
#include "formats/mailbox.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace agent {

namespace {

constexpr int kMaxUserId = 8;
constexpr int kMaxAliasHops = 8;

// A user id that can name a file in the mail directory.
bool IsSafeUserId(const std::string& id) {
  if (id.empty() || id.size() > (std::size_t)kMaxUserId || id[0] == '.') return false;
  for (const char c : id) {
    if (c == '\\' || c == '/' || c == ':' || c == '\0' || (unsigned char)c < ' ') return false;
  }
  return true;
}

bool FindUser(const char* name, Text<22>* user) {
  for (const std::string& id : ListUserIds()) {
    if (strcasecmp(id.c_str(), name) == 0 && IsSafeUserId(id)) {
      *user = id.c_str();
      return true;
    }
  }
  return false;
}

// An alias target reduced to its address: the text between "<" and ">"
// when it has them.
void ReduceTarget(const char* target, Text<80>* out) {
  const char* p = std::strchr(target, '<');
  if (p) {
    Text<80> t = p + 1;
    char* gt = std::strchr(t.data(), '>');
    if (gt) *gt = '\0';
    *out = t.c_str();
  } else {
    *out = target;
  }
}

}  // namespace

bool ResolveLocalUser(const char* name, Text<22>* user) {
  Text<80> current = name;
  for (int hop = 0; hop <= kMaxAliasHops; ++hop) {
    if (current.empty() || std::strchr(current, '@')) return false;
    if (FindUser(current, user)) return true;
    char target[80];
    if (!GetAliasTarget(current, target, (int)sizeof target)) return false;
    Text<80> next;
    ReduceTarget(target, &next);
    if (strcasecmp(next, current) == 0) return false;
    current = next;
  }
  return false;
}

int AddId(const char* addr) {
  Text<99> want = addr;
  if (want.empty()) return 1;
  bool found = false;
  if (DFILE* f = dfopen("aliases.txt", "r")) {
    char line[100];
    while (!found && dfgets(line, 99, f)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      found = strcasecmp(line, want) == 0;
    }
    dfclose(f);
  }
  if (!found) {
    if (DFILE* f = dfopen("aliases.txt", "a")) {
      dfprintf(f, "%s\n", addr);
      dfclose(f);
    }
  }
  return 1;
}

int LocalDeliver(const char* body, const char* sender, const char* user) {
  DoWindowPrintf(hWndMain, "Local delivery to %s from %s", user, sender);
  AddId(user);
  int ok = 0;
  Text<22> id;
  if (ResolveLocalUser(user, &id)) {
    char path[512];
    MailboxPathOf(id, path, (int)sizeof path);
    const int lock = SetLocks(hWndMain, path);
    if (!lock) {
      DoWindowPrintf(hWndMain, "lock failed %s", path);
      return 0;
    }
    // Should this program end while appending, the next taker of the lock
    // cuts the mailbox back to where this message began.
    const long before = FileSize(path);
    SetLockUndo(lock, {{LockUndo::Cut, before < 0 ? 0 : before, path}});
    char separator[200];
    FormatSeparatorLine(sender, std::time(nullptr), separator, (int)sizeof separator);
    bool bodyError = false;
    ok = AppendToMailbox(path, separator, body, &bodyError);
    // The file layer opens no mailbox through a symbolic link.
    if (!ok && IsSymbolicLink(path))
      DoWindowPrintf(hWndMain, "[E] mailbox %s is a symbolic link: refused", path);
    ReleaseLocks(lock);
  }
  DoWindowPrintf(hWndMain, "Local %s to %s from %s", ok ? "successful" : "failed", user, sender);
  return ok;
}

}  // namespace agent
