// The composer writes the body file (the RFC 822 header block, an empty
// line, the text with "From " lines escaped, or quoted-printable when it
// holds 8-bit bytes or over-long lines) and the envelope into a new
// spool entry that never replaces an existing one, then posts its own main
// window the command to process the entry.
#include "agent/compose.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "common/logon_dialog.h"
#include "common/mail_date.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "formats/spool.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace agent {

ComposeWindowOpener pfnOpenComposeWindow = nullptr;

namespace {

constexpr unsigned CMD_PROCESS_ONE = 8001;

// Writes one line of message text, escaping a leading "From ".
bool PutTextLine(DFILE* f, const char* line, std::size_t len, bool lineStart) {
  if (lineStart && len >= 5 && std::strncmp(line, "From ", 5) == 0 && dfputc('>', f) == EOF) return false;
  return dfwrite(line, 1, len, f) == len;
}

// The lines of a message's text and whether the last one ends with a line
// end (a typed text always does; a file's last line may not).
struct BodyText {
  std::vector<std::string> lines;
  bool endsWithLineEnd = true;
};

// A typed text: CR LF or a bare LF ends a line; one line end follows the
// last line.
BodyText SplitText(const char* text) {
  BodyText b;
  const char* p = text;
  for (;;) {
    const char* nl = std::strchr(p, '\n');
    std::size_t len = nl ? (std::size_t)(nl - p) : std::strlen(p);
    if (len > 0 && p[len - 1] == '\r' && nl) --len;
    b.lines.emplace_back(p, len);
    if (!nl) return b;
    p = nl + 1;
  }
}

// The lines of a file, read in pieces of 511 characters.
bool ReadFileText(DFILE* from, BodyText* b) {
  char piece[512];
  std::string line;
  b->lines.clear();
  while (dfgets(piece, (int)sizeof piece, from)) {
    line += piece;
    if (line.back() != '\n') continue;
    line.pop_back();
    b->lines.push_back(line);
    line.clear();
  }
  b->endsWithLineEnd = line.empty();
  if (!line.empty()) b->lines.push_back(line);
  return !dferror(from);
}

// How the text goes into the message: as it is while it is short-lined
// US-ASCII; quoted-printable once a byte is 8-bit or a line is longer than
// the 998 characters a line of mail may have, so that the message passes
// any server, with or without 8BITMIME.
struct BodyForm {
  bool quoted = false;
  const char* charset = "us-ascii";
};

BodyForm FormOf(const BodyText& b) {
  constexpr std::size_t kMaxLine = 998;
  BodyForm form;
  bool eightBit = false, utf8 = true;
  for (const std::string& l : b.lines) {
    if (l.size() > kMaxLine) form.quoted = true;
    for (const char c : l) eightBit = eightBit || (unsigned char)c >= 0x80;
    if (eightBit && utf8) utf8 = IsUtf8(l);
  }
  if (eightBit) {
    form.quoted = true;
    form.charset = utf8 ? "utf-8" : "unknown-8bit";
  }
  return form;
}

bool PutBody(DFILE* f, const BodyText& b, const BodyForm& form) {
  for (std::size_t i = 0; i < b.lines.size(); ++i) {
    const std::string& l = b.lines[i];
    const bool last = i + 1 == b.lines.size();
    if (form.quoted) {
      // A last line without its line end ends in a soft break.
      if (dfputs(QuotedPrintableLine(l).c_str(), f) == EOF) return false;
      if (last && !b.endsWithLineEnd && dfputc('=', f) == EOF) return false;
    } else if (!PutTextLine(f, l.data(), l.size(), true)) {
      return false;
    }
    if ((!last || b.endsWithLineEnd || form.quoted) && dfputc('\n', f) == EOF) return false;
  }
  return !dferror(f);
}

void StampNames(const std::tm& lt) {
  szQueueRun.printf("AA%05u", (unsigned)(hWndMain & 0xFFFF));
  szTimeStamp.printf("%02d%02d%02d%02d%02d", lt.tm_year, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
}

// The return address as the header shows it: qualified with the host's
// name when it has no domain.
std::string HeaderAddress(const char* sender) {
  std::string a = sender ? sender : "";
  if (!a.empty() && a.find('@') == std::string::npos && a.find('<') == std::string::npos)
    a += std::string("@") + szLocalHost.c_str();
  return a;
}

// A name as the text of a header comment: encoded words when it is not
// US-ASCII, otherwise with "(", ")" and "\\" quoted, so that the comment
// ends where it should.
std::string CommentText(const std::string& name) {
  std::string enc = EncodeHeaderText(name);
  if (enc != name) return enc;
  std::string out;
  for (const char c : name) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void PutField(DFILE* f, const char* name, const std::string& value) {
  dfprintf(f, "%s\n", FoldHeaderField(name, value.c_str()).c_str());
}

bool WriteHeaderBlock(DFILE* f, std::time_t now, unsigned number, const char* sender, const char* to,
                      const char* cc, const char* subject, int regist, const BodyForm& form) {
  char date[48];
  FormatMailDate(now, szTZ, date, (int)sizeof date);
  PutField(f, "Date", date);
  dfprintf(f, "Message-Id: %s\n", NewMessageId(number).c_str());
  const std::string from = HeaderAddress(sender);
  PutField(f, "From", szFullName.empty() ? from : from + " (" + CommentText(szFullName.c_str()) + ")");
  PutField(f, "Reply-To", from);
  PutField(f, "To", FormatAddressList(to));
  if (cc && *cc) PutField(f, "CC", FormatAddressList(cc));
  PutField(f, "Subject", EncodeHeaderText(subject ? subject : ""));
  dfputs("Mime-Version: 1.0\n", f);
  dfprintf(f, "Content-Type: text/plain; charset=%s\n", form.charset);
  if (form.quoted) dfputs("Content-Transfer-Encoding: quoted-printable\n", f);
  dfputs("X-Mailer: <WS_ORVEX v1.0>\n", f);
  if (regist) dfputs("Registered:         \n", f);
  dfputs("\n", f);
  return !dferror(f);
}

// Writes a whole entry: header block, then the text or the file's lines,
// then the envelope; commits it. 1 when queued; on failure nothing stays in
// the spool.
int ComposeEntry(const char* sender, const char* to, const char* cc, const char* subject, int regist,
                 const char* text, DFILE* file, bool* fileError) {
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  if (szFullName.empty()) IniGetText(szUserID, "FULLNAME", "", szFullName.data(), 40);
  StampNames(lt);

  SpoolEntry e;
  if (!OpenSpoolEntry("OXD", (long)now, &e)) {
    DoWindowPrintf(hWndMain, "Bdy queue error %s at %s", szQueueRun.c_str(), szTimeStamp.c_str());
    return 0;
  }
  szHdrName = e.hdrname;
  szBdyName = e.bdyname;

  // The text is read whole first: its form decides the header.
  BodyText body;
  body.endsWithLineEnd = false;  // no text: nothing after the header
  bool bodyOk = true;
  if (text) body = SplitText(text);
  if (file && !ReadFileText(file, &body)) {
    bodyOk = false;
    if (fileError) *fileError = true;
  }
  const BodyForm form = FormOf(body);
  if (bodyOk) bodyOk = WriteHeaderBlock(e.bdyfp, now, e.number, sender, to, cc, subject, regist, form);
  if (bodyOk) bodyOk = PutBody(e.bdyfp, body, form);
  if (!bodyOk) {
    AbandonSpoolEntry(&e);
    // A file that cannot be copied is reported by the caller.
    if (!file) DoWindowPrintf(hWndMain, "Bdy queue error %s at %s", szQueueRun.c_str(), szTimeStamp.c_str());
    return 0;
  }

  dfprintf(e.hdrfp, "Q%s\n", szBdyName.c_str());
  SendMailAddress(e.hdrfp, 'S', sender);
  SplitRecip(e.hdrfp, to);
  if (cc && *cc) SplitRecip(e.hdrfp, cc);
  if (dferror(e.hdrfp)) {
    AbandonSpoolEntry(&e);
    DoWindowPrintf(hWndMain, "Hdr queue error %s at %s", szQueueRun.c_str(), szTimeStamp.c_str());
    return 0;
  }
  if (!CommitSpoolEntry(&e)) {
    DoWindowPrintf(hWndMain, "Hdr queue error %s at %s", szQueueRun.c_str(), szTimeStamp.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

int QueueWholeMessage(const char* sender, const std::vector<std::string>& recipients,
                      const std::vector<std::string>& lines, std::string* hdr, std::string* why) {
  SpoolEntry e;
  if (!OpenSpoolEntry("OXD", (long)std::time(nullptr), &e)) {
    *why = std::string("cannot create a spool entry in ") + NativePath(szSysSpoolDir) + ": " +
           std::strerror(errno);
    return 0;
  }
  bool ok = true;
  for (const std::string& l : lines)
    ok = ok && PutTextLine(e.bdyfp, l.data(), l.size(), true) && dfputc('\n', e.bdyfp) != EOF;
  dfprintf(e.hdrfp, "Q%s\n", e.bdyname.c_str());
  SendMailAddress(e.hdrfp, 'S', sender);
  for (const std::string& r : recipients) SendMailAddress(e.hdrfp, 'R', r.c_str());
  if (!ok || dferror(e.bdyfp) || dferror(e.hdrfp)) {
    *why = std::string("cannot write the spool entry ") + NativePath(e.newname) + ": " + std::strerror(errno);
    AbandonSpoolEntry(&e);
    return 0;
  }
  const std::string name = e.hdrname.c_str();
  if (!CommitSpoolEntry(&e)) {
    *why = std::string("cannot commit the spool entry ") + NativePath(name.c_str()) + ": " +
           std::strerror(errno);
    return 0;
  }
  *hdr = name;
  return 1;
}

namespace {

void QueuedAndProcess() {
  DoWindowPrintf(hWndMain, "Queued %s at %s", szQueueRun.c_str(), szTimeStamp.c_str());
  PostMessage(hWndMain, WM_COMMAND, CMD_PROCESS_ONE, (LPARAM)szHdrName.c_str());
}

bool EndsWithTmp(const char* path) {
  const std::size_t n = std::strlen(path);
  return n >= 4 && strcasecmp(path + n - 4, ".tmp") == 0;
}

}  // namespace

std::string FormatAddressList(const char* list) {
  std::vector<std::string> items;
  const std::string text = list ? list : "";
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string seg = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t b = seg.find_first_not_of(" \t");
    const std::size_t e = seg.find_last_not_of(" \t");
    seg = b == std::string::npos ? "" : seg.substr(b, e - b + 1);
    if (seg.find_first_of("<(\"") != std::string::npos) {
      items.push_back(seg);  // a display name or a comment: one address as typed
    } else {
      std::size_t p = 0;
      while (p < seg.size()) {
        const std::size_t w = seg.find_first_not_of(" \t", p);
        if (w == std::string::npos) break;
        const std::size_t end = seg.find_first_of(" \t", w);
        items.push_back(seg.substr(w, end == std::string::npos ? std::string::npos : end - w));
        p = end == std::string::npos ? seg.size() : end;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string out;
  for (const std::string& i : items) {
    if (i.empty()) continue;
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

std::string FoldHeaderField(const char* name, const char* value) {
  constexpr std::size_t kWant = 78;  // a line should not be longer
  constexpr std::size_t kMax = 998;  // and must not
  std::string out = std::string(name) + ":";
  std::size_t lineStart = 0;
  // A line end in a value is a blank: a value never starts a field of
  // its own.
  std::string v;
  for (const char* c = value ? value : ""; *c; ++c) {
    if (*c == '\r' && c[1] == '\n') continue;
    v += (*c == '\r' || *c == '\n') ? ' ' : *c;
  }
  std::size_t p = 0;
  bool first = true;
  while (p < v.size()) {
    // The next word with the blanks before it.
    std::size_t w = v.find_first_not_of(" \t", p);
    if (w == std::string::npos) break;
    std::size_t end = v.find_first_of(" \t", w);
    if (end == std::string::npos) end = v.size();
    std::string word = v.substr(w, end - w);
    const std::size_t gap = first ? 1 : w - p;
    if (!first && out.size() - lineStart + gap + word.size() > kWant) {
      out += "\n";
      lineStart = out.size();
      out += ' ';
    } else {
      out.append(gap, ' ');
    }
    // A word that cannot fit a line at all is cut where it must be.
    while (out.size() - lineStart + word.size() > kMax) {
      const std::size_t room = kMax - (out.size() - lineStart);
      out += word.substr(0, room);
      word = word.substr(room);
      out += "\n";
      lineStart = out.size();
      out += ' ';
    }
    out += word;
    first = false;
    p = end;
  }
  return out;
}

std::string NewMessageId(unsigned spoolNumber) {
  static unsigned count = 0;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char id[200];
  std::snprintf(id, sizeof id, "<%04d%02d%02d%02d%02d%02d.%04X.%ld.%u@%s>", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, spoolNumber, (long)getpid(), ++count,
                szLocalHost.c_str());
  return id;
}

bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = (unsigned char)text[i];
    std::size_t n = 0;
    unsigned min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;  // cut short
    unsigned v = c & (0x3F >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = (unsigned char)text[i + k];
      if ((d & 0xC0) != 0x80) return false;
      v = (v << 6) | (d & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past Unicode are no
    // characters.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string EncodeHeaderText(const std::string& text) {
  bool plain = true;
  for (const char c : text) plain = plain && (unsigned char)c >= ' ' && (unsigned char)c < 0x7f;
  if (plain) return text;
  const bool utf8 = IsUtf8(text);
  const std::string prefix = utf8 ? "=?utf-8?B?" : "=?unknown-8bit?B?";
  // 39 bytes give 52 characters of base64: with the prefix a word fits a
  // line after "Subject: ".
  constexpr std::size_t kBytes = 39;
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::min(kBytes, text.size() - i);
    // A word ends before a character's continuation byte, never inside it.
    if (utf8)
      while (n > 1 && i + n < text.size() && ((unsigned char)text[i + n] & 0xC0) == 0x80) --n;
    if (!out.empty()) out += ' ';
    out += prefix;
    for (std::size_t k = 0; k < n; k += 3) {
      unsigned v = (unsigned char)text[i + k] << 16;
      if (k + 1 < n) v |= (unsigned char)text[i + k + 1] << 8;
      if (k + 2 < n) v |= (unsigned char)text[i + k + 2];
      out += kB64[(v >> 18) & 63];
      out += kB64[(v >> 12) & 63];
      out += k + 1 < n ? kB64[(v >> 6) & 63] : '=';
      out += k + 2 < n ? kB64[v & 63] : '=';
    }
    out += "?=";
    i += n;
  }
  return out;
}

std::string QuotedPrintableLine(const std::string& line) {
  constexpr std::size_t kMax = 76;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t col = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = (unsigned char)line[i];
    const bool lastChar = i + 1 == line.size();
    const bool blank = c == ' ' || c == '\t';
    const bool fromLine = i == 0 && line.compare(0, 5, "From ") == 0;
    std::string piece;
    if ((c >= 33 && c <= 126 && c != '=' && !fromLine) || (blank && !lastChar)) {
      piece = std::string(1, (char)c);
    } else {
      piece = {'=', kHex[c >> 4], kHex[c & 15]};
    }
    // Room for the piece, and for the soft break's "=" unless the line
    // ends with this piece.
    const std::size_t need = piece.size() + (lastChar ? 0 : 1);
    if (col + need > kMax) {
      out += "=\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

int GoCreateMsg() {
  if (szMailAddress.empty()) StdInput("Must have a return mail address!", szMailAddress.data(), 80);
  if (pfnOpenComposeWindow) return pfnOpenComposeWindow();
  DoWindowPrintf(hWndMain, "[E] no compose window available");
  if (bAutoStart) PostMessage(hWndMain, WM_CLOSE, 0, 0);
  return 1;
}

int SendMailMessage(const char* sender, const char* to, const char* cc, const char* subject, int regist,
                    const char* text) {
  if (!ComposeEntry(sender, to, cc, subject, regist, text, nullptr, nullptr)) return 0;
  if (text) QueuedAndProcess();
  return 1;
}

int SendMailFile(const char* sender, const char* to, const char* cc, const char* subject, int regist,
                 const char* path) {
  const std::string file = path;  // the path may live in szBdyName
  int ok = 0;
  bool fileError = false;
  DFILE* from = dfopen(file.c_str(), "r");
  if (from) {
    ok = ComposeEntry(sender, to, cc, subject, regist, nullptr, from, &fileError);
    dfclose(from);
  } else {
    // The stamps of the error line belong to this attempt.
    const std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    StampNames(lt);
  }
  if (ok) {
    QueuedAndProcess();
  } else {
    DoWindowPrintf(hWndMain, "File send error of %s, %s at %s", file.c_str(), szQueueRun.c_str(),
                   szTimeStamp.c_str());
    if (bAutoStart) PostMessage(hWndMain, WM_CLOSE, 0, 0);
  }
  if (EndsWithTmp(file.c_str())) FileDelete(file.c_str());
  return ok;
}

void SendMailAddress(DFILE* f, char letter, const char* addr) {
  std::string a = addr ? addr : "";
  a = a.substr(0, a.find_first_of("\r\n"));
  const std::size_t lt = a.find('<');
  if (lt != std::string::npos) {
    std::string v = a.substr(lt);
    if (v.find('>') == std::string::npos) v += '>';
    dfprintf(f, "%c%s\n", letter, v.c_str());
  } else {
    dfprintf(f, "%c<%s>\n", letter, a.c_str());
  }
}

int SplitRecip(DFILE* f, const char* list) {
  std::string item;
  for (const char* p = list ? list : "";; ++p) {
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == ',') {
      if (!item.empty()) SendMailAddress(f, 'R', item.c_str());
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return 1;
}

int FixUpRecip(char* text) {
  if (!text || !*text) return 0;
  if (char* lt = std::strchr(text, '<')) {
    std::memmove(text, lt + 1, std::strlen(lt + 1) + 1);
    if (char* gt = std::strchr(text, '>')) *gt = '\0';
  }
  if (char* paren = std::strchr(text, '(')) *paren = '\0';
  return (int)std::strlen(text);
}

}  // namespace agent
