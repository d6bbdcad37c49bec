// The marks of the message list and the search in it. A message is new
// until it is read in the reader; the messages read are remembered between
// runs in a small file beside the mailbox ("<mailbox>.seen", one line
// "offset hash" per message read), keyed by a hash of the message's first
// bytes and its length, so that the mailbox keeps its format and a mailbox
// rewritten by a purge or the POP3 server keeps its marks. Deleted
// messages are marked "D" until the purge; the mark can be taken back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace reader {

// The hash of a message: FNV-1a (over 8-byte words) of its first bytes
// (`head`, the same number a scan reads) and its length.
std::uint64_t MessageHash(const char* head, std::size_t n, long length);
// The file of the messages read: the mailbox path with ".seen".
std::string SeenFile();
// True when the message of `hash` was read (the file is read once for the
// mailbox path in use).
bool WasRead(std::uint64_t hash);
// Remembers a message as read (appended to the file at once).
void RememberRead(long offset, std::uint64_t hash);
// Writes the file anew with only these messages (offset, hash): the purge
// keeps the file to the mailbox's messages.
void RewriteRead(const std::vector<std::pair<long, std::uint64_t>>& kept);
// Forgets what was read from the file (the next WasRead reads it again).
void ForgetReadState();

// What the search of the list looks at for a message: its shown sender and
// subject. Filled as lines are added; forgotten with the list.
void RememberSearchText(unsigned number, const std::string& text);
void ForgetSearchText();
// Selects the next list line after the selected one (from the top again
// past the end) whose sender or subject holds `term`, without regard to
// case; false (and a status line) when none does.
bool FindInList(const std::string& term);

// The list line of message `number`: its index, or -1.
int ListIndexOf(unsigned number);
// Sets the flag cell of message `number`'s list line.
void SetListFlagOf(unsigned number, char flag);

}  // namespace reader
