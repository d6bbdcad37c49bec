// Group commit of the messages the listener saves, in one of two ways.
//
// With the journal (formats/spool_journal.h), an entry written in memory
// becomes one record; a writer thread appends every record waiting in one
// write and one fdatasync, and then the client gets its 250. A settling
// thread writes the entries' files afterwards without syncs of their own,
// makes them durable with one syncfs per batch, has their settled marks
// journaled, renames their headers into place and only then has the agent
// started for them.
//
// An entry in files (one too large for memory, or every entry without the
// journal): the syncs of every entry finished while the writer was busy are
// done together: both files of each entry synced, each header renamed into
// place, one sync of the spool directory for all of them.
//
// Either way each result comes back to the event loop as a message, and
// only there is the client answered. So a message is on disk before its
// 250, and other connections are served while the syncs run.
//
// Without a writer (tests of the session, or when the thread cannot be
// started) a commit is done at once on the caller's thread.
#pragma once

#include "formats/spool.h"
#include "platform/winapi.h"

namespace listener {

// The result of one commit, on the loop's thread.
struct CommitResult {
  int slot;                                  // the connection that sent the message
  unsigned session;                          // which connection of that slot (it may be gone)
  bool ok;                                   // the message is durable (reply) / queued (queue)
  Text<144> hdrname;                         // the entry's header path (suite form)
  void (*done)(const CommitResult& result);  // who takes the result
  bool reply = true;                         // the client is to be answered now
  bool queue = true;                         // the entry is in the queue now: its agent may start
};

// The message that tells `hWnd` that results are waiting.
constexpr UINT WM_COMMIT_DONE = WM_USER + 20;

// Starts the writer thread; it tells `hWnd` when results wait, and
// HandleCommitDone hands them out. False when the thread cannot be started
// (then commits are done at once).
// With `journal`, entries in memory are committed through the journal.
bool StartCommitWriter(HWND hWnd, bool journal = false);
// True while new entries are to be written in memory (OpenMemorySpoolEntry)
// for the journal.
bool CommitJournalInUse();
// Commits the entry being written in `e` (its files are taken out of it).
// The result reaches `done` later, or at once without a writer.
void SubmitCommit(int slot, unsigned session, SpoolEntry* e, void (*done)(const CommitResult& result));
// WM_COMMIT_DONE: hands every waiting result to its taker.
void HandleCommitDone();
// Waits until every submitted commit is done, hands out their results, and
// ends the writer thread (program end).
void StopCommitWriter();
// Commits submitted whose result has not been handled yet.
unsigned CommitsInFlight();
// Rounds of the writer and the entries committed in them.
struct CommitCounts {
  unsigned long rounds = 0;   // directory syncs or journal fdatasyncs that made messages durable
  unsigned long entries = 0;  // messages made durable by them
  unsigned long settles = 0;  // file-system syncs that settled journaled entries
};
CommitCounts CommitStatistics();

}  // namespace listener
