// Lock files that keep the programs out of each other's way. A lock names
// the locked file; its owner is this program instance (process id).
#pragma once

#include <string>
#include <vector>

#include "platform/winapi.h"

// Locks one program can hold at once, numbered 1 to LOCK_TABLE - 1. A server
// with every one of its 128 slots in a session holds a working copy's lock
// for each (and for each spare record whose command still runs) and a
// mailbox's lock while moving mail: the table has room for all of them, so
// a busy server that raised SLOTS never refuses a logon for want of an
// entry.
constexpr int LOCK_TABLE = 4 * 128 + 8;

// Lock number 1 to LOCK_TABLE - 1 for `filename` (the highest free number),
// 0 when not taken. The wait polls 15000 times, dispatching pending events
// between polls.
int SetLocks(HWND hWnd, const char* filename);
// As SetLocks without waiting: 0 at once when a live program holds the
// lock (a stale one is still broken and taken).
int TrySetLocks(HWND hWnd, const char* filename);
// What the next taker of a lock does first when this program ended (was
// killed) while holding it: cut a file back to a length, or remove a file.
struct LockUndo {
  enum Kind { Cut, Remove } kind;
  long size;  // Cut: the length to cut back to
  std::string path;
};
// Records `steps` in lock `lockval`'s file, replacing what was recorded
// before (an empty list clears it). 1 when recorded. With `unlessPresent`
// the next taker does the steps only when no file of that name exists: a
// commit mark (below) that says the work is to stay.
int SetLockUndo(int lockval, const std::vector<LockUndo>& steps, const std::string& unlessPresent = {});
// The file of lock `lockval` ("" when the entry holds none).
std::string LockFileName(int lockval);

// A commit mark: a file in the lock directory whose presence decides, in
// one step, that work recorded elsewhere as depending on it stands (the
// undo steps of a lock given "unless" the mark, the records of a spool
// entry made "if" the mark). NewCommitMark gives a name not used before;
// PlaceCommitMark places it whole (its presence synced), naming the files that depend
// on it, and is true when it is in place. DropCommitMark removes it once
// nothing depends on it any more.
std::string NewCommitMark();
// `syncDir` false leaves the lock directory unsynced: the mark is decisive
// for any kill at once, and on a journalling file system its link reaches
// the disk no later than the removals in other directories that follow it.
bool PlaceCommitMark(const std::string& mark, const std::vector<std::string>& referrers, bool syncDir = true);
void DropCommitMark(const std::string& mark);
// Removes the files that ended programs left in the lock directory: the
// temporary files of locks being made or rewritten, commit marks that none
// of the files they name still names, and the locks of files that are gone
// whose owners ended with nothing to undo. Returns their paths.
std::vector<std::string> RemoveLeftLockFiles();
// Gives back lock `lockval`; 0 gives back every lock of this program.
void ReleaseLocks(int lockval);
// Gives back several locks at once; their files are removed side by side
// (each removal mostly waits for the file system, not for the processor).
void ReleaseLocksTogether(const std::vector<int>& locks);
// Frees lock `lockval`'s entry in this program's table without removing
// its file, and returns the file's name ("" when the entry holds none).
// The file keeps other programs out until the caller removes it with
// RemoveLockFile (any thread may), once the work it guards is done.
std::string HandOverLockFile(int lockval);
void RemoveLockFile(const std::string& lockname);
// Pause between two polls of a lock wait, in microseconds (tests shorten
// it). With the default of 1000 a lock held by a live program is waited for
// about 15 to 20 seconds before SetLocks gives up.
extern unsigned nLockPollMicros;
