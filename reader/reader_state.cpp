// The mail reader's process-wide values and the in-memory view.
#include "reader/reader_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "platform/starter.h"

namespace reader {

// Holds the values the reader's parts share, along with a message list and view kept purely in
// memory. The logic reaches the display through View(), which yields the in-memory object until
// SetView installs another. The mailbox path and temporary file names are built from the globals
// as they stand at the call, so the user id and instance id must be set first. The memory list is
// kept sorted as lines arrive, and its selection is an index into it.
Text<20> szAppName = "WS_ORVEX";
Text<79> szViewer = "NOTEPAD";
int bDebug = 0;
unsigned nInstanceId = 1;
Text<64> szLocalHost = "unknown";
Text<160> szMailboxPath;
Text<61> szHdrSubject;
Text<81> szHdrReplyTo;
Text<81> szHdrFrom;
Text<51> szHdrDate;
std::string szRawFrom;
std::string szRawReplyTo;
int nHdrLines = 0;
ProgramStarter pfnStartProgram = StartOnTerminal;

namespace {
MemoryView memoryView;
ReaderView* currentView = &memoryView;

std::string SpoolTemp(const char* prefix) {
  char buf[200];
  // Instance id 1234 gives "PAA01234.tmp"; a longer id is not cut, as 05 is only a minimum width.
  std::snprintf(buf, sizeof buf, "%s\\%s%05u.tmp", szSysSpoolDir.c_str(), prefix, nInstanceId);
  return buf;
}
}  // namespace

unsigned StartOnTerminal(const char* cmdLine, int nCmdShow) {
  return WinExecOnTerminal(cmdLine, nCmdShow);
}

bool ListMode() {
  return bPopCheck && !bPopDelete;
}

void SetMailboxPath() {
  szMailboxPath.printf("%s\\%s", szMailDir.c_str(), szUserID.c_str());
}

void ClearHeaderFields() {
  szHdrSubject.clear();
  szHdrReplyTo.clear();
  szHdrFrom.clear();
  szHdrDate.clear();
  szRawFrom.clear();
  szRawReplyTo.clear();
}

std::string RetrievalFile() {
  return SpoolTemp("PAA");
}

std::string HostMessageFile() {
  return SpoolTemp("PAB");
}

ReaderView& View() {
  return *currentView;
}

void SetView(ReaderView* view) {
  currentView = view ? view : &memoryView;
}

MemoryView& Memory() {
  return memoryView;
}

bool ListLineBefore(const std::string& a, const std::string& b) {
  // Compared as text, "1000" would sort before "999".
  const unsigned na = (unsigned)std::strtoul(a.c_str(), nullptr, 10);
  const unsigned nb = (unsigned)std::strtoul(b.c_str(), nullptr, 10);
  if (na != nb) return na < nb;
  return a < b;
}

void MemoryView::AddListLine(const std::string& line) {
  // New lines mostly go last.
  const auto at = lines.empty() || !ListLineBefore(line, lines.back())
                      ? lines.end()
                      : std::upper_bound(lines.begin(), lines.end(), line, ListLineBefore);
  // Taken before the insert, which invalidates the iterator.
  const int index = (int)(at - lines.begin());
  lines.insert(at, line);
  // Keeps the same message selected: with 2 selected, a line inserted at 1 moves it to 3. With
  // none selected, -1 is below any index and stays.
  if (selected >= index) ++selected;
}

bool MemoryView::SelectedLine(std::string* text) {
  if (selected < 0 || selected >= (int)lines.size()) return false;
  *text = lines[(std::size_t)selected];
  return true;
}

int MemoryView::LineCount() {
  return (int)lines.size();
}

std::string MemoryView::LineAt(int index) {
  return index >= 0 && index < (int)lines.size() ? lines[(std::size_t)index] : std::string();
}

int MemoryView::SelectedIndex() {
  return selected >= 0 && selected < (int)lines.size() ? selected : -1;
}

void MemoryView::SelectIndex(int index) {
  selected = index >= 0 && index < (int)lines.size() ? index : -1;
}

void MemoryView::SetLine(int index, const std::string& text) {
  // The list is not sorted again, so the new text must keep its leading number or AddListLine's
  // binary search breaks.
  if (index >= 0 && index < (int)lines.size()) lines[(std::size_t)index] = text;
}

void MemoryView::SelectViewText(std::size_t from, std::size_t to) {
  selFrom = from;
  selTo = to;
  caret = to;
}

void MemoryView::ClearList() {
  lines.clear();
  selected = -1;
}

void MemoryView::SetViewText(std::string text, int scrollLines) {
  viewText = std::move(text);
  // Old offsets mean nothing in the new text.
  caret = selFrom = selTo = 0;
  viewScroll = scrollLines;
}

void MemoryView::SetStatus(const std::string& text) {
  status = text;
}

bool MemoryView::Select(unsigned number) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Parsing stops at the first non-digit, so "007 ..." matches 7. Without a match the earlier
    // selection stays, unlike in SelectIndex.
    if ((unsigned)std::atoi(lines[i].c_str()) == number) {
      selected = (int)i;
      return true;
    }
  }
  return false;
}

}  // namespace reader
