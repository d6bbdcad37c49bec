// Header lines into the reader's four fields, and the message list line.
#include "reader/headers.h"

#include <cstdio>
#include <cstring>

#include "reader/reader_state.h"

namespace reader {

// The result points into `line` itself: for "Subject: Re: x" it is "Re: x", and for a name without
// a value it is the terminating zero.
const char* HeaderValue(const char* line) {
  const char* p = line + std::strcspn(line, ": ");
  while (*p == ':' || *p == ' ') ++p;
  return p;
}

int ParseHeaderLine(char* line, int inHeader) {
  line[std::strcspn(line, "\r")] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
  std::size_t n = std::strlen(line);
  while (n > 0 && line[n - 1] == ' ') line[--n] = '\0';
  const char* p = line;
  while (*p == ' ') ++p;
  // Body lines are cut and trimmed too before this return; SaveMessage writes them out in that
  // state.
  if (!inHeader) return 0;
  if (std::strncmp(p, "Subject:", 8) == 0) {
    szHdrSubject = HeaderValue(p);
  } else if (std::strncmp(p, "Reply-To:", 9) == 0) {
    szHdrReplyTo = HeaderValue(p);
  } else if (std::strncmp(p, "From:", 5) == 0) {
    szHdrFrom = HeaderValue(p);
  } else if (std::strncmp(p, "Date:", 5) == 0) {
    szHdrDate = HeaderValue(p);
  } else if (*p == '\0') {
    // Trailing spaces are already gone, so a line of blanks alone also ends the header.
    return 0;
  }
  return inHeader;
}

void TrimListDate() {
  std::string date = szHdrDate.c_str();
  // "Mon, 5 Jan 94" becomes "5 Jan 94" here and " 5 Jan 94" below, which fills the nine-character
  // date column; a second call changes nothing.
  if (date.size() > 7 && date[3] == ',' && date[4] == ' ') date.erase(0, 5);
  if (date.size() > 2 && date[1] == ' ') date = std::string(1, ' ') + date;
  szHdrDate = date;
}

std::string FormatListLine(unsigned number, int hdrLines, unsigned long offset) {
  TrimListDate();
  char line[200];
  // The number must stay first, since GetSelectedMessage reads it back from the list text, in base
  // 10 because of the leading zeros.
  std::snprintf(line, sizeof line, "%03u %-15.15s %-9.9s %-55.55s  %3u %5lu", number, szHdrFrom.c_str(),
                szHdrDate.c_str(), szHdrSubject.c_str(), (unsigned)hdrLines, offset);
  return line;
}

// The fields must already hold this message's header, as ReadHeaderAt leaves them for ScanMailbox.
void AddListLine(unsigned number, int hdrLines, unsigned long offset) {
  View().AddListLine(FormatListLine(number, hdrLines, offset));
}

}  // namespace reader
