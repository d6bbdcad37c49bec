// The message index of the local mailbox. A scan finds the separator lines
// by the boundary rule of the mailbox format (formats/mailbox) from where
// the last scan ended, reads each new message's header into the four fields
// and adds its list line. Read, Hold and Delete work on the selected line;
// the purge at exit writes the kept messages into a new mailbox and puts the
// old one back when anything fails.
#include "reader/mailbox_index.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "formats/mailbox.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/starter.h"
#include "reader/headers.h"
#include "reader/line_io.h"
#include "reader/list_flags.h"
#include "reader/message_view.h"
#include "reader/mime_view.h"
#include "reader/pop3_client.h"
#include "reader/reader_state.h"

namespace reader {

std::vector<MSGINDEX> MsgIndex(1);
unsigned nMsgs = 0;
long lLastSize = 0;
ViewerStarter pfnStartViewer = StartViewer;

namespace {

// A header line longer than this is judged by its first part (the fields
// hold at most 80 characters).
constexpr std::size_t kHeaderLineMax = 1023;
// The bytes of a message's beginning that its hash is taken over.
constexpr long kHashedHead = 512;

// Reads the header of the message at `start` (the separator line first) up
// to its empty line or `limit`, filling the fields. Returns the header line
// count: the separator plus the header lines before the empty line; `hash`
// gets the message's hash (its first read and its length).
int ReadHeaderAt(int fd, long start, long limit, std::uint64_t* hash) {
  ClearHeaderFields();
  int count = 0;
  int flag = 1;
  std::string line;
  char buf[2048];
  long pos = start;
  while (flag && pos < limit) {
    // Most headers fit the first small read.
    const long want = std::min<long>(pos == start ? kHashedHead : (long)sizeof buf, limit - pos);
    const ssize_t got = pread(fd, buf, (std::size_t)want, pos);
    if (got <= 0) break;
    if (pos == start) *hash = MessageHash(buf, (std::size_t)got, limit - start);
    std::size_t i = 0;
    while (flag && i < (std::size_t)got) {
      const void* lf = std::memchr(buf + i, '\n', (std::size_t)got - i);
      const std::size_t end = lf ? (std::size_t)((const char*)lf - buf) : (std::size_t)got;
      if (line.size() < kHeaderLineMax) line.append(buf + i, std::min(end - i, kHeaderLineMax - line.size()));
      if (!lf && pos + got < limit) break;  // the line goes on in the next read
      flag = ParseHeaderLine(line.data(), flag);
      if (flag) ++count;
      line.clear();
      i = end + 1;
    }
    pos += got;
  }
  return count;
}

// True when the bytes at `offset` of the open file begin a message.
bool SeparatorAt(int fd, long offset) {
  char head[5];
  return pread(fd, head, sizeof head, offset) == (ssize_t)sizeof head && std::memcmp(head, "From ", 5) == 0;
}

// The index still fits the file: it did not shrink, and the last indexed
// message still begins where it did.
bool IndexFits(int fd, long size) {
  if (size < lLastSize) return false;
  return nMsgs == 0 || SeparatorAt(fd, MsgIndex[nMsgs - 1].lStart);
}

// True when every indexed message is still where the index has it, with
// the same beginning and length: a rewrite by another program can leave
// the size and the last message's place as they were and still move
// every message.
bool EveryMessageInPlace(int fd) {
  char head[kHashedHead];
  for (unsigned i = 0; i < nMsgs; ++i) {
    const long start = MsgIndex[i].lStart;
    const long length = MsgIndex[i + 1].lStart - start;
    const long want = std::min<long>(kHashedHead, length);
    if (pread(fd, head, (std::size_t)want, start) != (ssize_t)want) return false;
    if (MessageHash(head, (std::size_t)want, length) != MsgIndex[i].hash) return false;
  }
  return true;
}

MSGINDEX* Entry(unsigned number) {
  if (number == 0 || number > nMsgs) return nullptr;
  return &MsgIndex[number - 1];
}

// The file and the span a command works on: the host message file in list
// mode (fetched with RETR first), else the message's bytes in the mailbox.
struct Source {
  std::string path;
  long start = 0;
  long length = 0;
};

bool FetchHostMessage(unsigned number, Source* src) {
  src->path = HostMessageFile();
  if (PopCommand(sktPopList, "RETR %u", number) != REPLY_POSITIVE) {
    DoWindowPrintf(hWndMain, "[x] failed on RETR %u", number);
    return false;
  }
  if (ReadMass(sktPopList, src->path.c_str(), 1) != 0) {
    DoWindowPrintf(hWndMain, "failed on readmsg");
    return false;
  }
  src->start = 0;
  src->length = std::max(0L, FileSize(src->path.c_str()));
  return true;
}

bool LocalSource(unsigned number, Source* src) {
  const MSGINDEX* e = Entry(number);
  if (!e) return false;
  src->path = szMailboxPath.c_str();
  src->start = e->lStart;
  src->length = MsgIndex[number].lStart - e->lStart;
  return true;
}

// Copies `length` bytes at `from` of `in` to `out`; false on a short read
// or a failed write.
bool CopySpan(DFILE* in, long from, long length, DFILE* out) {
  if (dfseek(in, from, SEEK_SET) != 0) return false;
  static char buf[65536];
  while (length > 0) {
    const std::size_t want = (std::size_t)std::min<long>(length, (long)sizeof buf);
    const std::size_t got = dfread(buf, 1, want, in);
    if (got != want) return false;
    if (dfwrite(buf, 1, got, out) != got) return false;
    length -= (long)got;
  }
  return true;
}

// Copies everything from `from` to the end of `in`.
bool CopyRest(DFILE* in, long from, DFILE* out) {
  if (dfseek(in, from, SEEK_SET) != 0) return false;
  static char buf[65536];
  std::size_t got;
  while ((got = dfread(buf, 1, sizeof buf, in)) > 0) {
    if (dfwrite(buf, 1, got, out) != got) return false;
  }
  return dferror(in) == 0;
}

}  // namespace

bool ReadWholeLine(DFILE* f, std::string* line) {
  line->clear();
  char buf[4096];
  bool any = false;
  while (dfgets(buf, (int)sizeof buf, f)) {
    any = true;
    std::size_t n = std::strlen(buf);
    const bool ended = n > 0 && buf[n - 1] == '\n';
    if (ended) --n;
    line->append(buf, n);
    if (ended) break;
  }
  return any;
}

bool AskInput(const char* prompt, bool password, std::string* answer) {
  szDlgPrompt = prompt;
  if (password) szDlgEdit.clear();
  const int r = DialogBox(password ? "DLG_INPUT_PASSWORD" : "DLG_INPUT", hWndMain, WS_INPUTMSGPROC);
  if (r != 1) return false;
  *answer = szDlgEdit.c_str();
  return true;
}

std::string ViewerProgram(const char* setting, const char* pager) {
  if (strcasecmp(setting, "NOTEPAD") != 0) return setting;
  // The user's pager when it is one program name; the starter hands the
  // file over as the one argument after it.
  if (pager && *pager && !std::strpbrk(pager, " \t")) return pager;
  return "less";
}

void StartViewer(const char* suitePath) {
  const std::string cmd = ViewerProgram(szViewer, std::getenv("PAGER")) + " " + NativePath(suitePath);
  pfnStartProgram(cmd.c_str(), SW_SHOWNORMAL);
}

void ResetIndex() {
  MsgIndex.assign(1, MSGINDEX{});
  nMsgs = 0;
  lLastSize = 0;
}

int ScanMailbox(HWND hWnd) {
  if (ListMode()) return 0;
  const char* path = szMailboxPath.c_str();
  const long size = FileSize(path);
  if (size < 0 || size == lLastSize) return 0;
  const int lock = SetLocks(hWnd, path);
  if (lock == 0) return 0;
  DFILE* f = dfopen(path, "rb");
  if (!f) {
    DoWindowPrintf(hWnd, "[E] cannot open %s (%u)", path, (unsigned)errno);
    ReleaseLocks(lock);
    return 0;
  }
  const int fd = dfileno(f);
  if (!IndexFits(fd, FileSize(path))) {
    // Another program rewrote the mailbox: the offsets of the index no
    // longer fit it, so it is read again from the start.
    DoWindowPrintf(hWnd, "Mailbox %s was rewritten, reading it again", path);
    ResetIndex();
    View().ClearList();
    ForgetSearchText();
  }
  std::vector<long> starts;
  const long end = ::ScanMailbox(f, lLastSize, SIZE_MAX, &starts);
  MsgIndex.resize(nMsgs + starts.size() + 1);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const long limit = i + 1 < starts.size() ? starts[i + 1] : end;
    std::uint64_t hash = 0;
    const int count = ReadHeaderAt(fd, starts[i], limit, &hash);
    const bool fresh = !WasRead(hash);
    AddListLine(nMsgs + 1, count, (unsigned long)starts[i], fresh ? kNewFlag : ' ');
    MSGINDEX& e = MsgIndex[nMsgs];
    e.lStart = starts[i];
    e.nLines = (unsigned)count;
    e.nHdrLines = count;
    e.nFlag = MSG_KEPT;
    e.hash = hash;
    e.fresh = fresh;
    ++nMsgs;
  }
  dfclose(f);
  lLastSize = end;
  MsgIndex[nMsgs] = MSGINDEX{};
  MsgIndex[nMsgs].lStart = end;
  DoWindowPrintf(hWnd, "Read %u messages from %s.  LastSize=%lu", nMsgs, path, (unsigned long)lLastSize);
  ReleaseLocks(lock);
  return 0;
}

unsigned GetSelectedMessage() {
  nHdrLines = 0;
  std::string text;
  if (!View().SelectedLine(&text)) return 0;
  const unsigned n = (unsigned)std::strtoul(text.c_str(), nullptr, 10);
  if (!ListMode()) {
    if (const MSGINDEX* e = Entry(n)) nHdrLines = e->nHdrLines;
  }
  return n;
}

namespace {

// The message the view shows: its number, its stored bytes, and whether
// it is shown as sent (HTML not rendered, or nothing decoded).
unsigned nShownMessage = 0;
std::string shownBytes;
bool bShowSource = false;

// Reads message `n`'s stored bytes (list mode: fetched first).
bool ReadStored(unsigned n, Source* src, std::string* bytes, HWND hWnd) {
  if (ListMode() && sktPopList != INVALID_SOCKET) {
    if (!FetchHostMessage(n, src)) return false;
  } else if (!LocalSource(n, src)) {
    return false;
  }
  DFILE* f = dfopen(src->path.c_str(), "rb");
  if (!f) return false;
  bytes->assign((std::size_t)std::max(0L, src->length), '\0');
  std::size_t got = 0;
  if (dfseek(f, src->start, SEEK_SET) == 0) got = dfread(bytes->data(), 1, bytes->size(), f);
  dfclose(f);
  if (got < bytes->size()) {
    bytes->resize(got);
    char box[300];
    std::snprintf(box, sizeof box, "Error reading %s.", src->path.c_str());
    MessageBox(hWnd, box, szAppName, MB_OK | MB_ICONEXCLAMATION);
  }
  return true;
}

// The stored bytes shown as they are, made safe for the screen.
std::string AsStored(const std::string& bytes, int* headerLines) {
  std::string text = ScreenText(ToUtf8(bytes, ""));
  *headerLines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (nl == at || nl == std::string::npos) break;
    ++*headerLines;
    at = nl + 1;
  }
  return text;
}

// Shows the stored message decoded (or as sent); false when the text is
// too long for the view and went to the viewer.
bool ShowDecoded(const Source& src, HWND /*hWnd*/) {
  DisplayOptions options;
  options.source = bShowSource;
  // HTML is rendered to the view's width.
  if (View().ViewColumns() > 0) options.width = View().ViewColumns();
  MessageDisplay d = DisplayMessage(shownBytes, options);
  int headerLines = d.headerLines;
  std::string text = std::move(d.text);
  // Mail without HTML is shown as sent by its stored bytes.
  if (bShowSource && !d.htmlText) text = AsStored(shownBytes, &headerLines);
  // A host message opens past the empty line: its header count (TOP's)
  // takes that line in.
  if (ListMode()) ++headerLines;
  if ((long)text.size() + 1 > VIEW_MAX) {
    char line[300];
    std::snprintf(line, sizeof line, "attempt to get %lu bytes failed, spawning viewer",
                  (unsigned long)text.size() + 1);
    View().SetStatus(line);
    pfnStartViewer(src.path.c_str());
    return false;
  }
  // The view's lines end in CR LF, as the edit control keeps them.
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ShowMessageText(std::move(crlf), headerLines);
  return true;
}

}  // namespace

int ReadMessage(HWND hWnd) {
  const unsigned n = GetSelectedMessage();
  if (n == 0) return 0;
  Source src;
  std::string bytes;
  if (!ReadStored(n, &src, &bytes, hWnd)) return 0;
  nShownMessage = n;
  shownBytes = std::move(bytes);
  bShowSource = false;
  char status[300];
  std::snprintf(status, sizeof status, "Number: %u Filename: %s Start: %lu Bytes: %lu", n, src.path.c_str(),
                (unsigned long)src.start, (unsigned long)src.length);
  View().SetStatus(status);
  if (!ShowDecoded(src, hWnd)) return 0;
  View().FocusView();
  if (!ListMode()) {
    MSGINDEX* e = Entry(n);
    if (e && e->fresh) {
      // Read now: the new mark goes, here and in the next runs.
      e->fresh = false;
      RememberRead(e->lStart, e->hash);
      if (e->nFlag != MSG_DELETED) SetListFlagOf(n, ' ');
    }
  }
  return 1;
}

int ToggleSource(HWND hWnd) {
  const unsigned n = GetSelectedMessage();
  if (n == 0) return 0;
  Source src;
  if (n != nShownMessage || ListMode()) {
    std::string bytes;
    if (!ReadStored(n, &src, &bytes, hWnd)) return 0;
    if (n != nShownMessage) bShowSource = false;
    nShownMessage = n;
    shownBytes = std::move(bytes);
  } else if (!LocalSource(n, &src)) {
    return 0;
  }
  bShowSource = !bShowSource;
  if (!ShowDecoded(src, hWnd)) return 0;
  View().SetStatus(bShowSource ? "Shown as sent (F3: decoded)" : "Shown decoded (F3: as sent)");
  return 1;
}

void SavePartOfMessage(HWND hWnd) {
  const unsigned n = GetSelectedMessage();
  if (n == 0) return;
  Source src;
  std::string bytes;
  if (!ReadStored(n, &src, &bytes, hWnd)) return;
  const std::vector<MessagePart> parts = ListParts(bytes);
  if (parts.size() <= 1) {
    SaveMessage();  // one part: the message is saved whole, as Hold does
    return;
  }
  char prompt[120];
  std::snprintf(prompt, sizeof prompt, "Save which part (1-%u, 0 the whole message)?",
                (unsigned)parts.size());
  std::string answer;
  szDlgEdit.clear();
  if (!AskInput(prompt, false, &answer) || answer.empty()) return;
  const int number = (int)std::strtol(answer.c_str(), nullptr, 10);
  if (number == 0) {
    SaveMessage();
    return;
  }
  if (number < 0 || number > (int)parts.size()) {
    View().SetStatus("There is no part " + answer);
    return;
  }
  // The file name the part came with is offered, without any directory.
  szDlgEdit = OfferedFileName(parts[(std::size_t)number - 1].filename).c_str();
  std::string name;
  if (!AskInput("Enter name of file to save the part to:", false, &name) || name.empty()) return;
  std::string why;
  if (SavePart(bytes, number, name, &why)) {
    DoWindowPrintf(hWndMain, "Part %d saved in %s, ok", number, name.c_str());
  } else {
    DoWindowPrintf(hWndMain, "[E] part %d not saved: %s", number, why.c_str());
  }
}

int LoadMessageHeader(unsigned index) {
  Source src;
  if (ListMode()) {
    if (!FetchHostMessage(index + 1, &src)) return 0;
  } else if (!LocalSource(index + 1, &src)) {
    return 0;
  }
  DFILE* f = dfopen(src.path.c_str(), "r");
  if (!f) return 0;
  dfseek(f, src.start, SEEK_SET);
  const long limit = src.start + src.length;
  std::string line;
  int flag = 1;
  while (flag && dftell(f) < limit && ReadWholeLine(f, &line)) flag = ParseHeaderLine(line.data(), flag);
  dfclose(f);
  return 1;
}

void SaveMessage() {
  const unsigned n = GetSelectedMessage();
  if (n == 0) return;
  std::string name;
  if (!AskInput("Enter name of file to save to:", false, &name) || name.empty()) return;
  ClearHeaderFields();
  if (!LoadMessageHeader(n - 1)) return;
  Source src;
  if (ListMode()) {
    src.path = HostMessageFile();
    src.length = std::max(0L, FileSize(src.path.c_str()));
  } else if (!LocalSource(n, &src)) {
    return;
  }
  const long limit = src.start + src.length;
  bool saved = false;
  const int lock = SetLocks(hWndMain, src.path.c_str());
  if (lock != 0) {
    DFILE* in = dfopen(src.path.c_str(), "r");
    DFILE* out = in ? dfopen(name.c_str(), "a") : nullptr;
    if (in && out && dfseek(in, src.start, SEEK_SET) == 0) {
      // The separator as the delivery agent writes it: the sender's
      // address (MAILER-DAEMON when the message names none) and the time.
      const std::string sender = SenderAddress(szRawFrom);
      char separator[300];
      FormatSeparatorLine(sender.empty() ? "MAILER-DAEMON" : sender.c_str(), std::time(nullptr), separator,
                          (int)sizeof separator);
      bool ok = dfputs(separator, out) >= 0;
      std::string line;
      int flag = 1;
      bool any = false;
      bool first = true;
      while (ok && dftell(in) < limit && ReadWholeLine(in, &line)) {
        const bool fromLine = IsMessageSeparator(line.c_str());
        if (!flag && fromLine) break;
        // The stored separator gives way to the new one; any other line
        // that reads like one is escaped, so that the file keeps one
        // message.
        const bool skip = first && fromLine;
        first = false;
        if (skip) continue;
        any = true;
        flag = ParseHeaderLine(line.data(), flag);
        if (fromLine) ok = dfputs(">", out) >= 0;
        ok = ok && dfputs(line.c_str(), out) >= 0 && dfputs("\n", out) >= 0;
      }
      saved = ok && any;
    }
    if (out && dfclose(out) != 0) saved = false;
    if (in) dfclose(in);
    ReleaseLocks(lock);
  }
  if (saved) {
    DoWindowPrintf(hWndMain, "Message saved in %s, ok", name.c_str());
  } else {
    DoWindowPrintf(hWndMain, "Failed to save message in %s", name.c_str());
  }
}

namespace {

// In list mode the host forgets its deletions with RSET; the lines still
// marked are deleted again.
void UndeleteOnHost() {
  if (PopCommand(sktPopList, "RSET") != REPLY_POSITIVE) return;
  for (int i = 0; i < View().LineCount(); ++i) {
    const std::string line = View().LineAt(i);
    if (ListFlag(line) == kDeletedFlag)
      PopDele(sktPopList, (unsigned)std::strtoul(line.c_str(), nullptr, 10));
  }
}

// Sets or takes back the delete mark of the selected message.
void MarkSelected(bool deleted) {
  const int index = View().SelectedIndex();
  if (index < 0) return;
  const unsigned n = GetSelectedMessage();
  const bool marked = ListFlag(View().LineAt(index)) == kDeletedFlag;
  if (marked == deleted) return;
  char restored = ' ';
  if (ListMode()) {
    if (sktPopList == INVALID_SOCKET) return;
    SetListFlagOf(n, deleted ? kDeletedFlag : ' ');
    if (deleted)
      PopDele(sktPopList, n);
    else
      UndeleteOnHost();
    return;
  }
  MSGINDEX* e = Entry(n);
  if (!e) return;
  e->nFlag = deleted ? MSG_DELETED : MSG_KEPT;
  if (e->fresh) restored = kNewFlag;
  SetListFlagOf(n, deleted ? kDeletedFlag : restored);
}

}  // namespace

void DeleteMessage(HWND /*hWnd*/) {
  const int index = View().SelectedIndex();
  if (index < 0) return;
  const bool marked = ListFlag(View().LineAt(index)) == kDeletedFlag;
  MarkSelected(!marked);
  // The next Delete or Read goes on down the list.
  if (!marked && index + 1 < View().LineCount()) View().SelectIndex(index + 1);
}

void UndeleteMessage(HWND /*hWnd*/) {
  MarkSelected(false);
}

unsigned MarkedForPurge() {
  if (ListMode()) return 0;
  unsigned marked = 0;
  for (unsigned i = 0; i < nMsgs; ++i) marked += MsgIndex[i].nFlag == MSG_DELETED ? 1 : 0;
  return marked;
}

int PurgeMailbox(HWND hWnd) {
  if (ListMode()) return 0;
  bool any = false;
  for (unsigned i = 0; i < nMsgs; ++i) any = any || MsgIndex[i].nFlag == MSG_DELETED;
  if (!any) return 1;
  const char* path = szMailboxPath.c_str();
  const int lock = SetLocks(hWnd, path);
  if (lock == 0) return 0;
  auto fail = [&](const char* why) {
    DoWindowPrintf(hWnd, "[E] %s: %s was left as it was", why, path);
    ReleaseLocks(lock);
    return 0;
  };
  {
    DFILE* f = dfopen(path, "rb");
    const bool fits = f && IndexFits(dfileno(f), FileSize(path)) && EveryMessageInPlace(dfileno(f));
    if (f) dfclose(f);
    if (!fits) return fail("mailbox changed since it was read, nothing deleted");
  }
  char backup[200];
  std::snprintf(backup, sizeof backup, "%s\\%s.bak", szMailDir.c_str(), szUserID.c_str());
  if (FileExists(backup)) FileDelete(backup);
  if (FileRename(path, backup) != 0) return fail("cannot rename the mailbox to its backup");

  DFILE* in = dfopen(backup, "rb");
  DFILE* out = in ? dfopen(path, "wb") : nullptr;
  bool ok = in && out;
  // The messages read keep their marks at their new offsets.
  std::vector<std::pair<long, std::uint64_t>> read;
  long written = 0;
  for (unsigned i = 0; ok && i < nMsgs; ++i) {
    if (MsgIndex[i].nFlag == MSG_DELETED) continue;
    const long length = MsgIndex[i + 1].lStart - MsgIndex[i].lStart;
    ok = CopySpan(in, MsgIndex[i].lStart, length, out);
    if (!MsgIndex[i].fresh) read.emplace_back(written, MsgIndex[i].hash);
    written += length;
  }
  // Mail that arrived after the last scan follows the kept messages.
  if (ok) ok = CopyRest(in, MsgIndex[nMsgs].lStart, out);
  if (ok) ok = dferror(out) == 0 && dfsync(out) == 0;
  if (out && dfclose(out) != 0) ok = false;
  if (in) dfclose(in);
  if (!ok) {
    // The user keeps the mailbox as it was: the backup goes back in place.
    FileDelete(path);
    if (FileRename(backup, path) != 0) {
      DoWindowPrintf(hWnd, "[E] purge failed; the mailbox is in %s", backup);
      ReleaseLocks(lock);
      return 0;
    }
    SyncDirOf(path);
    return fail("purge failed");
  }
  SyncDirOf(path);
  ReleaseLocks(lock);
  RewriteRead(read);
  ResetIndex();
  return 1;
}

}  // namespace reader
