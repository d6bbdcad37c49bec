// The reader's line I/O on its POP3 connection: open and close the
// connection, send one command line, read one reply or data line with a
// time-out (timer 10 of the main window), through the client line layer
// (client/line_layer.h). Every byte the POP3 client sends
// or receives goes through ConnSend and ConnRecv here.
#pragma once

#include <string>

#include "client/line_layer.h"
#include "platform/winsock.h"

namespace reader {

// Reply status of the last line read.
constexpr int REPLY_POSITIVE = 0;  // begins with "+"
constexpr int REPLY_NEGATIVE = 1;  // begins with "-" (also: no reply yet)
constexpr int REPLY_OTHER = 3;
constexpr int REPLY_END = 4;  // the line "." of a multi-line reply

// Busy count shared with the POP3 client and the main window: above 0 while
// a send or read is in progress.
extern int bCmdInProgress;
// Raise and lower the busy count; the hook hears when the reader becomes
// busy (true) and idle again (false).
void RaiseBusy();
void LowerBusy();
using BusyHook = void (*)(bool busy);
extern BusyHook pfnBusyChanged;
extern char szSendPkt[4096];
// The line read last, without its line end and trailing blanks.
extern char szMsgBuf[4096];
// The same line as it arrived, trailing blanks kept, line end removed: its
// first nRawLength bytes.
extern char szRawLine[1024];
extern int nRawLength;
// The line read last ended with a line feed (a cut over-long line did not).
extern bool bLineEnded;
extern int iCode;
extern int nReplyStatus;
// Longest wait of one receive, in milliseconds.
extern unsigned nReadTimeout;

using client::READ_COLLECT;
using client::READ_PIECE;
using client::SEND_LINE_MAX;

// Splits a host setting into the host and its port: "host", "host:port",
// "[v6]" or "[v6]:port" (a bare IPv6 address is a host without a port).
// The port is 0 when none is given; false when the text has no host or a
// port that is not a number from 1 to 65535.
bool SplitHostPort(const std::string& text, std::string* host, unsigned* port);
// Connects to `host` (a host setting: its own port, else the `service`'s:
// "pop3" 110, "pop3s" 995 for TLS from the first byte), trying each of its
// addresses, IPv4 or IPv6, in turn. INVALID_SOCKET on failure, and `why`
// names the host, the port and the system's reason (the caller logs it). Bytes kept from an
// earlier connection are dropped.
SOCKET ConnOpen(const char* host, const char* service = "pop3", std::string* why = nullptr);
// Starts TLS on the connection with the host's certificate checked
// (tls::StartVerifiedClient). Bytes that came in the clear and were not
// read yet are dropped: nothing sent before the handshake counts as sent
// inside it. False with `why` on failure; the connection is still open.
bool ConnStartTls(SOCKET s, const char* host, std::string* why);
// Closes the connection (MyClose) and returns INVALID_SOCKET.
SOCKET ConnClose(SOCKET s);
// Sends every byte (sendstr): n on success, else the failing send's result.
int ConnSend(SOCKET s, const char* buf, int n);
// One receive of at most n bytes (blocking with dispatch), decrypted on a
// TLS connection.
int ConnRecv(SOCKET s, char* buf, int n);

// Sends `line` with CR LF: bytes written; -1 for INVALID_SOCKET, a failed
// send, or while a command is in progress ("[E] command in progress, ignored").
int SendPacket(SOCKET s, const char* line);
// Reads one line into szMsgBuf. Returns its length; 1 with bAborted set and
// iCode 421 when the read ended without a line end (error, close, time-out).
int ReadLine(SOCKET s);

}  // namespace reader
