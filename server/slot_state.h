// What the skeleton's own files share and no server sees: the server's
// definition and slot table, the per-slot state of each concern, and the
// calls the concerns make on each other. A server includes skeleton.h only.
#pragma once

#include <memory>
#include <string>

#include "server/skeleton.h"

namespace server {

// ---- set-up (skeleton.cpp) ---------------------------------------------
extern const ServerDefinition* def;
extern connect_head* heads[MAX_CONNECTS];
// Logs `fmt` with its numbers when the definition has the text.
void LogIf(const char* fmt, unsigned a);
void LogIf(const char* fmt, unsigned a, unsigned b);

// ---- listening sockets (listen_socket.cpp) -------------------------------
// Closes every listening socket; the main one's old handle is returned.
SOCKET CloseListenSocket();

// ---- slots and line assembly (slots.cpp) ---------------------------------
// Per-slot line state: a generation number that changes whenever the slot
// is closed or reused, the generation whose lines are being handed over
// (0: none), whether a receive was left out because the buffer was full,
// and whether the piece being handled continues one without a line end.
struct generations {
  unsigned v[MAX_CONNECTS];
  generations() {
    for (unsigned& g : v) g = 1;
  }
  unsigned& operator[](int k) { return v[k]; }
};
extern generations slotGeneration;
extern unsigned lineInProgress[MAX_CONNECTS];
extern bool readDeferred[MAX_CONNECTS];
extern bool pieceOpen[MAX_CONNECTS];
extern bool continuing[MAX_CONNECTS];
extern int lineLength[MAX_CONNECTS];
extern LineEnd lineEnding[MAX_CONNECTS];
// While the lines of one receive are handed over, their replies collect in
// the slot's output and go out in one send at the end (a client that sends
// several commands at once gets their replies at once); a close or a TLS
// start sends what was collected first.
extern bool collectReplies[MAX_CONNECTS];
// The client has answered the greeting: the protocol's idle limit alone
// counts from then on.
extern bool greetingAnswered[MAX_CONNECTS];
// Lines held by the protocol (HoldLines), and a close from the client that
// waits for their release.
extern bool held[MAX_CONNECTS];
extern bool closeAfterRelease[MAX_CONNECTS];

// Puts socket `s` into slot k with every per-slot state fresh.
void FillSlot(int k, SOCKET s);
// Hands every complete line waiting in slot k to the protocol, one at a
// time; stops when the slot is closed or given to another connection.
void HandOverLines(int k, unsigned gen);
// After slot k's output went out: lines that waited meanwhile are handed
// over, and reading goes on.
void ResumeInput(int k);
// Slot k has bytes received ahead of its line buffer (no readiness event
// of the socket tells of them); DropReadAhead forgets them.
bool InputReadAhead(int k);
void DropReadAhead(int k);

// ---- output queue and timeouts (output_queue.cpp) -------------------------
// Per-slot output: bytes not yet sent (from `sentUpTo` on), a producer of
// more, whether write events are asked for, a hold, and the time of the
// last sign of life (bytes received or sent) for the idle limit.
struct slot_output {
  std::string queue;
  std::size_t sentUpTo = 0;
  std::unique_ptr<OutputSource> source;
  std::string after;  // queued while the source still makes bytes: goes after them
  bool writeSelected = false;
  long long holdUntil = 0;  // steady milliseconds; 0: not held
  long long lastActive = 0;
};
extern slot_output output[MAX_CONNECTS];

constexpr long kConnectEvents = FD_READ | FD_OOB | FD_CLOSE;
// Events of a connection socket; TLS needs to hear when a send that had to
// wait can go on.
long ConnectEvents(SOCKET s);
long long NowMs();
void ResetOutput(int k);
// Output waits, the slot is held, or its lines are.
bool Busy(int k);
// Busy, but replies collected in this round (not sent yet, not held back
// by the socket) let the next line in.
bool BusyBeyondCollected(int k);
// Waits until `s` can take more bytes, without dispatching events, so that
// no other handler runs while a reply is half sent. False on time-out.
bool WaitWritable(SOCKET s, int ms);
// Sends what slot k's socket takes now. False when a send failed (the
// queue is dropped then: the connection is going away).
bool Pump(int k);

// ---- TLS on a slot (tls_handover.cpp) ------------------------------------
// TLS per slot: the connection came to the TLS port and is greeted once
// its handshake is done; the protocol started TLS on the line being
// handled, so the input after that line (sent before the handshake) goes;
// the session's protocol and cipher are in the log.
extern bool greetAfterHandshake[MAX_CONNECTS];
extern bool dropRest[MAX_CONNECTS];
extern bool tlsLogged[MAX_CONNECTS];
void LogTlsEstablished(int k, const connect_head& c);
void LogTlsFailure(const connect_head& c);
// Decrypted input that waits inside a TLS session, and input read ahead of
// the line buffer, get no readiness event of the socket: the read event of
// slot k is posted for them.
void PostPendingRead(int k);
// One step of the handshake of a connection to the TLS port; when it is
// done the protocol greets.
void DriveHandshake(int k);

}  // namespace server
