// Text measured in terminal cells: how wide a UTF-8 text shows, where to
// cut it so that it fits a number of cells, padding to a column's width
// and wrapping at blanks. A cut never falls inside a character, so a text
// cut to fit a column or a frame never shows a broken character; a wide
// character (CJK) takes two cells, a combining mark none. Bytes that are
// not UTF-8 and control characters take one cell each, as the terminal
// shows one substitute for each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The cells `s` takes.
int CellWidth(std::string_view s);
// The length in bytes of the longest start of `s` that fits in `cells`.
std::size_t CellCut(std::string_view s, int cells);
// `s` cut to `cells` and padded with blanks to exactly that width.
std::string PadCells(std::string_view s, int cells);
// `s` right-aligned in `cells` (cut at its end when it is longer).
std::string PadCellsLeft(std::string_view s, int cells);
// Splits one line into pieces of at most `cells` cells, each piece ending
// at a blank where the line has one in reach (the blank is dropped), else
// cut by cells. An empty line gives one empty piece.
std::vector<std::string> WrapCells(std::string_view line, int cells);
