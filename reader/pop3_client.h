// The reader's POP3 client: logon, single commands with their traced
// replies, multi-line replies into a file, and the three automatic jobs:
// fetching every host message into the local mailbox (delete mode),
// listing the host's messages (list mode) and listing the new ones.
#pragma once

#include "platform/winsock.h"

namespace reader {

// The session of CheckPopMail and of the debug window's commands.
extern SOCKET sktPop;
// The list-mode session, open for the whole run.
extern SOCKET sktPopList;
// A logged-on session exists (one flag for both).
extern int bConnected;
// A check or listing runs.
extern int bCheckInProgress;
// Highest host message number listed in list mode.
extern unsigned nLastListed;

// A new logged-on session to `host`, INVALID_SOCKET on any failure.
SOCKET PopLogon(const char* host);
// Sends the command and reads its one-line reply: 0 positive; 1 negative,
// not connected or not sent.
int PopTransact(SOCKET s, const char* command);
int PopCommand(SOCKET s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Reads one reply line and logs it; its status (0 at once for no socket).
int PopReadReply(SOCKET s);
// Reads a multi-line reply up to its "." line, into the file when `save` is
// set (the extra "." of a line that begins with "." removed). 0 success.
int ReadMass(SOCKET s, const char* path, int save);
// Reads and drops lines until a read fails or waits a second.
void DrainReplies(SOCKET s);
unsigned PopStat(SOCKET s);
unsigned PopLast(SOCKET s);
int PopRset(SOCKET s);
int PopNoop(SOCKET s);
int PopDele(SOCKET s, unsigned n);
// INVALID_SOCKET when QUIT was acknowledged and the socket closed,
// otherwise the socket, still open.
SOCKET PopQuit(SOCKET s);
// Fetches message n and appends it to the local mailbox; with `del` it is
// then deleted on the host. 0 when handled (appended, or left on the host
// because the mailbox could not be locked or written).
int RetrieveMessage(SOCKET s, unsigned n, const char* path, int del);
// Delete mode's check: messages on the host (0: a check runs or no logon).
unsigned CheckPopMail(const char* host);
// The debug window's Readmail: every host message into the mailbox.
unsigned PopReadAll(SOCKET s);
// List mode: one list line per host message; number on the host.
unsigned ListHostMessages(SOCKET s);
// List mode: list lines for the messages past nLastListed.
unsigned CheckNewHostMessages(SOCKET s);

}  // namespace reader
