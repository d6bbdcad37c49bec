// The composer writes the body file (the RFC 822 header block, an empty
// line, the text with "From " lines escaped) and the envelope into a new
// spool entry that never replaces an existing one, then posts its own main
// window the command to process the entry.
#include "agent/compose.h"

#include <strings.h>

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

// The text of a typed message: CR LF or a bare LF ends a line; one line end
// follows the last line.
bool PutText(DFILE* f, const char* text) {
  const char* p = text;
  for (;;) {
    const char* nl = std::strchr(p, '\n');
    std::size_t len = nl ? (std::size_t)(nl - p) : std::strlen(p);
    const std::size_t shown = (len > 0 && p[len - 1] == '\r' && nl) ? len - 1 : len;
    if (!PutTextLine(f, p, shown, true) || dfputc('\n', f) == EOF) return false;
    if (!nl) return true;
    p = nl + 1;
  }
}

// The lines of a file as the text, read in pieces of 511 characters.
bool CopyFileText(DFILE* f, DFILE* from) {
  char piece[512];
  bool lineStart = true;
  while (dfgets(piece, (int)sizeof piece, from)) {
    const std::size_t len = std::strlen(piece);
    if (!PutTextLine(f, piece, len, lineStart)) return false;
    lineStart = len > 0 && piece[len - 1] == '\n';
  }
  return !dferror(from);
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

void PutField(DFILE* f, const char* name, const std::string& value) {
  dfprintf(f, "%s\n", FoldHeaderField(name, value.c_str()).c_str());
}

bool WriteHeaderBlock(DFILE* f, std::time_t now, const char* sender, const char* to, const char* cc,
                      const char* subject, int regist) {
  char date[48];
  FormatMailDate(now, szTZ, date, (int)sizeof date);
  PutField(f, "Date", date);
  dfprintf(f, "Message-Id: <%s.%s@%s>\n", szTimeStamp.c_str(), szQueueRun.c_str(), szLocalHost.c_str());
  const std::string from = HeaderAddress(sender);
  PutField(f, "From", szFullName.empty() ? from : from + " (" + szFullName.c_str() + ")");
  PutField(f, "Reply-To", from);
  PutField(f, "To", FormatAddressList(to));
  if (cc && *cc) PutField(f, "CC", FormatAddressList(cc));
  PutField(f, "Subject", subject ? subject : "");
  dfputs("Mime-Version: 1.0\n", f);
  dfputs("Content-Type: text/plain; charset=us-ascii\n", f);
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

  bool bodyOk = WriteHeaderBlock(e.bdyfp, now, sender, to, cc, subject, regist);
  if (bodyOk && text) bodyOk = PutText(e.bdyfp, text);
  if (bodyOk && file && !CopyFileText(e.bdyfp, file)) {
    bodyOk = false;
    if (fileError) *fileError = true;
  }
  if (bodyOk && dferror(e.bdyfp)) bodyOk = false;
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
  const std::string v = value ? value : "";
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
