// The per-slot output queue and the idle timeouts. Everything sent on a
// slot's socket is queued here and goes out as the socket takes it, so a
// client that does not read holds only its own slot; a producer (an
// OutputSource, a message) is asked for more as the queue runs low. The
// slot timer ends holds that are over and closes slots idle past their
// limit.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "server/skeleton.h"
#include "server/slot_state.h"
#include "tls/tls.h"

namespace server {

slot_output output[MAX_CONNECTS];

namespace {
constexpr std::size_t kLowWater = 65536;  // the source is asked for more below this

void ReportSendFailure(const char* buf, int len, int err) {
  if (def->sendRule == SendRule::RetryWouldBlock) {
    // Only the first line of what was not sent: the rest may be a whole
    // message, and its line ends would start lines of their own in the
    // log window and the system log.
    int shown = 0;
    while (shown < len && buf[shown] != '\r' && buf[shown] != '\n') ++shown;
    char msg[512];
    std::snprintf(msg, sizeof msg, "[E] didn't send \"%.*s\"", shown, buf);
    ReportWindowWSError(hWndServer, msg, err);
  } else {
    ReportWindowWSError(hWndServer, "send", err);
  }
}

}  // namespace

long ConnectEvents(SOCKET s) {
  return tls::Active(s) ? kConnectEvents | FD_WRITE : kConnectEvents;
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ResetOutput(int k) {
  slot_output& o = output[k];
  o.queue.clear();
  o.queue.shrink_to_fit();
  o.sentUpTo = 0;
  o.source.reset();
  o.after.clear();
  o.holdUntil = 0;
  o.lastActive = NowMs();
  if (o.writeSelected && heads[k] && heads[k]->s != INVALID_SOCKET)
    WSAAsyncSelect(heads[k]->s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(heads[k]->s));
  o.writeSelected = false;
}

bool Busy(int k) {
  const slot_output& o = output[k];
  return o.sentUpTo < o.queue.size() || o.source || o.holdUntil != 0 || held[k];
}

bool BusyBeyondCollected(int k) {
  const slot_output& o = output[k];
  return (o.sentUpTo < o.queue.size() && !collectReplies[k]) || o.source || o.holdUntil != 0 || held[k];
}

bool WaitWritable(SOCKET s, int ms) {
  pollfd p{(int)s, POLLOUT, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLOUT);
}

bool Pump(int k) {
  connect_head& c = *heads[k];
  slot_output& o = output[k];
  if (c.s == INVALID_SOCKET || o.holdUntil != 0) return true;
  for (;;) {
    if (o.sentUpTo >= o.queue.size()) {
      o.queue.clear();
      o.sentUpTo = 0;
    }
    if (o.source && o.queue.size() - o.sentUpTo < kLowWater) {
      if (o.sentUpTo > 0) {
        o.queue.erase(0, o.sentUpTo);
        o.sentUpTo = 0;
      }
      if (!o.source->Fill(o.queue)) {
        o.source.reset();
        o.queue += o.after;
        o.after.clear();
      }
      continue;
    }
    if (o.sentUpTo >= o.queue.size()) break;
    const int want = (int)std::min<std::size_t>(o.queue.size() - o.sentUpTo, 1 << 20);
    const int r = skeletonIo.send(c.s, o.queue.data() + o.sentUpTo, want, 0);
    if (r > 0) {
      o.sentUpTo += (std::size_t)r;
      o.lastActive = NowMs();
      continue;
    }
    const int err = WSAGetLastError();
    if (r < 0 && err == WSAEWOULDBLOCK) {
      // The rest goes when the socket can take more.
      if (!o.writeSelected) {
        o.writeSelected = true;
        WSAAsyncSelect(c.s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(c.s) | FD_WRITE);
      }
      return true;
    }
    ReportSendFailure(o.queue.data() + o.sentUpTo, want, err);
    o.queue.clear();
    o.sentUpTo = 0;
    o.source.reset();
    o.after.clear();
    return false;
  }
  if (o.writeSelected) {
    o.writeSelected = false;
    WSAAsyncSelect(c.s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(c.s));
  }
  return true;
}

int ServerSendStr(SOCKET s, const char* buf, int len) {
  if (s != INVALID_SOCKET) {
    const int k = FindConnect(s);
    if (k >= 0) return QueueOutput(k, buf, len);
  }
  int sent = 0;
  const std::time_t limit = std::time(nullptr) + nSendWaitSeconds;
  while (sent < len) {
    const int r = skeletonIo.send(s, buf + sent, len - sent, 0);
    if (r > 0) {
      sent += r;
      continue;
    }
    const int err = WSAGetLastError();
    if (r < 0 && err == WSAEWOULDBLOCK && std::time(nullptr) < limit) {
      WaitWritable(s, 1000);
      continue;
    }
    ReportSendFailure(buf + sent, len - sent, err);
    return r;
  }
  return sent;
}

int QueueOutput(int k, const char* buf, int len) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return -1;
  slot_output& o = output[k];
  // Behind a source, bytes wait for it to finish.
  if (len > 0) (o.source ? o.after : o.queue).append(buf, (std::size_t)len);
  if (collectReplies[k] && !o.source) return len;
  return Pump(k) ? len : -1;
}

void QueueSource(int k, std::unique_ptr<OutputSource> src) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET || !src) return;
  slot_output& o = output[k];
  if (o.source) {
    // One source at a time: what the first still makes comes first.
    std::string rest;
    while (o.source->Fill(rest)) {
    }
    o.queue += rest;
    o.queue += o.after;
    o.after.clear();
  }
  o.source = std::move(src);
  Pump(k);
}

bool OutputPending(int k) {
  return Busy(k);
}

std::size_t QueuedBytes(int k) {
  return output[k].queue.size() - output[k].sentUpTo;
}

void HoldSlot(int k, unsigned ms) {
  if (heads[k] == nullptr || heads[k]->s == INVALID_SOCKET) return;
  output[k].holdUntil = NowMs() + (long long)ms;
}

void CheckSlots() {
  const long long now = NowMs();
  for (int k = 0; k < MAX_CONNECTS; k++) {
    if (heads[k] == nullptr || heads[k]->s == INVALID_SOCKET) continue;
    slot_output& o = output[k];
    if (o.holdUntil != 0) {
      if (now < o.holdUntil) continue;
      o.holdUntil = 0;
      o.lastActive = now;
      if (Pump(k)) ResumeInput(k);
      continue;
    }
    // A slot whose line is being handled is the server's own work, not
    // the client's silence.
    if (lineInProgress[k] == slotGeneration[k]) continue;
    const unsigned limit = SlotIdleLimit(k);
    if (limit == 0 || now - o.lastActive < (long long)limit * 1000) continue;
    // The farewell goes out only if the socket takes it now; a client that
    // stopped reading does not get to hold the slot any longer.
    o.queue.clear();
    o.sentUpTo = 0;
    o.source.reset();
    o.after.clear();
    // A connection still in its TLS handshake was never greeted: it goes
    // without a word.
    if (def->onTimeout && !greetAfterHandshake[k]) def->onTimeout(k);
    if (heads[k]->s != INVALID_SOCKET) CloseConnection(k);
  }
}

}  // namespace server
