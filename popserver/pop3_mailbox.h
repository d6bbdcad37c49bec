// The POP3 server's view of one user's mail during one session: the user
// checks, the move of the mailbox into the session's working copy, the scan
// into a table of message offsets, sending a message, deletion marks, and
// the write-back of the kept messages at the end of the session.
#pragma once

#include <array>
#include <vector>

#include "platform/text.h"
#include "platform/winapi.h"
#include "server/skeleton.h"

namespace pop3 {

// The listener skeleton this server is built on.
using namespace server;

constexpr int MAX_LISTED = 195;  // messages listed in one session by default
// The most that [_POP3] MAXLIST can allow (0 asks for it): the highest
// message number a command can name.
constexpr int LIST_CEILING = 32767;
constexpr int ALL_LINES = -1;         // SendMsg: the whole message
constexpr int USERID_CHARS = 8;       // characters of a user id used
constexpr int UID_DIGEST_BYTES = 12;  // bytes of a message digest kept for its unique id
constexpr int UID_TEXT = 40;          // room for one unique id and its zero byte

// Session states of a connection.
enum PopState : short {
  POP_AUTHORIZATION = 0,  // a user id is expected
  POP_USER_ACCEPTED = 1,  // a password is expected
  POP_TRANSACTION = 2,    // the mailbox is open
};

// Messages listed in one session ([_POP3] MAXLIST; 0 there: LIST_CEILING).
extern int nMaxListed;
// The value of [_POP3] MAXLIST as the session uses it.
int ListLimit(long maxlist);

// One POP3 connection: the listener skeleton's fields (socket, address,
// flags, input count), then those of the session and the mailbox engine.
struct connect_info : connect_head {
  Text<15> szUserId;
  short nLock;  // lock number of the working copy, 0 when none is held
  Text<160> szMailBox;
  Text<160> szPopBox;
  short nMsgs;     // messages listed, 0 to nMaxListed
  short nLastMsg;  // highest message number sent by RETR or TOP
  long lSize;      // size of the working copy after the last scan
  // Bytes at the front of the mailbox that this session's first move left
  // in place (all but the last messages); later moves take only what
  // follows them, and the write-back appends behind them.
  long lMailKept;
  short nState;
  // Start offsets of the listed messages; entry nMsgs is the end of the last.
  std::vector<long> msgtable = std::vector<long>(1, 0);
  std::vector<unsigned char> msgflags;  // per listed message, non-zero: marked deleted
  // Digests of the stored bytes of the first nUidKnown listed messages,
  // made when a client first asks for unique ids.
  std::vector<std::array<unsigned char, UID_DIGEST_BYTES>> uiddigest;
  short nUidKnown;
};

// 1 when the user has a stored password that is not empty.
int CheckFor(const char* userId);
// 1 when `password` is the user's stored password.
int Verify(const char* userId, const char* password);

// Adds the content of `src` from offset `from` on to the end of `dest` (a
// rename when `from` is 0 and `dest` does not exist) and cuts `src` back
// to `from` bytes. 1 when done; 0 when nothing was changed.
// `undoLock`, when not 0, is the lock held on `src`: it records how to put
// both files right should the program end half-way.
int CopyTruncate(HWND hWnd, const char* dest, const char* src, int undoLock = 0, long from = 0);
// Moves new mail into the working copy and lists it. 1 when the record
// describes the current working copy; 0 on a lock or copy failure.
// The session's first move takes only the mailbox's last nMaxListed
// messages (all of it when it holds no more), so that a session's cost
// follows the messages it lists, not the size of the mailbox: the earlier
// messages stay where they are, for a later session.
int ParseMailbox(HWND hWnd, connect_info* rec);
// Writes the kept messages back to the mailbox. 1 when the mailbox was
// rewritten; 0 when there was nothing to do or the write-back failed (the
// session then still holds the working copy and its lock).
int CloseMailbox(HWND hWnd, connect_info* rec);
// After the last CloseMailbox of a session whose write-back failed: keeps
// the working copy's lock for the next session of the same user.
void KeepCopyLock(connect_info* rec);

int IsValidMsg(const connect_info* rec, int index);
int IsMsgNotDeleted(const connect_info* rec, int index);
unsigned long GetMsgSize(const connect_info* rec, int index);
// Sends message `index` with at most `nLines` body lines (ALL_LINES for
// the whole message): the reply line `szFirst` (with its line end) first,
// then the message's lines, then the terminating ".". Returns 0 and sends
// nothing when the working copy cannot be read.
int SendMsg(HWND hWnd, connect_info* rec, int index, int nLines, const char* szFirst);
int DeleteMsg(connect_info* rec, int index);
// The unique id of listed message `index` into `buf`: 24 hexadecimal digits
// of the SHA-256 digest of its stored bytes (separator line included), a
// dot, and the number of earlier listed messages with the same digest. It
// stays the same while the message's bytes and the messages in front of it
// with equal bytes stay; equal messages get distinct ids. Returns 0 (and
// an empty text) when the working copy cannot be read.
int GetMsgUid(HWND hWnd, connect_info* rec, int index, char* buf, int n);

}  // namespace pop3
