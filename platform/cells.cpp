// Cell widths of UTF-8 text, by the widths of the C library's UTF-8
// locale (whatever locale the program runs in), so that a column or a
// wrapped line measures the same as the terminal draws it.
#include "platform/cells.h"

#include <locale.h>

#include <algorithm>
#include <cwchar>

namespace {

// One character of `s` at `at`: its length in bytes and its cells.
struct Char {
  std::size_t bytes;
  int cells;
};

locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", (locale_t)0);
    return l;
  }();
  return loc;
}

Char Next(std::string_view s, std::size_t at) {
  const auto* p = (const unsigned char*)s.data() + at;
  const std::size_t left = s.size() - at;
  const unsigned lead = p[0];
  if (lead < 0x80) return {1, 1};
  const std::size_t more = lead >= 0xF0 && lead < 0xF5   ? 3
                           : lead >= 0xE0 && lead < 0xF0 ? 2
                           : lead >= 0xC2 && lead < 0xE0 ? 1
                                                         : 0;
  if (more == 0 || left <= more) return {1, 1};
  unsigned v = lead & (0x3F >> more);
  for (std::size_t i = 1; i <= more; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {1, 1};
    v = (v << 6) | (p[i] & 0x3F);
  }
  if ((more == 2 && v < 0x800) || (more == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return {1, 1};
  // C1 controls show as one substitute; Latin letters before the
  // combining marks take one cell without asking the C library.
  if (v < 0x300) return {more + 1, 1};
  int w = 1;
  if (const locale_t loc = Utf8Locale()) {
    const locale_t old = uselocale(loc);
    w = wcwidth((wchar_t)v);
    uselocale(old);
  }
  // Unknown characters show as one substitute; combining marks take none.
  return {more + 1, w < 0 ? 1 : w};
}

}  // namespace

int CellWidth(std::string_view s) {
  int cells = 0;
  for (std::size_t at = 0; at < s.size();) {
    const Char c = Next(s, at);
    cells += c.cells;
    at += c.bytes;
  }
  return cells;
}

namespace {

// The bytes of the longest beginning of `s` that fits `cells`, and the
// cells it takes.
std::size_t CutAndCells(std::string_view s, int cells, int* used) {
  std::size_t at = 0;
  *used = 0;
  while (at < s.size()) {
    const Char c = Next(s, at);
    if (*used + c.cells > cells) break;
    *used += c.cells;
    at += c.bytes;
  }
  return at;
}

}  // namespace

std::size_t CellCut(std::string_view s, int cells) {
  int used;
  return CutAndCells(s, cells, &used);
}

std::string PadCells(std::string_view s, int cells) {
  // ASCII takes a cell a byte: the common case needs no measuring (a
  // non-ASCII byte right after the cut may be a mark of no width, which
  // the general rule keeps).
  if (cells >= 0) {
    const std::size_t n = std::min(s.size(), (std::size_t)cells);
    std::size_t i = 0;
    while (i < n && (unsigned char)s[i] < 0x80) ++i;
    if (i == n && (n == s.size() || (unsigned char)s[n] < 0x80)) {
      std::string out;
      out.reserve((std::size_t)cells);
      out.append(s.substr(0, n));
      out.append((std::size_t)cells - n, ' ');
      return out;
    }
  }
  int used;
  const std::size_t cut = CutAndCells(s, cells, &used);
  std::string out(s.substr(0, cut));
  out.append((std::size_t)(cells - used), ' ');
  return out;
}

std::string PadCellsLeft(std::string_view s, int cells) {
  const std::size_t cut = CellCut(s, cells);
  const std::string_view kept = s.substr(0, cut);
  std::string out((std::size_t)(cells - CellWidth(kept)), ' ');
  out.append(kept);
  return out;
}

std::vector<std::string> WrapCells(std::string_view line, int cells) {
  std::vector<std::string> out;
  if (cells < 1) cells = 1;
  while (CellWidth(line) > cells) {
    const std::size_t fit = CellCut(line, cells);
    // The last blank in reach: at most one cell past the fitting part (the
    // blank itself is dropped at the break).
    std::size_t cut = std::string_view::npos;
    const std::size_t reach =
        fit < line.size() && line[fit] == ' ' ? fit : line.rfind(' ', fit == 0 ? 0 : fit - 1);
    if (reach != std::string_view::npos && reach > 0) cut = reach;
    if (cut == std::string_view::npos) {
      out.emplace_back(line.substr(0, fit == 0 ? Next(line, 0).bytes : fit));
      line.remove_prefix(fit == 0 ? Next(line, 0).bytes : fit);
      continue;
    }
    out.emplace_back(line.substr(0, cut));
    line.remove_prefix(cut + 1);
  }
  out.emplace_back(line);
  return out;
}
