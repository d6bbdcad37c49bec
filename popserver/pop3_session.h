// The POP3 session: the greeting, the command interpreter with one handler
// per command, the clean-up when a connection ends, and the hooks by which
// the listener skeleton drives them.
#pragma once

#include "platform/winapi.h"
#include "popserver/pop3_mailbox.h"
#include "server/skeleton.h"

namespace pop3 {

// The listener skeleton this server is built on.
using namespace server;

// The version shown in the greeting, the sign-off and the About box.
constexpr const char* POP_VERSION = "94.02.07";

// Reply kinds: "+OK " or "-ERR " in front of the text, or the text alone.
constexpr int POP_OK = 4444;
constexpr int POP_ERR = 5555;
constexpr int POP_TEXT = 0;

// The POP3 server's part of the listener skeleton: port 110, its log texts
// and send rule, and the hooks below.
extern const ServerDefinition popServer;

// The second and third space-separated word of `text` as a signed 16-bit
// number, 0 when there is none. Numbers past that range are held at its
// ends, so they never wrap round to a valid message number.
short secondval(const char* text);
short thirdval(const char* text);

// Formats one reply line of `kind` and sends it on the session's socket;
// nothing is sent for a connection that has ended.
int PopReply(const connect_info* rec, int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Sends the greeting on a new connection.
void PopGreet(HWND hWnd, connect_info* rec);
// Interprets one command line. Returns 1 when the connection is to be
// closed (after QUIT), else 0.
int PopCommand(HWND hWnd, connect_info* rec, const char* line);
// The end of a session that did not QUIT (or whose QUIT could not write
// back): every message, deleted or not, is written back.
void PopEnd(HWND hWnd, connect_info* rec);

// Gives the skeleton its table of slot records.
void AttachPopRecords();
// The record of slot k.
connect_info& PopRecord(int k);

// Settings read at start (section _POP3).
extern unsigned nPopIdleTimeout;  // IDLETIMEOUT: seconds a session may stay silent (600)
extern unsigned nFailDelay;       // FAILDELAY: seconds before a failed PASS is answered (2)
void ReadPopLimits();
// SIGHUP: the limits again; a changed TLSPORT waits for a restart.
void ReloadPopSettings();

// Skeleton hooks.
void PopAccept(int k);
void PopLine(int k, char* line);
void PopClose(int k);
void PopStatus(HWND hWnd);
unsigned PopIdleLimit(int k);
void PopTimeout(int k);

}  // namespace pop3
