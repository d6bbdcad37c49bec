// Message composition: a typed text or a file becomes a spool entry with a
// full header block and its envelope, and is processed at once.
#pragma once

#include <string>
#include <vector>

struct DFILE;

namespace agent {

// Opens the compose window (after asking for a missing return address).
int GoCreateMsg();
// The compose window, once there is one: opens it or brings it forward.
// While it is not set, GoCreateMsg logs that no compose window is
// available and a job started for it ends.
using ComposeWindowOpener = int (*)();
extern ComposeWindowOpener pfnOpenComposeWindow;

// Queues a message with `text` (may be none): 1 when the entry is written.
int SendMailMessage(const char* sender, const char* to, const char* cc, const char* subject, int regist,
                    const char* text);
// Queues a message whose text is the lines of `path`.
int SendMailFile(const char* sender, const char* to, const char* cc, const char* subject, int regist,
                 const char* path);
// Queues a message handed over whole (its header block and text as
// `lines`, without line ends) for `recipients`, from the envelope sender
// `sender` ("" for the null sender). The lines go into the body file as
// they are, except that a line beginning with "From " gets a ">" as in
// every body file. 1 when the entry is in the queue and on stable storage
// (its header path in `hdr`); 0 when it could not be written, with the
// system's reason in `why`, and nothing is left in the spool.
int QueueWholeMessage(const char* sender, const std::vector<std::string>& recipients,
                      const std::vector<std::string>& lines, std::string* hdr, std::string* why);
// Writes one envelope line: `letter` and the address from its "<" on (with
// a ">" added when missing), or the address in angle brackets.
void SendMailAddress(DFILE* f, char letter, const char* addr);
// One R line per item of a list separated by blanks and commas.
int SplitRecip(DFILE* f, const char* list);
// Reduces `text` in place to one bare address; its length.
int FixUpRecip(char* text);
// An address list as typed (separated by blanks or commas) as a header
// shows it: the addresses separated by ", "; an item with a display name
// or a comment ("Jane Doe <jane@far.test>") stays as typed.
std::string FormatAddressList(const char* list);
// "Name: value", folded at blanks into lines of at most 78 characters
// where the words allow and never more than 998; continuation lines start
// with a blank. Lines are separated by "\n". A CR or LF in the value counts
// as a blank.
std::string FoldHeaderField(const char* name, const char* value);

// A new message's Message-Id, "<20261225143005.0003.4711.1@host>": the UTC
// time, the spool entry's number, the process and a count within it, so no
// two messages of this host share one.
std::string NewMessageId(unsigned spoolNumber);
// True when `text` is UTF-8 throughout (plain US-ASCII is).
bool IsUtf8(const std::string& text);
// Header text as it may stand in a header: unchanged when it is printable
// US-ASCII, otherwise encoded words of RFC 2047 ("=?utf-8?B?...?="; the
// charset "unknown-8bit" for bytes that are not UTF-8), each at most 75
// characters and holding whole characters, separated by blanks.
std::string EncodeHeaderText(const std::string& text);
// One line of text in quoted-printable (RFC 2045): "=", control and 8-bit
// bytes as "=XX", a blank at the end of the line and the "F" of a leading
// "From " encoded too (the line then reads the same after any mailbox
// escape), soft line breaks ("=" and "\n") keep each line at 76
// characters at most.
std::string QuotedPrintableLine(const std::string& line);

}  // namespace agent
