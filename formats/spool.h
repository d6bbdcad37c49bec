// Spool queue entries: a header file QHDRnnnn.ext (envelope: Q body path,
// S sender, R recipients) and a body file DBDYnnnn.ext in the spool
// directory. An entry appears whole or not at all: while it is written its
// header carries a name that the queue search "q*.*" does not match, and it
// is renamed into place only after both files are on stable storage.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/winapi.h"

// The longest value of a header line: readers take a line in pieces of
// this many characters after the type letter, so the rest of a longer one
// would be read as a line of its own.
constexpr std::size_t SPOOL_VALUE_MAX = 143;

struct SpoolEntry {
  unsigned number = 0;     // the entry number N (low 16 bits)
  Text<144> hdrname;       // final header path, "%s\\QHDR%04X.%s"
  Text<144> bdyname;       // body path, "%s\\DBDY%04X.%s"
  Text<144> newname;       // header path while being written, "%s\\nHDR%04X.%s"
  DFILE* hdrfp = nullptr;  // open text file while being written
  DFILE* bdyfp = nullptr;
};

// Reserves the first free entry number from the low 16 bits of `now` on
// (a number is free when no header, body, working or temporary header file
// of that number exists), creates the body file and the working header file
// exclusively, both open for writing as text files. `ext` is "SMT" or "OXD".
// Returns 1, or 0 when the files cannot be created (nothing is left behind).
int OpenSpoolEntry(const char* ext, long now, SpoolEntry* e);
// While entries are made faster than one a second, OpenSpoolEntry goes on
// after the last number it gave out instead of probing from `now` again;
// this forgets that number (tests that pick their own `now`).
void ForgetLastSpoolNumber();
// Flushes and syncs both files, closes them, renames the header into place
// and syncs the spool directory. Returns 1 when the entry is queued; on
// failure the entry's files are removed and 0 is returned.
int CommitSpoolEntry(SpoolEntry* e);
// The commit of an entry in steps, so that the syncs of several entries can
// be done together and off the event loop's thread. PrepareSpoolCommit runs
// where the entry was written: it checks for write errors, hands the
// written bytes to the kernel, starts their writeback and takes the open
// files and the resolved paths out of the entry (which then has no open
// files). The other steps use only the resolved paths, on any thread:
// SyncSpoolFiles (both files synced and closed), PublishSpoolEntry (the
// header renamed into place, never over an entry of the same name), one
// SyncSpoolDir for the entries published together, and for an entry whose
// commit failed at any step WithdrawSpoolCommit (its files removed).
struct SpoolCommit {
  DFILE* hdrfp = nullptr;
  DFILE* bdyfp = nullptr;
  std::string dir;        // the spool directory
  std::string newPath;    // header while being written
  std::string finalPath;  // header in the queue
  std::string bodyPath;
  bool published = false;
};
bool PrepareSpoolCommit(SpoolEntry* e, SpoolCommit* c);
bool SyncSpoolFiles(SpoolCommit* c);
bool PublishSpoolEntry(SpoolCommit* c);
bool SyncSpoolDir(const std::string& dir);
void WithdrawSpoolCommit(SpoolCommit* c);
// Closes and deletes both files of an unfinished entry.
void AbandonSpoolEntry(SpoolEntry* e);
// Cuts the working header file back to its first line (the Q line).
int TruncateSpoolHeaderToQ(SpoolEntry* e);

// The queue listing: each "q*.*" file's path, then its lines as "  %s".
// Returns the number of files that could be opened.
unsigned ShowSpoolQueues(HWND hWnd);
