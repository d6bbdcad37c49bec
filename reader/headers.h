// The header picker of the reader: the value of a header line, the four
// fields it keeps (Subject, Reply-To, From, Date), and the message list
// line made from them.
#pragma once

#include <string>

namespace reader {

// The value of a header line: past the first ":" or space and past every
// ":" and space that follow.
const char* HeaderValue(const char* line);
// Cuts the line at its first CR, then its first LF, and removes trailing
// spaces. With `inHeader` set, a Subject:, Reply-To:, From: or Date: line
// (after leading spaces, case-sensitive) fills its field with the value
// decoded for the screen, and a line that begins with a blank continues
// the value of the field before it (a folded header). Returns 0 when
// the line ends the header (an empty line, or `inHeader` 0), else inHeader.
int ParseHeaderLine(char* line, int inHeader);
// The date column's trimming of szHdrDate: a leading weekday and comma go,
// and a one-digit day gets a space in front.
void TrimListDate();
// "%03u %-15.15s %-9.9s %-55.55s  %3u %5lu" of the number, the fields, the
// header line count and the offset (after TrimListDate).
std::string FormatListLine(unsigned number, int hdrLines, unsigned long offset);
// Adds that line to the message list.
void AddListLine(unsigned number, int hdrLines, unsigned long offset);

}  // namespace reader
