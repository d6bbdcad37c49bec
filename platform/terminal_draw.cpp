// Drawing of the terminal front end: the colours, text made safe to show
// (control characters, escape sequences and bytes that are not UTF-8
// appear as visible substitutes) and cut by cells, line drawing, the menu
// bar, and the main window, other windows, dialogs, their controls and
// the open menu as ncurses cells.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/cells.h"
#include "platform/terminal_internal.h"

using namespace winmodel;

namespace termfe {

bool colours = false;
bool utf8Terminal = false;

attr_t Attr(Pair p) {
  if (colours) return COLOR_PAIR(p);
  switch (p) {
    case P_TITLE:
    case P_MENUSEL:
    case P_FOCUS:
      return A_REVERSE;
    case P_FIELD:
      return A_UNDERLINE;
    case P_SUBST:
      return A_BOLD;
    default:
      return A_NORMAL;
  }
}

void SetUpColours() {
  if (!has_colors() || start_color() != OK) return;
  colours = true;
  use_default_colors();
  const bool many = COLORS >= 256;
  const short dark = many ? 244 : COLOR_BLACK;   // RGB 128
  const short light = many ? 250 : COLOR_WHITE;  // RGB 192
  const short white = many ? 231 : COLOR_WHITE;
  const short deskText = many ? COLOR_BLACK : COLOR_WHITE;
  init_pair(P_DESK, deskText, dark);
  init_pair(P_TITLE, COLOR_WHITE, COLOR_BLUE);
  init_pair(P_MENU, COLOR_BLACK, light);
  init_pair(P_MENUSEL, COLOR_WHITE, COLOR_BLACK);
  init_pair(P_WINDOW, COLOR_BLACK, light);
  init_pair(P_FIELD, COLOR_BLACK, many ? white : COLOR_CYAN);
  init_pair(P_FOCUS, COLOR_WHITE, COLOR_BLUE);
  init_pair(P_SUBST, COLOR_RED, many ? white : COLOR_CYAN);
}

// ---- text that is safe to show ------------------------------------------------

// Decodes `s` into cells to draw. Control characters (C0, DEL, C1) become
// the Control Pictures symbols, bytes that are not UTF-8 the replacement
// character; on a terminal without UTF-8 every non-ASCII character becomes
// '?' and control characters '^' and a letter.
std::vector<Cell> Visible(const std::string& s) {
  std::vector<Cell> out;
  const unsigned char* p = (const unsigned char*)s.data();
  const unsigned char* end = p + s.size();
  while (p < end) {
    unsigned cp = *p;
    int len = 1;
    bool bad = false;
    if (cp >= 0x80) {
      int more = cp >= 0xF0 && cp < 0xF5 ? 3 : cp >= 0xE0 && cp < 0xF0 ? 2 : cp >= 0xC2 && cp < 0xE0 ? 1 : -1;
      if (more < 0 || end - p <= more) {
        bad = true;
      } else {
        unsigned v = cp & (0x3F >> more);
        for (int i = 1; i <= more; ++i) {
          if ((p[i] & 0xC0) != 0x80) bad = true;
          v = (v << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        if (!bad && ((more == 2 && v < 0x800) || (more == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
                     (v >= 0xD800 && v <= 0xDFFF)))
          bad = true;
        if (!bad) {
          cp = v;
          len = more + 1;
        }
      }
    }
    p += len;
    if (bad) {
      out.push_back({utf8Terminal ? (wchar_t)0xFFFD : L'?', true});
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      if (utf8Terminal) {
        out.push_back({(wchar_t)(cp == 0x7F ? 0x2421 : 0x2400 + cp), true});
      } else {
        out.push_back({L'^', true});
        out.push_back({(wchar_t)(cp == 0x7F ? '?' : cp + 64), true});
      }
      continue;
    }
    if (cp >= 0x80 && cp < 0xA0) {
      out.push_back({utf8Terminal ? (wchar_t)0xFFFD : L'?', true});
      continue;
    }
    if (cp >= 0x80 && !utf8Terminal) {
      out.push_back({L'?', true});
      continue;
    }
    const int width = wcwidth((wchar_t)cp);
    if (width < 0) {
      out.push_back({(wchar_t)0xFFFD, true});
    } else if (width == 0) {
      continue;  // combining marks are dropped rather than stacked
    } else {
      out.push_back({(wchar_t)cp, false});
      if (width == 2) out.push_back({0, false});  // the second half of a wide character
    }
  }
  return out;
}

// One character cell. The colour pair travels apart from the other
// attributes: setcchar takes it from its own argument, not from `attr`.
void PutCell(int y, int x, wchar_t ch, attr_t attr) {
  wchar_t wc[2] = {ch, 0};
  cchar_t cc;
  setcchar(&cc, wc, attr & ~A_COLOR, (short)PAIR_NUMBER(attr), nullptr);
  mvwadd_wch(stdscr, y, x, &cc);
}

// Draws at most `width` cells of `s` at (y, x), starting at cell `from`.
void PutText(int y, int x, const std::string& s, int width, attr_t attr, int from) {
  if (y < 0 || y >= LINES || width <= 0) return;
  const std::vector<Cell> cells = Visible(s);
  int col = x;
  for (std::size_t i = (std::size_t)std::max(from, 0); i < cells.size() && col < x + width; ++i) {
    const Cell& c = cells[i];
    if (c.ch == 0) continue;  // second half, already drawn
    const bool wide = i + 1 < cells.size() && cells[i + 1].ch == 0 && !c.substitute;
    if (wide && col + 1 >= x + width) break;
    if (col >= 0 && col < COLS)
      PutCell(y, col, c.ch, c.substitute ? (Attr(P_SUBST) | (colours ? 0 : attr)) : attr);
    col += wide ? 2 : 1;
  }
}

int TextWidth(const std::string& s) {
  return (int)Visible(s).size();
}

// Line drawing: Unicode box characters on a UTF-8 terminal, ASCII else.
void PutLine(int y, int x, LineChar which, attr_t attr) {
  if (y < 0 || y >= LINES || x < 0 || x >= COLS) return;
  static const wchar_t uni[] = {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518,
                                0x251C, 0x2524, 0x25B2, 0x25BC, 0x2592};
  static const char ascii[] = {'-', '|', '+', '+', '+', '+', '+', '+', '^', 'v', '#'};
  PutCell(y, x, utf8Terminal ? uni[which] : (wchar_t)ascii[which], attr);
}

void Fill(int y, int x, int width, attr_t attr) {
  if (y < 0 || y >= LINES) return;
  for (int c = std::max(x, 0); c < std::min(x + width, COLS); ++c) mvwaddch(stdscr, y, c, ' ' | attr);
}

void Box(int top, int left, int bottom, int right, attr_t attr) {
  for (int x = left + 1; x < right; ++x) {
    PutLine(top, x, L_H, attr);
    PutLine(bottom, x, L_H, attr);
  }
  for (int y = top + 1; y < bottom; ++y) {
    PutLine(y, left, L_V, attr);
    PutLine(y, right, L_V, attr);
  }
  PutLine(top, left, L_UL, attr);
  PutLine(top, right, L_UR, attr);
  PutLine(bottom, left, L_LL, attr);
  PutLine(bottom, right, L_LR, attr);
}

// A text with its "&" marks taken out; `accel` gets the marked position.
std::string MenuText(const char* text, int* accel) {
  std::string out;
  if (accel) *accel = -1;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '&' && p[1]) {
      if (accel) *accel = TextWidth(out);  // in cells
      ++p;
    }
    out += *p;
  }
  return out;
}

// ---- the menu bar --------------------------------------------------------------

std::vector<BarEntry> BarOf(HWND hWnd) {
  std::vector<BarEntry> bar;
  for (const MenuItem& m : GetMenuItems(hWnd)) {
    if (!m.menu) {
      bar.push_back({m.item ? m.item : "", true, m.command, {}});
      continue;
    }
    auto it = std::find_if(bar.begin(), bar.end(),
                           [&](const BarEntry& b) { return !b.command && b.text == m.menu; });
    if (it == bar.end()) {
      bar.push_back({m.menu, false, 0, {}});
      it = bar.end() - 1;
    }
    it->items.push_back(&m);
  }
  int x = 1;
  for (BarEntry& b : bar) {
    b.x = x;
    b.width = TextWidth(MenuText(b.text.c_str())) + 2;
    x += b.width;
  }
  return bar;
}

void TerminalFrontEnd::DrawMain(HWND main) {
  Window* w = Find(main);
  if (!w) return;
  // Title line: the window's title, and its status where the window
  // would show it with an icon.
  Fill(0, 0, COLS, Attr(P_TITLE));
  std::string title = w->title;
  if (IsIconic(main)) title += " (minimized)";
  PutText(0, 1, title, COLS - 2, Attr(P_TITLE));
  // Minimized windows stand in the title line, as icons would: F6 brings
  // each in turn.
  std::string tags;
  for (HWND h : OtherTops(GetMainWindow(), true))
    if (IsIconic(h)) tags += "  [F6 " + std::string(GetWindowTitle(h)) + "]";
  std::string right = w->statusText;
  if (!tags.empty()) right = right.empty() ? tags.substr(2) : right + tags;
  if (!right.empty()) {
    const int sw = TextWidth(right);
    PutText(0, std::max(COLS - sw - 1, TextWidth(title) + 3), right, sw, Attr(P_TITLE));
  }
  int top = 1;
  if (!w->menu.empty()) {
    Fill(1, 0, COLS, Attr(P_MENU));
    for (const BarEntry& b : BarOf(main)) {
      int accel;
      const std::string t = MenuText(b.text.c_str(), &accel);
      PutText(1, b.x + 1, t, TextWidth(t), Attr(P_MENU));
      if (accel >= 0) mvwchgat(stdscr, 1, b.x + 1 + accel, 1, A_UNDERLINE | A_BOLD, P_MENU, nullptr);
    }
    top = 2;
  }
  const int rows = LINES - top;
  if (HasControls(main)) {
    // A window of controls: the light grey client area with its controls.
    for (int y = 0; y < rows; ++y) Fill(top + y, 0, COLS, Attr(P_WINDOW));
    for (const PaintedText& t : w->picture)
      if (t.y >= 0 && t.y < rows) PutText(top + t.y, t.x, t.text, COLS - t.x, Attr(P_WINDOW));
    DrawControls(main, 0, top, COLS);
    return;
  }
  for (int y = 0; y < rows; ++y) Fill(top + y, 0, COLS, Attr(P_DESK));
  const int width = w->scrollShown ? COLS - 1 : COLS;
  for (const PaintedText& t : w->picture)
    if (t.y >= 0 && t.y < rows) PutText(top + t.y, t.x, t.text, width - t.x, Attr(P_DESK));
  if (w->scrollShown && rows > 2) {
    // The bar: arrows at the ends, the thumb at the position in its range.
    PutLine(top, COLS - 1, L_UP, Attr(P_MENU));
    PutLine(LINES - 1, COLS - 1, L_DOWN, Attr(P_MENU));
    for (int y = top + 1; y < LINES - 1; ++y) PutLine(y, COLS - 1, L_SHADE, Attr(P_MENU));
    const int span = std::max(1, w->scrollMax - w->scrollMin);
    const int pos = std::clamp(w->scrollPos - w->scrollMin, 0, span);
    const int track = rows - 3;
    mvwaddch(stdscr, top + 1 + (track > 0 ? pos * track / span : 0), COLS - 1, ' ' | Attr(P_MENUSEL));
  }
}

void TerminalFrontEnd::DrawControl(HWND parent, HWND hCtl, int ox, int oy, int clientWidth) {
  Window* w = Find(hCtl);
  if (!w || !w->control || w->show == SW_HIDE) return;
  ControlModel& c = *w->control;
  const bool focused = GetFocus() == hCtl;
  int x = ox + w->rect.left, y = oy + w->rect.top;
  int width = std::max(1, w->rect.right - w->rect.left);
  int height = std::max(1, w->rect.bottom - w->rect.top);
  (void)parent;
  const auto placed = buttonPlaces_.find(hCtl);
  if (placed != buttonPlaces_.end()) {
    x = ox + placed->second.first;
    width = placed->second.second;
  }
  drawnRects_[hCtl] = {x, y, x + width, y + height};
  switch (c.kind) {
    case ControlKind::Label:
      // A label may run on past its cells up to the edge of the window.
      PutText(y, x, w->title, std::max(width, ox + clientWidth - x), Attr(P_WINDOW));
      break;
    case ControlKind::Group:
      Box(y, x, y + height - 1, x + width - 1, Attr(P_WINDOW));
      if (!w->title.empty()) PutText(y, x + 2, " " + w->title + " ", width - 4, Attr(P_WINDOW));
      break;
    case ControlKind::Button:
    case ControlKind::DefButton: {
      int accel;
      const std::string t = MenuText(w->title.c_str(), &accel);
      const std::string face = c.kind == ControlKind::DefButton ? "<" + t + ">" : "[" + t + "]";
      const int fw = std::max(width, TextWidth(face));
      const attr_t a = focused ? Attr(P_FOCUS) : Attr(P_MENU) | A_BOLD;
      Fill(y, x, fw, a);
      PutText(y, x + (fw - TextWidth(face)) / 2, face, fw, a);
      // The button's key: its marked letter, underlined (Alt+letter).
      if (accel >= 0)
        mvwchgat(stdscr, y, x + (fw - TextWidth(face)) / 2 + 1 + accel, 1,
                 (colours ? (focused ? A_NORMAL : A_BOLD) : a) | A_UNDERLINE,
                 colours ? (focused ? P_FOCUS : P_MENU) : 0, nullptr);
      drawnRects_[hCtl].right = x + fw;
      if (focused) {
        cursorY_ = y;
        cursorX_ = x + (fw - TextWidth(face)) / 2 + 1;
      }
      break;
    }
    case ControlKind::Check: {
      const std::string face = std::string(c.check ? "[x] " : "[ ] ") + MenuText(w->title.c_str());
      PutText(y, x, face, std::max(width, TextWidth(face)), focused ? Attr(P_FOCUS) : Attr(P_WINDOW));
      if (focused) {
        cursorY_ = y;
        cursorX_ = x + 1;
      }
      break;
    }
    case ControlKind::Edit:
    case ControlKind::Password:
    case ControlKind::ComboBox: {
      const bool combo = c.kind == ControlKind::ComboBox;
      const int fieldWidth = combo ? std::max(1, width - 1) : width;
      std::string shown = w->title;
      std::size_t caretChars = 0;
      {
        std::string before = w->title.substr(0, std::min(c.caret, w->title.size()));
        caretChars = Visible(before).size();
      }
      if (c.kind == ControlKind::Password) {
        shown.assign(Visible(w->title).size(), '*');
      }
      // Keep the caret in view.
      if ((int)caretChars < c.firstCol) c.firstCol = (int)caretChars;
      if ((int)caretChars >= c.firstCol + fieldWidth) c.firstCol = (int)caretChars - fieldWidth + 1;
      const attr_t a = focused ? Attr(P_FOCUS) : Attr(P_FIELD);
      // The field's cells are marked, so that it shows without colours.
      for (int i = 0; i < fieldWidth; ++i) mvwaddch(stdscr, y, x + i, '_' | a);
      PutText(y, x, shown, fieldWidth, a, c.firstCol);
      if (combo) PutLine(y, x + fieldWidth, L_DOWN, Attr(P_MENU));
      if (focused) {
        cursorY_ = y;
        cursorX_ = x + (int)caretChars - c.firstCol;
      }
      break;
    }
    case ControlKind::MultiEdit: {
      std::vector<std::string> lines;
      std::vector<std::size_t> starts;
      std::size_t start = 0;
      int caretLine = 0, caretCol = 0;
      const std::string& s = w->title;
      for (;;) {
        std::size_t nl = s.find('\n', start);
        const std::size_t end = nl == std::string::npos ? s.size() : nl;
        std::string line = s.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (c.caret >= start && (c.caret <= end || nl == std::string::npos)) {
          caretLine = (int)lines.size();
          caretCol = (int)Visible(s.substr(start, std::min(c.caret, start + line.size()) - start)).size();
        }
        lines.push_back(line);
        starts.push_back(start);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      // The border is inside the control's cells, as a bordered edit has it.
      const attr_t a = Attr(P_FIELD);
      if (height >= 3 && width >= 3) {
        Box(y, x, y + height - 1, x + width - 1, focused ? Attr(P_FOCUS) : Attr(P_WINDOW));
        y += 1;
        x += 1;
        height -= 2;
        width -= 2;
      }
      const bool bar = (int)lines.size() > height;
      const int textWidth = bar ? width - 1 : width;
      if (caretLine < c.firstLine) c.firstLine = caretLine;
      if (caretLine >= c.firstLine + height) c.firstLine = caretLine - height + 1;
      if (caretCol < c.firstCol) c.firstCol = caretCol;
      if (caretCol >= c.firstCol + textWidth) c.firstCol = caretCol - textWidth + 1;
      std::size_t selFrom = 0, selTo = 0;
      SendMessage(hCtl, EM_GETSEL, (WPARAM)&selFrom, (LPARAM)&selTo);
      for (int r = 0; r < height; ++r) {
        Fill(y + r, x, textWidth, a);
        const int li = c.firstLine + r;
        if (li >= (int)lines.size()) continue;
        const std::string& line = lines[(std::size_t)li];
        PutText(y + r, x, line, textWidth, a, c.firstCol);
        // The selected part of the line in reverse.
        const std::size_t ls = starts[(std::size_t)li];
        const std::size_t from = std::max(selFrom, ls), to = std::min(selTo, ls + line.size());
        if (from >= to) continue;
        const int c0 = std::clamp((int)Visible(line.substr(0, from - ls)).size() - c.firstCol, 0, textWidth);
        const int c1 = std::clamp((int)Visible(line.substr(0, to - ls)).size() - c.firstCol, 0, textWidth);
        if (c1 > c0)
          mvwchgat(stdscr, y + r, x + c0, c1 - c0, colours ? A_NORMAL : A_REVERSE, colours ? P_MENUSEL : 0,
                   nullptr);
      }
      if (bar) {
        for (int r = 0; r < height; ++r) PutLine(y + r, x + width - 1, L_SHADE, Attr(P_MENU));
        const int thumb =
            (int)((long)c.firstLine * std::max(0, height - 1) / std::max(1, (int)lines.size() - height));
        mvwaddch(stdscr, y + std::min(thumb, height - 1), x + width - 1, ' ' | Attr(P_MENUSEL));
      }
      if (focused) {
        cursorY_ = y + caretLine - c.firstLine;
        cursorX_ = x + caretCol - c.firstCol;
      }
      break;
    }
    case ControlKind::ListBox: {
      if (c.cursel >= 0 && c.cursel < c.firstLine) c.firstLine = c.cursel;
      if (c.cursel >= c.firstLine + height) c.firstLine = c.cursel - height + 1;
      const int count = (int)c.items.size();
      c.firstLine = std::clamp(c.firstLine, 0, std::max(0, count - height));
      // A list longer than its rows has a scroll bar in its last column.
      const bool bar = count > height && width > 1;
      const int textWidth = bar ? width - 1 : width;
      for (int r = 0; r < height; ++r) {
        const int i = c.firstLine + r;
        const bool sel = i == c.cursel;
        const attr_t a = sel ? (focused ? Attr(P_FOCUS) : Attr(P_MENUSEL)) : Attr(P_FIELD);
        Fill(y + r, x, textWidth, a);
        if (i < count) PutText(y + r, x, c.items[(std::size_t)i], textWidth, a);
      }
      if (bar) {
        for (int r = 0; r < height; ++r) PutLine(y + r, x + width - 1, L_SHADE, Attr(P_MENU));
        const int thumb = (int)((long)c.firstLine * std::max(0, height - 1) / std::max(1, count - height));
        mvwaddch(stdscr, y + std::min(thumb, height - 1), x + width - 1, ' ' | Attr(P_MENUSEL));
      }
      if (focused) {
        cursorY_ = y + std::max(0, c.cursel - c.firstLine);
        cursorX_ = x;
      }
      break;
    }
  }
}

void TerminalFrontEnd::DrawDropDown(HWND hCtl, int ox, int oy) {
  Window* w = Find(hCtl);
  if (!w || !w->control || !w->control->dropped) return;
  ControlModel& c = *w->control;
  const int x = ox + w->rect.left, y = oy + w->rect.bottom;
  const int width = std::max(1, w->rect.right - w->rect.left);
  const int rows = std::max(1, std::min(c.dropRows > 0 ? c.dropRows : 5, std::max(1, (int)c.items.size())));
  if (c.cursel >= 0 && c.cursel < c.firstLine) c.firstLine = c.cursel;
  if (c.cursel >= c.firstLine + rows) c.firstLine = c.cursel - rows + 1;
  for (int r = 0; r < rows; ++r) {
    const int i = c.firstLine + r;
    const attr_t a = i == c.cursel ? Attr(P_MENUSEL) : Attr(P_MENU);
    Fill(y + r, x, width, a);
    if (i < (int)c.items.size()) PutText(y + r, x, c.items[(std::size_t)i], width, a);
  }
}

void TerminalFrontEnd::DrawWindow(HWND hWnd, bool isDialog) {
  Window* w = Find(hWnd);
  if (!w) return;
  const RECT r = w->rect;
  const int cx = r.right - r.left, cy = r.bottom - r.top;
  if (cx <= 0 || cy <= 0) return;
  (void)isDialog;
  // The frame: the caption row on top, a line left, right and below.
  const attr_t body = Attr(P_WINDOW);
  for (int y = r.top; y <= r.bottom; ++y) Fill(y, r.left - 1, cx + 2, body);
  Box(r.top, r.left - 1, r.bottom, r.right, body);
  const bool active = Active() == hWnd;
  const attr_t cap = active ? Attr(P_TITLE) : Attr(P_MENU) | A_REVERSE;
  Fill(r.top, r.left, cx, cap);
  const std::string caption = w->title;
  PutText(r.top, r.left + std::max(0, (cx - TextWidth(caption)) / 2), caption, cx, cap);
  RECT client{};
  GetClientRect(hWnd, &client);
  const int oy = r.top + (cy - client.bottom), ox = r.left;
  for (const PaintedText& t : w->picture)
    if (t.y >= 0 && t.y < client.bottom) PutText(oy + t.y, ox + t.x, t.text, cx - t.x, body);
  DrawControls(hWnd, ox, oy, cx);
}

// The controls of a window whose client area starts at (ox, oy). Buttons
// in one row whose faces do not fit their cells are moved right, in their
// order, so that no face covers another.
void TerminalFrontEnd::DrawControls(HWND hWnd, int ox, int oy, int clientWidth) {
  const std::vector<HWND> kids = Children(hWnd);
  buttonPlaces_.clear();
  std::map<int, std::vector<HWND>> rows;
  for (HWND k : kids) {
    ControlModel* c = FindControl(k);
    if (c && (c->kind == ControlKind::Button || c->kind == ControlKind::DefButton))
      rows[Find(k)->rect.top].push_back(k);
  }
  for (auto& [row, buttons] : rows) {
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](HWND a, HWND b) { return Find(a)->rect.left < Find(b)->rect.left; });
    int end = 0, faceEnd = 0;
    for (HWND k : buttons) {
      const Window* w = Find(k);
      const int face = TextWidth(MenuText(w->title.c_str())) + 2;
      const int width = std::max(w->rect.right - w->rect.left, face);
      int x = std::max(w->rect.left, end);
      // Moved past the window's edge (cells that overlap by the rounding
      // of dialog units): back as far as the faces allow.
      if (x > w->rect.left && x + width > clientWidth)
        x = std::max({w->rect.left, clientWidth - width, faceEnd - (width - face) / 2});
      buttonPlaces_[k] = {x, width};
      end = x + width;
      faceEnd = x + (width - face) / 2 + face;
    }
  }
  // Labels and groups first: the fields are drawn over any label that runs
  // into them.
  for (HWND k : kids) {
    ControlModel* c = FindControl(k);
    if (c && (c->kind == ControlKind::Label || c->kind == ControlKind::Group))
      DrawControl(hWnd, k, ox, oy, clientWidth);
  }
  for (HWND k : kids) {
    ControlModel* c = FindControl(k);
    if (c && c->kind != ControlKind::Label && c->kind != ControlKind::Group)
      DrawControl(hWnd, k, ox, oy, clientWidth);
  }
  for (HWND k : kids) DrawDropDown(k, ox, oy);
  buttonPlaces_.clear();
}

void TerminalFrontEnd::DrawMenu() {
  if (!menuOwner_ || !IsWindow(menuOwner_)) return;
  const std::vector<BarEntry> bar = BarOf(menuOwner_);
  if (menuEntry_ < 0 || menuEntry_ >= (int)bar.size()) return;
  const int row = 1;
  const BarEntry& b = bar[(std::size_t)menuEntry_];
  const std::string t = MenuText(b.text.c_str());
  Fill(row, b.x, b.width, Attr(P_MENUSEL));
  PutText(row, b.x + 1, t, TextWidth(t), Attr(P_MENUSEL));
  if (b.command) return;
  int width = 0;
  for (const MenuItem* m : b.items) width = std::max(width, m->item ? TextWidth(MenuText(m->item)) : 0);
  width += 4;
  const int left = std::min(b.x, std::max(0, COLS - width - 2));
  const int top = row + 1;
  const int bottom = top + (int)b.items.size() + 1;
  for (int y = top; y <= bottom; ++y) Fill(y, left, width + 2, Attr(P_MENU));
  Box(top, left, bottom, left + width + 1, Attr(P_MENU));
  for (std::size_t i = 0; i < b.items.size(); ++i) {
    const int y = top + 1 + (int)i;
    const MenuItem* m = b.items[i];
    if (!m->item) {
      PutLine(y, left, L_LT, Attr(P_MENU));
      for (int x = left + 1; x <= left + width; ++x) PutLine(y, x, L_H, Attr(P_MENU));
      PutLine(y, left + width + 1, L_RT, Attr(P_MENU));
      continue;
    }
    const attr_t a = (int)i == menuItem_ ? Attr(P_MENUSEL) : Attr(P_MENU);
    Fill(y, left + 1, width, a);
    int accel;
    const std::string text = MenuText(m->item, &accel);
    PutText(y, left + 2, text, width - 2, a);
    if (accel >= 0)
      mvwchgat(stdscr, y, left + 2 + accel, 1, A_UNDERLINE | A_BOLD, (int)i == menuItem_ ? P_MENUSEL : P_MENU,
               nullptr);
  }
}

}  // namespace termfe
