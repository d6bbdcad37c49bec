// The message view's text, wrapped or not, and the search in it.
#include "reader/message_view.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "platform/cells.h"
#include "reader/reader_state.h"

namespace reader {

// Keeps the last message given to the view in its unwrapped form and lays it out again from that
// copy, so line breaks from an earlier width never pile up. ShowMessageText stores the text with
// its header line count; Apply wraps it and hands the result to the view. FindInView repeats that
// layout to get offsets the view understands, so both must choose the width alike.
bool bWrapView = true;

namespace {

// The message shown, as given, so that it can be laid out again.
std::string shownText;
int shownHdrLines = 0;
bool anyShown = false;

// A negative scrollTo opens the view at the first row after the header, a number known only once
// the wrapping has counted the rows.
void Apply(int scrollTo) {
  int rows = 0;
  const int cells = bWrapView ? View().ViewColumns() : 0;
  std::string text = WrapForView(shownText, cells, shownHdrLines, &rows);
  View().SetViewText(std::move(text), scrollTo < 0 ? rows : scrollTo);
}

}  // namespace

std::string WrapForView(const std::string& text, int cells, int hdrLines, int* hdrRows) {
  int rows = 0, line = 0;
  if (cells <= 0) {
    for (std::size_t at = 0; line < hdrLines; ++line, ++rows) {
      at = text.find('\n', at);
      if (at == std::string::npos) break;
      ++at;
    }
    if (hdrRows) *hdrRows = rows;
    return text;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    // The CR is held back so that it takes no part in the width; eol brings it back.
    const bool cr = end > start && text[end - 1] == '\r';
    const std::string_view body(text.data() + start, end - start - (cr ? 1 : 0));
    const char* eol = cr ? "\r\n" : "\n";
    const std::vector<std::string> pieces = WrapCells(body, cells);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      out += pieces[i];
      if (i + 1 < pieces.size()) out += eol;
    }
    // Two header lines wrapped into 3 pieces and 1 piece give 4 rows, so the text after them
    // starts at row 4, counted from 0.
    if (line < hdrLines) rows += (int)pieces.size();
    ++line;
    if (nl == std::string::npos) break;
    out += eol;
    start = nl + 1;
  }
  if (hdrRows) *hdrRows = rows;
  return out;
}

void ShowMessageText(std::string text, int hdrLines) {
  shownText = std::move(text);
  shownHdrLines = hdrLines;
  anyShown = true;
  Apply(-1);
}

void ClearMessageView() {
  shownText.clear();
  shownHdrLines = 0;
  anyShown = false;
  View().SetViewText(std::string(), 0);
}

void ToggleWrap() {
  bWrapView = !bWrapView;
  View().SetStatus(bWrapView ? "Long lines are wrapped" : "Long lines are not wrapped");
  if (anyShown) Apply(-1);
}

void RewrapView() {
  // Without wrapping the layout does not depend on the width, so the view and its scroll position
  // are left alone.
  if (anyShown && bWrapView) Apply(-1);
}

std::size_t FindFolded(const std::string& hay, const std::string& term, std::size_t from) {
  if (term.empty() || hay.size() < term.size()) return std::string::npos;
  for (std::size_t i = from; i + term.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    // The casts keep bytes above 0x7F from reaching tolower as negative values, which is
    // undefined.
    while (k < term.size() && std::tolower((unsigned char)hay[i + k]) == std::tolower((unsigned char)term[k]))
      ++k;
    if (k == term.size()) return i;
  }
  return std::string::npos;
}

bool FindInView(const std::string& term) {
  if (term.empty()) return false;
  int rows = 0;
  const int cells = bWrapView ? View().ViewColumns() : 0;
  // The view holds the text as laid out; offsets are taken in that text.
  const std::string laidOut = WrapForView(shownText, cells, shownHdrLines, &rows);
  const std::size_t caret = View().ViewCaret();
  // After a match the caret stands at its end, so the next one is found.
  std::size_t at = FindFolded(laidOut, term, caret < laidOut.size() ? caret : 0);
  // With a single match at 10 to 14 and the caret at 14, the first search fails and this one
  // selects the same match again.
  if (at == std::string::npos) at = FindFolded(laidOut, term, 0);
  if (at == std::string::npos) {
    View().SetStatus("Not found in the message: " + term);
    return false;
  }
  View().SelectViewText(at, at + term.size());
  View().SetStatus("Found: " + term);
  return true;
}

}  // namespace reader
