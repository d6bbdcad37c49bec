// Header lines into the reader's four fields, and the message list line.
#include "reader/headers.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "reader/mime_view.h"
#include "reader/reader_state.h"

namespace reader {

const char* HeaderValue(const char* line) {
  const char* p = line + std::strcspn(line, ": ");
  while (*p == ':' || *p == ' ') ++p;
  return p;
}

namespace {

// The field the last header line filled, with its value as it stands so
// far: a folded value goes on in the lines that begin with a blank.
enum class Field { None, Subject, ReplyTo, From, Date };
Field lastField = Field::None;
std::string lastValue;

// Cuts UTF-8 text to at most `n` bytes without splitting a character.
std::string_view CutUtf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

template <std::size_t N>
void SetDecoded(Text<N>* field, const std::string& raw) {
  field->assign(CutUtf8(DecodeHeaderText(raw), N - 1));
}

void FillField(Field which, const std::string& raw) {
  switch (which) {
    case Field::Subject:
      SetDecoded(&szHdrSubject, raw);
      break;
    case Field::ReplyTo:
      szRawReplyTo = raw;
      SetDecoded(&szHdrReplyTo, raw);
      break;
    case Field::From:
      szRawFrom = raw;
      SetDecoded(&szHdrFrom, raw);
      break;
    case Field::Date:
      SetDecoded(&szHdrDate, raw);
      break;
    case Field::None:
      break;
  }
}

}  // namespace

int ParseHeaderLine(char* line, int inHeader) {
  line[std::strcspn(line, "\r")] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
  std::size_t n = std::strlen(line);
  while (n > 0 && line[n - 1] == ' ') line[--n] = '\0';
  const bool folded = line[0] == ' ' || line[0] == '\t';
  const char* p = line;
  while (*p == ' ') ++p;
  if (!inHeader) return 0;
  Field field = Field::None;
  if (std::strncmp(p, "Subject:", 8) == 0) {
    field = Field::Subject;
  } else if (std::strncmp(p, "Reply-To:", 9) == 0) {
    field = Field::ReplyTo;
  } else if (std::strncmp(p, "From:", 5) == 0) {
    field = Field::From;
  } else if (std::strncmp(p, "Date:", 5) == 0) {
    field = Field::Date;
  } else if (*p == '\0') {
    lastField = Field::None;
    return 0;
  }
  if (field != Field::None) {
    lastValue = HeaderValue(p);
    lastField = field;
    FillField(field, lastValue);
  } else if (folded && lastField != Field::None) {
    lastValue += line;
    FillField(lastField, lastValue);
  } else {
    lastField = Field::None;
  }
  return inHeader;
}

void TrimListDate() {
  std::string date = szHdrDate.c_str();
  if (date.size() > 7 && date[3] == ',' && date[4] == ' ') date.erase(0, 5);
  if (date.size() > 2 && date[1] == ' ') date = std::string(1, ' ') + date;
  szHdrDate = date;
}

std::string FormatListLine(unsigned number, int hdrLines, unsigned long offset) {
  TrimListDate();
  char line[200];
  std::snprintf(line, sizeof line, "%03u %-15.15s %-9.9s %-55.55s  %3u %5lu", number, szHdrFrom.c_str(),
                szHdrDate.c_str(), szHdrSubject.c_str(), (unsigned)hdrLines, offset);
  return line;
}

void AddListLine(unsigned number, int hdrLines, unsigned long offset) {
  View().AddListLine(FormatListLine(number, hdrLines, offset));
}

}  // namespace reader
