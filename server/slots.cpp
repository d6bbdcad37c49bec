// The connection slots: the table of slot records, the slot settings
// (SLOTS, PERHOST, GREETTIMEOUT), a socket taken into a slot, the read
// events of a connection, the assembly of its input into lines that are
// handed to the protocol one at a time and in order, lines held for work
// that finishes later, and the close path that frees a slot.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "server/skeleton.h"
#include "server/slot_state.h"
#include "tls/tls.h"

namespace server {

generations slotGeneration;
unsigned lineInProgress[MAX_CONNECTS] = {};
bool readDeferred[MAX_CONNECTS] = {};
bool pieceOpen[MAX_CONNECTS] = {};
bool continuing[MAX_CONNECTS] = {};
int lineLength[MAX_CONNECTS] = {};
LineEnd lineEnding[MAX_CONNECTS] = {};
bool collectReplies[MAX_CONNECTS] = {};
bool greetingAnswered[MAX_CONNECTS] = {};
bool held[MAX_CONNECTS] = {};
bool closeAfterRelease[MAX_CONNECTS] = {};

namespace {

// Bytes received ahead of the line buffer: one receive takes up to
// READ_AHEAD bytes (a whole message body of a few kilobytes, or every
// command a client sent at once), and the line buffer is filled from them
// as it empties. The buffer of a slot is made at its first receive and
// kept for the connections that follow.
constexpr int READ_AHEAD = 16384;
struct read_ahead {
  std::unique_ptr<char[]> buf;
  int start = 0, end = 0;
};
read_ahead ahead[MAX_CONNECTS];

// Moves what the line buffer has room for from the read-ahead bytes to its
// end; the number of bytes moved.
int TakeAhead(int k) {
  read_ahead& a = ahead[k];
  connect_head& c = *heads[k];
  const int n = std::min(INBUF_READ_LIMIT - c.inptr, a.end - a.start);
  if (n <= 0) return 0;
  std::memcpy(inbuf[k] + c.inptr, a.buf.get() + a.start, (size_t)n);
  c.inptr = (short)(c.inptr + n);
  a.start += n;
  if (a.start == a.end) a.start = a.end = 0;
  return n;
}

// One receive into slot k's read-ahead bytes (empty before): what recv
// returns.
int ReceiveAhead(int k) {
  read_ahead& a = ahead[k];
  if (!a.buf) a.buf.reset(new char[READ_AHEAD]);
  const int n = skeletonIo.recv(heads[k]->s, a.buf.get(), READ_AHEAD, 0);
  if (n > 0) a.end = n;
  return n;
}

}  // namespace

bool InputReadAhead(int k) {
  return ahead[k].end > ahead[k].start;
}

void DropReadAhead(int k) {
  ahead[k].start = ahead[k].end = 0;
}

namespace {
void HandOverCollected(int k, unsigned gen) {
  connect_head& c = *heads[k];
  char* buf = inbuf[k];
  while (slotGeneration[k] == gen && c.s != INVALID_SOCKET && c.inptr > 0 && !BusyBeyondCollected(k)) {
    buf[c.inptr] = '\0';
    char* lf = (char*)std::memchr(buf, '\n', (size_t)c.inptr);
    int used;
    if (lf) {
      const bool crlf = lf > buf && lf[-1] == '\r';
      char* end = crlf ? lf - 1 : lf;
      *end = '\0';
      used = (int)(lf - buf) + 1;
      lineLength[k] = (int)(end - buf);
      lineEnding[k] = crlf ? LINE_CRLF : LINE_LF;
    } else if (c.inptr > LONG_LINE_LIMIT) {
      used = c.inptr;
      lineLength[k] = used;
      lineEnding[k] = LINE_OPEN;
    } else {
      break;
    }
    continuing[k] = pieceOpen[k];
    pieceOpen[k] = (lf == nullptr);
    SendMessage(hWndServer, WM_LINE_EVENT, (WPARAM)k, (LPARAM)buf);
    if (slotGeneration[k] != gen || c.s == INVALID_SOCKET) break;
    if (dropRest[k]) {
      // Bytes sent in the clear behind the command that started TLS are
      // no commands of the protected session.
      dropRest[k] = false;
      c.inptr = 0;
      DropReadAhead(k);
      break;
    }
    // Bytes that arrived while the line was handled were appended after
    // c.inptr; they move forward with the rest.
    const int rest = c.inptr - used;
    if (rest > 0) std::memmove(buf, buf + used, (size_t)rest);
    c.inptr = (short)(rest > 0 ? rest : 0);
  }
}
}  // namespace

void HandOverLines(int k, unsigned gen) {
  connect_head& c = *heads[k];
  const bool outer = !collectReplies[k];
  collectReplies[k] = true;
  HandOverCollected(k, gen);
  if (!outer) return;
  // The bytes read ahead follow in the same round, their replies collected
  // with the others: no line handler of this slot runs now, so the line
  // buffer ends with what was not handed over yet. A round's replies stay
  // within about the size of a read, so that a client that sends many
  // short commands and reads nothing holds little more than before; the
  // rest follows once they are sent (ResumeInput, or the read posted).
  while (slotGeneration[k] == gen && c.s != INVALID_SOCKET && !BusyBeyondCollected(k) &&
         QueuedBytes(k) < (std::size_t)READ_AHEAD && TakeAhead(k) > 0)
    HandOverCollected(k, gen);
  collectReplies[k] = false;
  if (slotGeneration[k] == gen && c.s != INVALID_SOCKET) Pump(k);
}

void ResumeInput(int k) {
  connect_head& c = *heads[k];
  const unsigned gen = slotGeneration[k];
  if (c.s == INVALID_SOCKET || Busy(k) || lineInProgress[k] == gen) return;
  lineInProgress[k] = gen;
  HandOverLines(k, gen);
  if (slotGeneration[k] != gen) return;
  lineInProgress[k] = 0;
  if (c.s != INVALID_SOCKET && !Busy(k)) {
    readDeferred[k] = false;
    WSAReenableEvent(c.s, FD_READ | FD_OOB);
    PostPendingRead(k);
  }
}

const char* ClientAddressText(const connect_head& c) {
  if (c.sa.sin_family == AF_INET6) return c.szAddr6;
  return winsock::inet_ntoa(c.sa.sin_addr);
}

void SetSlotCount(long n) {
  nSlots = (int)(n < 1 ? 1 : n > MAX_CONNECTS ? MAX_CONNECTS : n);
}

void ReadSlotSettings(const char* section) {
  SetSlotCount((long)IniGetInt(section, "SLOTS", DEFAULT_SLOTS));
  const long perHost = (long)IniGetInt(section, "PERHOST", DEFAULT_PER_HOST);
  nPerHost = (int)(perHost < 0 ? 0 : perHost > MAX_CONNECTS ? MAX_CONNECTS : perHost);
  nGreetSeconds = IniGetInt(section, "GREETTIMEOUT", DEFAULT_GREET_SECONDS);
}

void GreetingAnswered(int k) {
  greetingAnswered[k] = true;
}

unsigned SlotIdleLimit(int k) {
  const unsigned limit = def && def->idleLimit ? def->idleLimit(k) : nIdleSeconds;
  if (greetingAnswered[k] || nGreetSeconds == 0) return limit;
  return limit == 0 ? nGreetSeconds : std::min(limit, nGreetSeconds);
}

int ConnectionsFromSameAddress(int k) {
  const connect_head& me = *heads[k];
  int n = 0;
  for (int i = 0; i < MAX_CONNECTS; i++) {
    if (i == k || heads[i] == nullptr || heads[i]->s == INVALID_SOCKET) continue;
    const connect_head& c = *heads[i];
    if (c.sa.sin_family != me.sa.sin_family) continue;
    const bool same = me.sa.sin_family == AF_INET6 ? std::strcmp(c.szAddr6, me.szAddr6) == 0
                                                   : c.sa.sin_addr.s_addr == me.sa.sin_addr.s_addr;
    if (same) n++;
  }
  return n;
}

int FindConnect(SOCKET s) {
  // Only the slots in use are free for a new connection.
  const int last = s == INVALID_SOCKET ? nSlots : MAX_CONNECTS;
  for (int k = 0; k < last; k++)
    if (heads[k] && heads[k]->s == s) return k;
  return -1;
}

int LineLength(int k) {
  return lineLength[k];
}

LineEnd LineEnding(int k) {
  return lineEnding[k];
}

bool LineContinuesPrevious(int k) {
  return continuing[k];
}

namespace {
// What a slot knows of its connection's input and hand-over, cleared when a
// connection comes and when it goes; a new generation makes any line
// posted for the old connection stale.
void ClearSlotState(int k) {
  heads[k]->inptr = 0;
  slotGeneration[k]++;
  lineInProgress[k] = 0;
  readDeferred[k] = false;
  pieceOpen[k] = continuing[k] = false;
  DropReadAhead(k);
  dropRest[k] = greetAfterHandshake[k] = tlsLogged[k] = false;
  held[k] = closeAfterRelease[k] = false;
}
}  // namespace

void FillSlot(int k, SOCKET s) {
  connect_head& c = *heads[k];
  c.s = s;
  c.flags = 0;
  ClearSlotState(k);
  greetingAnswered[k] = false;
  ResetOutput(k);
  nConnects++;
}

void TakeSlot(int k, SOCKET s) {
  FillSlot(k, s);
  if (def->onAccept) def->onAccept(k);
}

int AssembleLines(int k) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return -1;
  const int room = INBUF_READ_LIMIT - c.inptr;
  // A piece without a line end that is being handled ends with the zero
  // byte where received bytes would go.
  const bool pieceBusy = lineInProgress[k] == slotGeneration[k] && pieceOpen[k];
  int n = 0;
  if (room <= 0 || pieceBusy || Busy(k)) {
    // Full, or the end of the line being handled, while a line of this
    // slot is being handled: the receive waits until the handler is done.
    // While the slot's output waits, nothing more is read from it.
    readDeferred[k] = true;
  } else if (InputReadAhead(k)) {
    // The read event that brought us here is spent without a receive: the
    // socket is to tell of its next bytes again.
    n = TakeAhead(k);
    WSAReenableEvent(c.s, FD_READ | FD_OOB);
  } else {
    n = ReceiveAhead(k);
    if (n < 0) {
      const int err = WSAGetLastError();
      // Nothing to read after all (the event was stale, or a TLS handshake
      // waits for the peer): not an error.
      if (err == WSAEWOULDBLOCK) return -1;
      // A TLS session that failed cannot carry the conversation on.
      if (tls::Active(c.s) && !tls::Failure(c.s).empty()) {
        LogTlsFailure(c);
        CloseConnection(k);
        return -1;
      }
      ReportWindowWSError(hWndServer, "recv", err);
      return -1;
    }
    if (n > 0) n = TakeAhead(k);
    if (n > 0 && !tlsLogged[k] && tls::Established(c.s)) LogTlsEstablished(k, c);
    if (n > 0) output[k].lastActive = NowMs();
  }
  const unsigned gen = slotGeneration[k];
  if (lineInProgress[k] == gen) return n;  // the running hand-over takes the new bytes
  lineInProgress[k] = gen;
  HandOverLines(k, gen);
  if (slotGeneration[k] != gen) return n;  // closed or reused meanwhile
  lineInProgress[k] = 0;
  if (readDeferred[k] && c.s != INVALID_SOCKET && !Busy(k)) {
    readDeferred[k] = false;
    WSAReenableEvent(c.s, FD_READ);
  }
  // Input that waits inside a TLS session, or read ahead, is read on once
  // the slot may read again (ResumeInput posts it then): posted while the
  // slot waits, it would only come back here, again and again.
  if (!readDeferred[k]) PostPendingRead(k);
  return n;
}

void HandleConnectEvent(SOCKET s, LPARAM lParam) {
  const unsigned event = WSAGETSELECTEVENT(lParam);
  if (const unsigned err = WSAGETSELECTERROR(lParam)) {
    LogIf(def->szErrorFrom, s);
    ReportWindowWSError(hWndServer, def->szAsyncErr, (int)err);
    const int k = FindConnect(s);
    // A close event is the last event of its socket, whatever error it
    // carries: the slot must not stay taken by a connection that is gone.
    const bool gone = err == WSAECONNABORTED || err == WSAECONNRESET || event == FD_CLOSE;
    if (gone && k >= 0 && s != INVALID_SOCKET) CloseConnection(k);
    return;
  }
  const int k = s == INVALID_SOCKET ? -1 : FindConnect(s);
  if (k < 0) {
    LogIf(def->szNotInTable, event, s);
    return;
  }
  if (greetAfterHandshake[k]) {
    // A connection to the TLS port before its handshake is done.
    if (event == FD_CLOSE) {
      DoWindowPrintf(hWndServer, "[E] TLS with %s failed: closed during the handshake",
                     ClientAddressText(*heads[k]));
      CloseConnection(k);
    } else if (event == FD_READ || event == FD_OOB || event == FD_WRITE) {
      DriveHandshake(k);
    }
    return;
  }
  switch (event) {
    case FD_READ:
      AssembleLines(k);
      break;
    case FD_OOB:
      LogIf(def->szOob, s, (unsigned)k);
      AssembleLines(k);
      break;
    case FD_WRITE:
      if (!output[k].writeSelected) {
        // A TLS handshake that had to wait for room to send goes on.
        if (tls::Active(s))
          AssembleLines(k);
        else
          LogIf(def->szWrite, s, (unsigned)k);
        break;
      }
      Pump(k);
      ResumeInput(k);
      break;
    case FD_ACCEPT:
      LogIf(def->szAccept, s, (unsigned)k);
      break;
    case FD_CLOSE: {
      // Lines the client sent before it closed are still handled (a final
      // "." and QUIT sent without waiting for the replies, say).
      const unsigned gen = slotGeneration[k];
      while (slotGeneration[k] == gen && lineInProgress[k] != gen && AssembleLines(k) > 0) {
      }
      // Held lines are still answered: the close waits for their release.
      if (slotGeneration[k] == gen && held[k])
        closeAfterRelease[k] = true;
      else if (slotGeneration[k] == gen)
        CloseConnection(k);
      break;
    }
    default:
      if (def->szUnknown) DoWindowPrintf(hWndServer, def->szUnknown, s, (unsigned)k, event);
      break;
  }
}

void CloseConnection(int k) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return;
  if (collectReplies[k]) {
    collectReplies[k] = false;  // the last replies go before the socket
    Pump(k);
  }
  // A connection that was never greeted has no session to clean up.
  if (def->onClose && !greetAfterHandshake[k]) def->onClose(k);
  if (c.s == INVALID_SOCKET) return;  // the hook closed it already
  const SOCKET s = c.s;
  c.s = INVALID_SOCKET;
  ClearSlotState(k);
  output[k].writeSelected = false;  // the socket goes; nothing to deselect
  ResetOutput(k);
  skeletonIo.closesocket(s);
  if (nConnects > 0) nConnects--;
  // The window shows whether connections are open: it paints again.
  if (hWndServer) InvalidateRect(hWndServer);
  // A connection that waited in the listen queue while all slots were in
  // use is accepted now.
  if (listen_skt != INVALID_SOCKET) WSAReenableEvent(listen_skt, FD_ACCEPT);
  if (tls_listen_skt != INVALID_SOCKET) WSAReenableEvent(tls_listen_skt, FD_ACCEPT);
  if (second_listen_skt != INVALID_SOCKET) WSAReenableEvent(second_listen_skt, FD_ACCEPT);
}

void HoldLines(int k) {
  held[k] = true;
}

bool LinesHeld(int k) {
  return held[k];
}

void ReleaseLines(int k) {
  if (!held[k]) return;
  held[k] = false;
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return;
  const unsigned gen = slotGeneration[k];
  // Inside a hand-over of this slot (the work finished at once), that
  // hand-over goes on by itself.
  if (lineInProgress[k] == gen) return;
  if (Pump(k)) ResumeInput(k);
  if (slotGeneration[k] != gen || !closeAfterRelease[k] || held[k]) return;
  closeAfterRelease[k] = false;
  while (slotGeneration[k] == gen && !held[k] && lineInProgress[k] != gen && AssembleLines(k) > 0) {
  }
  if (slotGeneration[k] == gen && held[k])
    closeAfterRelease[k] = true;
  else if (slotGeneration[k] == gen)
    CloseConnection(k);
}

}  // namespace server
