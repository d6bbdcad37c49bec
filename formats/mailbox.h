// The mailbox file: one DOS text file per user in the mail directory,
// messages separated by lines that begin with "From ". Appending, the
// separator line, and the boundary scan used by every reader.
#pragma once

#include <ctime>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

// "%s\\%s" of the mail directory and the user id.
void MailboxPathOf(const char* user, char* buf, int n);
// "%s\\%s.POP": the POP3 server's working copy.
void PopBoxPathOf(const char* user, char* buf, int n);

// True when the line starts a message: its first five characters are
// exactly "From " (case-sensitive).
bool IsMessageSeparator(const char* line);

// "From %s %s" with the sender as given and the time as
// "%s %s %02d %02d:%02d:%02d %4d", ending with "\n".
void FormatSeparatorLine(const char* sender, std::time_t when, char* buf, int n);

// Scans a text-mode file from `from` on: the offset of every separator line
// is appended to `starts` (at most `maxMsgs` in all, counting what is
// already there); returns the offset where the scan ended (the end of the
// file, or the start of the first separator past the limit).
long ScanMailbox(DFILE* f, long from, std::size_t maxMsgs, std::vector<long>* starts);

// The offset of the `count`-th separator line counted back from offset
// `end` of the file, found by reading backwards only as far as needed; 0
// when the file holds `count` separators or fewer in front of `end` (then
// everything from its first byte on is meant). The boundary rule is the
// one of ScanMailbox: "From " at offset 0 or right after a line feed.
long StartOfLastMessages(DFILE* f, long end, std::size_t count);

// True when offset `at` of the file is a place where the file may be cut
// in two without splitting a message: offset 0, or a line start that is
// the end of the file or the start of a separator line.
bool IsMessageBoundary(DFILE* f, long at);

// Appends the separator line and the body file's lines to `mailbox`
// (created when absent), then syncs it. On any failure the mailbox is cut
// back to its size before the append and 0 is returned; 1 on success. The
// caller holds the mailbox's lock. `bodyError` tells the caller the body
// file could not be opened (nothing was written). Without `sync` the
// caller syncs the mailbox itself before it counts the message delivered.
int AppendToMailbox(const char* mailbox, const char* separator, const char* bodyFile, bool* bodyError,
                    bool sync = true);
