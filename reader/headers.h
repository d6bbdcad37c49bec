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
// The nine cells of the date column: "dd Mon yy" (a four-digit year shows
// its last two digits); a date of another form is trimmed as above and cut.
std::string ListDate(const char* date);
// The subject column's cells when the number has three digits and the
// header line count and the offset fit their columns.
constexpr int kListSubjectCells = 53;
// The list line "NNN F sender date subject  lines offset": the number
// (three digits at least, zero-padded), the flag cell (' ', kNewFlag,
// kDeletedFlag), the sender (15 cells), the date (9), the subject, the
// header line count (3) and the offset (5). Columns are measured in cells
// of the shown text, so UTF-8 names keep the columns after them in place;
// a wider number takes its room from the sender, a wider count or offset
// from the subject.
std::string FormatListLine(unsigned number, int hdrLines, unsigned long offset, char flag = ' ');
// Adds that line to the message list.
void AddListLine(unsigned number, int hdrLines, unsigned long offset, char flag = ' ');
constexpr char kNewFlag = 'N';
constexpr char kDeletedFlag = 'D';
// The flag cell of a list line (' ' when the line has none).
char ListFlag(const std::string& line);
// Sets the flag cell; false when it already held `flag` or there is none.
bool SetListFlag(std::string* line, char flag);

}  // namespace reader
