// Line-oriented I/O on a connected socket for the SMTP client: send one
// command line, send a file as SMTP data, read one reply line with a
// watchdog (timer 10 of the main window) that cuts a silent peer short, and
// hand the connection over to TLS. The lines go through the client line
// layer (client/line_layer.h).
#pragma once

#include <string>

#include "client/line_layer.h"
#include "platform/text.h"
#include "platform/winsock.h"

struct DFILE;

namespace agent {

// Above 0 while a send or read of this layer (or of the SMTP client's reply
// reader) is in progress.
extern int bCmdInProgress;
extern char szSendPkt[4096];
// The line read last, without its line end.
extern char szMsgBuf[4096];
// Leading decimal digits of the last line; 421 when the read was aborted.
extern int iCode;
// Period of the read watchdog in milliseconds (60000; tests shorten it).
extern unsigned nReadTimeoutMs;

using client::READ_COLLECT;
using client::READ_PIECE;
using client::SEND_LINE_MAX;

// Sends `line` with CR LF added: bytes written, -1 when the socket is
// INVALID_SOCKET or a command is in progress, else sendstr's failure.
int SendPacket(SOCKET s, const char* line);
// Sends the file as SMTP data (leading dots doubled, a final line end
// added when missing): 1 when opened and sent, 0 when it cannot be opened.
int SendMass(SOCKET s, const char* path);
// The same for a file that is already open (binary read mode). With
// `endLine`, that line (CR LF added) follows the message in its last write.
int SendMassFile(SOCKET s, DFILE* f, const char* endLine = nullptr);
// Reads one line into szMsgBuf; returns its length.
int ReadLine(SOCKET s);
// Starts TLS on the connection (the peer's certificate checked when
// `verify`) under the read watchdog; bytes read in the clear and not used
// yet are dropped. False with `why` when the handshake failed.
bool ConnStartTls(SOCKET s, const char* host, bool verify, std::string* why);
// Forgets bytes kept from an earlier connection (called when a new one opens).
void ResetLineInput();

}  // namespace agent
