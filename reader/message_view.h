// The message view's text: the shown text of a message, wrapped to the
// view's width at blanks (or not, for code and tables), opened at the end
// of its header, and searched.
#pragma once

#include <cstddef>
#include <string>

namespace reader {

// Wrapping of the view: on at start; the wrap key turns it off and on.
extern bool bWrapView;

// `text` with every line longer than `cells` broken at a blank where it
// can (the pieces keep the line's own end, CR LF or LF); cells 0 leaves it
// as it is. `hdrRows` gets the rows the first `hdrLines` lines take.
std::string WrapForView(const std::string& text, int cells, int hdrLines, int* hdrRows);
// Shows `text` (a message as the view shows it) opened below its first
// `hdrLines` lines, wrapped as bWrapView says.
void ShowMessageText(std::string text, int hdrLines);
// Empties the view.
void ClearMessageView();
// The wrap key: wrapping off or on again, the shown message shown anew.
void ToggleWrap();
// The shown message laid out again for the view's width (after a resize).
void RewrapView();
// The byte offset of the first match of `term` in `hay` at or after
// `from`, letters compared without regard to case; npos when none.
std::size_t FindFolded(const std::string& hay, const std::string& term, std::size_t from);
// Selects the next match of `term` in the view after its caret, from the
// top again past the end; false (and a status line) when there is none.
bool FindInView(const std::string& term);

}  // namespace reader
