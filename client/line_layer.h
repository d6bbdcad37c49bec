// The blocking line layer of every client connection of the suite: the
// agent's SMTP client and the reader's POP3 client both send their command
// lines, read their reply lines and hand a connection over to TLS here.
// Each program keeps its own line layer (a Channel), with its busy count,
// its read time-out and the prefix of its error lines; the programs' own
// SendPacket and ReadLine are thin calls into it.
//
// The cancel rule: every receive arms timer 10 of the main window; when it
// fires while a receive waits, the main window's handler
// (HandleWatchdogTimer) sets bAborted and cancels the receive, and the read
// ends as aborted. A command line is not sent while another send or read of
// the same program is in progress.
#pragma once

#include <string>

#include "platform/winsock.h"

namespace client {

// Limits of a received line.
constexpr int READ_PIECE = 82;       // bytes asked of one receive
constexpr int READ_COLLECT = 924;    // reading stops once this many are held
constexpr int SEND_LINE_MAX = 4093;  // longest line SendLine sends

struct Channel {
  // Raise and lower the program's busy count.
  void (*raise)();
  void (*lower)();
  // Is the program's busy count above 0?
  bool (*busy)();
  // Longest wait of one receive (also of a TLS handshake), in milliseconds.
  const unsigned* timeoutMs;
  // Set when the program is asked to close: a read then waits for nothing.
  // May be null.
  const int* stop;
  // Put in front of the layer's error lines ("" or "[E] ").
  const char* errorPrefix;
  // Bytes received past the end of the line read last, kept for the next
  // read; `next` is null when none are kept.
  char overflow[1024];
  char* next = nullptr;
};

// One line as received.
struct RawLine {
  int length = 0;        // bytes in the buffer, line end included
  bool ended = false;    // a line feed ended it (a cut over-long line has none)
  bool aborted = false;  // error, close, time-out or stop; bAborted is set
};

// Forgets bytes kept from an earlier connection or from before a TLS
// hand-over.
void ResetInput(Channel& ch);

// Sends `line` (cut at SEND_LINE_MAX bytes) with CR LF added, through the
// buffer `pkt` (SEND_LINE_MAX + 3 bytes at least): sendstr's result; -1 when
// the socket is INVALID_SOCKET or a command is in progress ("command in
// progress, ignored" is logged).
int SendLine(Channel& ch, SOCKET s, const char* line, char* pkt);

// Reads one line into `buf` (READ_COLLECT + READ_PIECE + 1 bytes at least),
// NUL-terminated. The caller holds the busy count raised meanwhile, so that
// what it makes of the line is in place before the program is idle again.
RawLine ReadRawLine(Channel& ch, SOCKET s, char* buf);

// The reply code of a line: its leading decimal digits, 0 when it does not
// begin with a digit.
int ReplyCode(const char* line);
// Removes trailing line feeds, carriage returns and blanks from the first
// `len` bytes of `buf`; returns the new length and NUL-terminates it.
int TrimLine(char* buf, int len);

// Starts TLS on the connection under the read time-out, with the host's
// certificate checked when `verify`. Bytes that came in the clear and were
// not read yet are dropped: nothing sent before the handshake counts as sent
// inside it. False with `why` on failure.
bool StartTls(Channel& ch, SOCKET s, const char* host, bool verify, std::string* why);

}  // namespace client
