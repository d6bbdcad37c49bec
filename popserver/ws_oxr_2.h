// The POP3 session: the greeting, the command interpreter with one handler
// per command, and the clean-up when a connection ends.
#pragma once

#include "platform/winapi.h"
#include "popserver/ws_mbox.h"

// Reply kinds: "+OK " or "-ERR " in front of the text, or the text alone.
constexpr int POP_OK = 4444;
constexpr int POP_ERR = 5555;
constexpr int POP_TEXT = 0;

// The second and third space-separated word of `text` as a signed 16-bit
// number, 0 when there is none. Numbers past that range are held at its
// ends, so they never wrap round to a valid message number.
short secondval(const char* text);
short thirdval(const char* text);

// The local host name shown in the greeting and the sign-off.
extern const char* pszPopHost;

// Formats one reply line of `kind` and sends it on the session's socket.
int PopReply(const connect_info* rec, int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Sends the greeting on a new connection.
void PopGreet(HWND hWnd, connect_info* rec);
// Interprets one command line. Returns 1 when the connection is to be
// closed (after QUIT), else 0.
int PopCommand(HWND hWnd, connect_info* rec, const char* line);
// The end of a connection, whatever the cause: the mailbox is written back.
void PopEnd(HWND hWnd, connect_info* rec);
// The status line of one connection.
void PopStatusLine(HWND hWnd, const connect_info* rec);
