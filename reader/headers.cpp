// Header lines into the reader's four fields, and the message list line.
#include "reader/headers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/cells.h"
#include "reader/list_flags.h"
#include "reader/mime_view.h"
#include "reader/reader_state.h"

namespace reader {

// The result points into `line` itself: for "Subject: Re: x" it is "Re: x", and for a name without
// a value it is the terminating zero.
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
  // "Mon, 5 Jan 94" becomes "5 Jan 94" here and " 5 Jan 94" below, which fills the nine-character
  // date column; a second call changes nothing.
  if (date.size() > 7 && date[3] == ',' && date[4] == ' ') date.erase(0, 5);
  if (date.size() > 2 && date[1] == ' ') date = std::string(1, ' ') + date;
  szHdrDate = date;
}

namespace {

bool Digit(char c) {
  return c >= '0' && c <= '9';
}
bool Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The usual form, "d[d] Mon yyyy" with single blanks and a year of up to
// nine digits, read without sscanf (the scan formats a date for every
// message); false for anything else.
bool PlainListDate(const char* p, char out[16]) {
  unsigned day = 0;
  int i = 0;
  while (i < 2 && Digit(p[i])) day = day * 10 + (unsigned)(p[i++] - '0');
  if (i == 0 || p[i] != ' ' || day < 1 || day > 31) return false;
  const char* m = p + i + 1;
  if (!Letter(m[0]) || !Letter(m[1]) || !Letter(m[2]) || m[3] != ' ' || !Digit(m[4])) return false;
  unsigned year = 0;
  int k = 4;
  for (; Digit(m[k]); ++k) {
    if (k == 13) return false;
    year = year * 10 + (unsigned)(m[k] - '0');
  }
  if (m[k] != '\0' && m[k] != ' ') return false;
  out[0] = day < 10 ? ' ' : (char)('0' + day / 10);
  out[1] = (char)('0' + day % 10);
  out[2] = ' ';
  std::memcpy(out + 3, m, 3);
  out[6] = ' ';
  out[7] = (char)('0' + year % 100 / 10);
  out[8] = (char)('0' + year % 10);
  out[9] = '\0';
  return true;
}

}  // namespace

std::string ListDate(const char* date) {
  // "[Weekday,] day month year ...": the year's last two digits, so that
  // the nine cells hold the whole date.
  unsigned day = 0, year = 0;
  char month[4] = "";
  int used = 0;
  const char* p = date;
  if (std::strlen(p) > 4 && p[3] == ',') p += 4;
  while (*p == ' ') ++p;
  char plain[16];
  if (PlainListDate(p, plain)) return plain;
  if (std::sscanf(p, "%2u %3[A-Za-z] %u%n", &day, month, &year, &used) == 3 && day >= 1 && day <= 31 &&
      std::strlen(month) == 3 && (p[used] == '\0' || p[used] == ' ')) {
    char out[16];
    std::snprintf(out, sizeof out, "%2u %s %02u", day, month, year % 100);
    return out;
  }
  szHdrDate = date;
  TrimListDate();
  return PadCells(szHdrDate.c_str(), 9);
}

namespace {

// Writes `value` in decimal, padded on the left with `pad` to `width`
// characters, and a NUL; returns the NUL's place.
char* PadNumber(char* out, unsigned long value, int width, char pad) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) *out++ = pad;
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return out;
}

}  // namespace

std::string FormatListLine(unsigned number, int hdrLines, unsigned long offset, char flag) {
  char num[16], tail[48];
  // As "%03u" and "  %3u %5lu" would write them, without printf's cost
  // for every line of the list.
  PadNumber(num, number, 3, '0');
  tail[0] = ' ';
  tail[1] = ' ';
  char* t = PadNumber(tail + 2, (unsigned)hdrLines, 3, ' ');
  *t++ = ' ';
  PadNumber(t, offset, 5, ' ');
  // Columns by the cells they show. A wider number takes its room from
  // the sender, a wider count or offset from the subject, so the date and
  // the subject keep their places and the line its width.
  const int senderCells = std::max(15 - ((int)std::strlen(num) - 3), 8);
  const int subjectCells = std::max(kListSubjectCells - ((int)std::strlen(tail) - 11), 20);
  std::string line = num;
  line += ' ';
  line += flag;
  line += ' ';
  line += PadCells(szHdrFrom.c_str(), senderCells);
  line += ' ';
  line += ListDate(szHdrDate.c_str());
  line += ' ';
  line += PadCells(szHdrSubject.c_str(), subjectCells);
  line += tail;
  return line;
}

void AddListLine(unsigned number, int hdrLines, unsigned long offset, char flag) {
  View().AddListLine(FormatListLine(number, hdrLines, offset, flag));
  RememberSearchText(number, std::string(szHdrFrom.c_str()) + "\n" + szHdrSubject.c_str());
}

std::size_t ListFlagAt(const std::string& line) {
  const std::size_t space = line.find(' ');
  return space == std::string::npos || space + 1 >= line.size() ? std::string::npos : space + 1;
}

char ListFlag(const std::string& line) {
  const std::size_t at = ListFlagAt(line);
  return at == std::string::npos ? ' ' : line[at];
}

bool SetListFlag(std::string* line, char flag) {
  const std::size_t at = ListFlagAt(*line);
  if (at == std::string::npos || (*line)[at] == flag) return false;
  (*line)[at] = flag;
  return true;
}

}  // namespace reader
