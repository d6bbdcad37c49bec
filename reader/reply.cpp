// Answer and forward. The reader does not compose: it writes the quoted or
// passed-on text into a temporary file and starts the delivery agent,
// without a shell, with DEL-enclosed values; the agent loads the file into
// its compose window and deletes it.
#include "reader/reply.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/startup.h"
#include "formats/mailbox.h"
#include "platform/files.h"
#include "reader/headers.h"
#include "reader/mailbox_index.h"
#include "reader/mime_view.h"
#include "reader/reader_state.h"

namespace reader {

namespace {

// Turns the selected message into a temporary text file and a command line for the agent.
// AnswerMessage and ForwardMessage first load the header fields, since the prefix, subject and
// recipient come from them, and then let WriteMessageText copy the body. An empty path from it
// means that no file was left behind, and the agent is not started.
constexpr char DEL = '\x7f';

// A new file "MSGxxxxxx.tmp" in the temporary directory, created
// exclusively for this user; "" when none could be made.
std::string NewTempFile() {
  std::string path = TempDirectory() + "/MSGXXXXXX.tmp";
  // The 4 is the length of ".tmp", which follows the six X's; the call replaces those in `path`
  // itself.
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return std::string();
  ::close(fd);
  return path;
}

// Puts "Re: " or "Fwd: " in front of the subject; what no longer fits the
// field is cut at a whole character.
void PutInFront(const char* prefix) {
  const std::string subject = std::string(prefix) + szHdrSubject.c_str();
  szHdrSubject = CutUtf8(subject, szHdrSubject.capacity() - 1);
}

void StartAgent(const std::string& cmd) {
  pfnStartProgram(cmd.c_str(), SW_SHOWNORMAL);
}

}  // namespace

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A DEL inside the value would end it early, so it is dropped along with line breaks: a, DEL, b
// becomes DEL, a, b, DEL. An empty value gives two DELs.
std::string Enclosed(const char* value) {
  std::string out(1, DEL);
  for (const char* p = value; *p; ++p) {
    if (*p != DEL && *p != '\r' && *p != '\n') out += *p;
  }
  out += DEL;
  return out;
}

std::string WriteMessageText(unsigned index, TextMode mode, const char* prefix) {
  std::string source;
  long start = 0;
  long limit = 0;
  if (ListMode()) {
    source = HostMessageFile();
    limit = std::max(0L, FileSize(source.c_str()));
  } else {
    if (index >= nMsgs) return std::string();
    source = szMailboxPath.c_str();
    start = MsgIndex[index].lStart;
    limit = MsgIndex[index + 1].lStart;
  }
  std::string path = NewTempFile();
  if (path.empty()) return path;
  bool produced = false;
  const int lock = SetLocks(hWndMain, source.c_str());
  if (lock != 0) {
    DFILE* in = dfopen(source.c_str(), "rb");
    DFILE* out = in ? dfopen(path.c_str(), "w") : nullptr;
    if (in && out && dfseek(in, start, SEEK_SET) == 0 && limit > start) {
      std::string stored((std::size_t)(limit - start), '\0');
      stored.resize(dfread(stored.data(), 1, stored.size(), in));
      produced = !stored.empty();
      // The text part decoded: a quoted-printable or base64 body, or one
      // in another character set, is quoted as it reads.
      const std::string body = BodyText(stored);
      const char* format = mode == TextMode::Reply ? ">%s\n" : "%s\n";
      bool ok = (!prefix || dfputs(prefix, out) >= 0) && dfprintf(out, format, "") >= 0;
      for (std::size_t at = 0; ok && at < body.size();) {
        std::size_t nl = body.find('\n', at);
        if (nl == std::string::npos) nl = body.size();
        ok = dfprintf(out, format, body.substr(at, nl - at).c_str()) >= 0;
        at = nl + 1;
      }
      if (!ok) produced = false;
    }
    if (out && dfclose(out) != 0) produced = false;
    if (in) dfclose(in);
    ReleaseLocks(lock);
  }
  if (!produced) {
    FileDelete(path.c_str());
    return std::string();
  }
  return path;
}

int AnswerMessage() {
  const unsigned n = GetSelectedMessage();
  if (n == 0) return 0;
  ClearHeaderFields();
  if (!LoadMessageHeader(n - 1)) return 1;
  const std::string file = WriteMessageText(n - 1, TextMode::Reply, "In reply to:\n");
  if (file.empty()) return 1;
  if (strncasecmp(szHdrSubject.c_str(), "Re:", 3) != 0) PutInFront("Re: ");
  // The address as it stands in the message: the composer puts it in the
  // header as given, so encoded words stay encoded.
  const char* to = szRawReplyTo.empty() ? szRawFrom.c_str() : szRawReplyTo.c_str();
  StartAgent("WS_OXD.EXE -i " + Enclosed(file.c_str()) + " -t " + Enclosed(to) + " -s " +
             Enclosed(szHdrSubject.c_str()));
  return 1;
}

int ForwardMessage() {
  const unsigned n = GetSelectedMessage();
  if (n == 0) return 0;
  ClearHeaderFields();
  if (!LoadMessageHeader(n - 1)) return 1;
  char prefix[300];
  std::snprintf(prefix, sizeof prefix, "Original-From: %s\nOriginal-Date: %s\n\n", szHdrFrom.c_str(),
                szHdrDate.c_str());
  const std::string file = WriteMessageText(n - 1, TextMode::Forward, prefix);
  if (file.empty()) return 1;
  if (strncasecmp(szHdrSubject.c_str(), "Fwd:", 4) != 0) PutInFront("Fwd: ");
  StartAgent("WS_OXD.EXE -i " + Enclosed(file.c_str()) + " -s " + Enclosed(szHdrSubject.c_str()));
  return 1;
}

void SendNewMessage() {
  StartAgent("WS_OXD SEND");
}

}  // namespace reader
