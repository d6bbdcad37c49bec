// Controls: the list part of combo and list boxes, the text fields with
// their editing keys (one line, several lines, masked), buttons and check
// boxes, controls made from template rows in any window, and the delivery
// of keys to the window with the focus, with the keys of a dialog.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "platform/window_model.h"

using namespace winmodel;

namespace {

// Shift state of the key being delivered. SendKey sets it and puts the old value back afterwards;
// DialogKey reads it for the direction of Tab, and GetKeyState reports it to EditKeyDown.
bool shiftHeld = false;

bool IsCombo(const ControlModel& c) {
  return c.kind == ControlKind::ComboBox;
}
// Works on the item list and cursel directly and sends no notification, unlike SelectItem, which
// serves the keyboard. The caller must have checked that w.control is set; ControlProc does so and
// calls Changed() afterwards.
LRESULT ListMessage(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
  ControlModel& c = *w.control;
  const int count = (int)c.items.size();
  const int index = (int)(std::intptr_t)wParam;
  const char* str = (const char*)lParam;
  switch (msg) {
    case CB_ADDSTRING: {
      std::string s(str ? str : "");
      int at = count;
      // The binary search relies on the items already being in this order. Adding "bob" to "Bob",
      // "eve" gives position 1.
      if (c.sorted) {  // case-insensitive order, a new equal item goes last
        auto it = std::upper_bound(
            c.items.begin(), c.items.end(), s,
            [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
        at = (int)(it - c.items.begin());
      }
      c.items.insert(c.items.begin() + at, s);
      // Keeps the selection on the same item: cursel 2 becomes 3 after an insertion at 1. No
      // selection (-1) stays -1, since the position is at least 0.
      if (c.cursel >= at) ++c.cursel;
      return at;
    }
    case CB_INSERTSTRING: {
      // An index of -1 or one past the end appends.
      const int at = index < 0 || index > count ? count : index;
      c.items.insert(c.items.begin() + at, std::string(str ? str : ""));
      if (c.cursel >= at) ++c.cursel;
      return at;
    }
    case CB_DELETESTRING:
      if (index < 0 || index >= count) return CB_ERR;
      c.items.erase(c.items.begin() + index);
      // Deleting the selected item leaves no selection; deleting an earlier one moves the index
      // down, so cursel 4 becomes 3 when item 2 goes.
      if (c.cursel == index)
        c.cursel = -1;
      else if (c.cursel > index)
        --c.cursel;
      // count was taken before the erase, so this is the number of items left.
      return count - 1;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return c.cursel;
    case CB_SETCURSEL:
      // An index such as -1 clears the selection, and CB_ERR is the answer in that case too.
      if (index < 0 || index >= count) {
        c.cursel = -1;
        if (IsCombo(c)) w.title.clear();
        return CB_ERR;
      }
      c.cursel = index;
      // The title of a combo box is the text of its edit field, so selecting an item also replaces
      // that text.
      if (IsCombo(c)) w.title = c.items[index];
      return index;
    case CB_GETLBTEXTLEN:
      if (index < 0 || index >= count) return CB_ERR;
      return (LRESULT)c.items[index].size();
    case CB_GETLBTEXT:
      // As with the Windows combo box, the caller's buffer must hold the
      // item (CB_GETLBTEXTLEN tells its length).
      if (index < 0 || index >= count || lParam == 0) return CB_ERR;
      // The extra byte is the terminating zero, which the returned length leaves out.
      std::memcpy((char*)lParam, c.items[index].c_str(), c.items[index].size() + 1);
      return (LRESULT)c.items[index].size();
    case CB_RESETCONTENT:
      c.items.clear();
      c.cursel = -1;
      if (IsCombo(c)) w.title.clear();
      return 0;
    case CB_FINDSTRINGEXACT: {
      if (!str || count == 0) return CB_ERR;
      // With 4 items and index 2 the order is 3, 0, 1, 2, so the starting item is tried last. An
      // index out of range becomes -1, which makes item 0 the first one tried.
      const int start = (index < 0 || index >= count) ? -1 : index;
      for (int n = 1; n <= count; ++n) {  // from after `start`, wrapping round
        const int i = (start + n) % count;
        if (strcasecmp(c.items[i].c_str(), str) == 0) return i;
      }
      return CB_ERR;
    }
    default:
      return 0;
  }
}

// A combo box counts as a text field here, so its keys go to EditKeyDown and EditChar rather than
// to ListKeyDown.
bool IsEdit(ControlKind k) {
  return k == ControlKind::Edit || k == ControlKind::Password || k == ControlKind::MultiEdit ||
         k == ControlKind::ComboBox;
}

bool IsButton(ControlKind k) {
  return k == ControlKind::Button || k == ControlKind::DefButton || k == ControlKind::Check;
}

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Counts the bytes that start a character. A CR LF pair counts as two, although PrevChar and
// NextChar step over it as one.
std::size_t CountChars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!IsContinuation(c)) ++n;
  return n;
}

// Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. The range is not checked
// here; EditChar passes nothing above 0x10FFFF.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += (char)cp;
  } else if (cp < 0x800) {
    out += (char)(0xC0 | (cp >> 6));
    out += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += (char)(0xE0 | (cp >> 12));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  } else {
    out += (char)(0xF0 | (cp >> 18));
    out += (char)(0x80 | ((cp >> 12) & 0x3F));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  }
}

// Offsets are in bytes, and 0 stays 0. In "a\r\nb" the step back from 3 skips the LF and the CR
// and gives 1; NextChar goes from 1 to 3.
std::size_t PrevChar(const std::string& s, std::size_t at) {
  if (at == 0) return 0;
  --at;
  while (at > 0 && IsContinuation((unsigned char)s[at])) --at;
  // A CR LF pair is one line end: the caret never stands between them.
  if (at > 0 && s[at] == '\n' && s[at - 1] == '\r') --at;
  return at;
}

std::size_t NextChar(const std::string& s, std::size_t at) {
  if (at >= s.size()) return s.size();
  if (s[at] == '\r' && at + 1 < s.size() && s[at + 1] == '\n') return at + 2;
  ++at;
  while (at < s.size() && IsContinuation((unsigned char)s[at])) ++at;
  return at;
}

std::size_t LineStart(const std::string& s, std::size_t at) {
  // The search starts one byte before the caret, because a newline right at the caret ends the
  // current line and does not begin it. Offset 0 is handled apart, as 0 - 1 would wrap round and
  // search the whole text.
  const std::size_t nl = at == 0 ? std::string::npos : s.rfind('\n', at - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

std::size_t LineEnd(const std::string& s, std::size_t at) {
  std::size_t e = s.find('\n', at);
  if (e == std::string::npos) return s.size();
  // Stops before the CR, so that the caret does not land inside a CR LF pair.
  if (e > 0 && s[e - 1] == '\r') --e;
  return e;
}

// The byte offset `chars` characters into the line that starts at `start`,
// or the line's end.
std::size_t ColumnOffset(const std::string& s, std::size_t start, std::size_t chars) {
  const std::size_t end = LineEnd(s, start);
  std::size_t at = start;
  while (chars-- > 0 && at < end) at = NextChar(s, at);
  return std::min(at, end);
}

// The selected bytes [from, to) of a text field; false when none.
bool Selection(const Window& w, std::size_t* from, std::size_t* to) {
  const ControlModel& c = *w.control;
  // The title can change without the caret and anchor following, as when CB_SETCURSEL replaces the
  // text of a combo box, so both are held within the present length.
  const std::size_t caret = std::min(c.caret, w.title.size());
  const std::size_t anchor = std::min(c.anchor, w.title.size());
  *from = std::min(caret, anchor);
  *to = std::max(caret, anchor);
  // While Shift is held the caret may come back to the anchor; that counts as no selection.
  return c.selecting && *from != *to;
}

void TextChanged(HWND hWnd, ControlModel& c) {
  Changed();
  if (c.kind == ControlKind::ComboBox) {
    // Edited text need no longer match an item, so the combo box drops its selection. SelectItem
    // does not come through here and sends CBN_SELCHANGE instead.
    c.cursel = -1;
    Notify(hWnd, CBN_EDITCHANGE);
  } else {
    Notify(hWnd, EN_CHANGE);
  }
}

// Typing over a selection replaces it.
void EraseSelection(Window& w) {
  std::size_t from, to;
  if (!Selection(w, &from, &to)) return;
  w.title.erase(from, to - from);
  w.control->caret = from;
  w.control->selecting = false;
}

void InsertText(HWND hWnd, Window& w, const std::string& text) {
  ControlModel& c = *w.control;
  // The selection goes first, so the characters it held do not count against the limit below.
  EraseSelection(w);
  std::string add = text;
  if (c.lowercase)
    for (char& ch : add) ch = (char)std::tolower((unsigned char)ch);
  // The limit is in characters, not bytes, and zero or less means none. Text that would exceed it
  // is refused whole, not cut: with limit 5 and 4 characters present, a CR LF does not go in.
  if (c.limit > 0 && (int)(CountChars(w.title) + CountChars(add)) > c.limit) return;
  c.caret = std::min(c.caret, w.title.size());
  w.title.insert(c.caret, add);
  c.caret += add.size();
  TextChanged(hWnd, c);
}

void EraseText(HWND hWnd, Window& w, std::size_t from, std::size_t to) {
  std::size_t selFrom, selTo;
  // A selection takes the place of the range passed in, so Backspace and Delete both remove the
  // selected text instead of one character.
  if (Selection(w, &selFrom, &selTo)) {
    from = selFrom;
    to = selTo;
  }
  w.control->selecting = false;
  // Backspace at the start or Delete at the end gives an empty range: nothing changes and no
  // notification is sent.
  if (from >= to) return;
  w.title.erase(from, to - from);
  w.control->caret = from;
  TextChanged(hWnd, *w.control);
}

// Moves the caret `lines` lines up (negative) or down, keeping its column.
void MoveLines(Window& w, int lines) {
  ControlModel& c = *w.control;
  const std::string& s = w.title;
  const std::size_t start = LineStart(s, c.caret);
  // The column is counted in characters and taken afresh from the caret on each call. Moving from
  // column 10 through a line of 3 characters therefore goes on at column 3. The caret must lie
  // within the text, which EditKeyDown ensures.
  const std::size_t column = CountChars(s.substr(start, c.caret - start));
  std::size_t line = start;
  // line - 1 is the newline that ends the line above, so LineStart from there finds where that
  // line begins. Both loops stop at the edge of the text, so a page move too long ends on the
  // first or last line.
  for (; lines < 0 && line > 0; ++lines) line = LineStart(s, line - 1);
  for (; lines > 0; --lines) {
    const std::size_t nl = s.find('\n', line);
    if (nl == std::string::npos) break;
    line = nl + 1;
  }
  c.caret = ColumnOffset(s, line, column);
}

int PageRows(const Window& w) {
  // One row less than the height, so a page move keeps a row of the old view: 10 rows move by 9. A
  // field one row high still moves by 1.
  return std::max(1, w.rect.bottom - w.rect.top - 1);
}

void SelectItem(HWND hWnd, Window& w, int index) {
  ControlModel& c = *w.control;
  // This test must come before the clamp, whose upper bound would be -1 for an empty list, below
  // its lower bound.
  if (c.items.empty()) return;
  index = std::clamp(index, 0, (int)c.items.size() - 1);
  // Callers may pass an index beyond either end. Down on the last item clamps back to the same
  // item and ends here, without another CBN_SELCHANGE.
  if (index == c.cursel) return;
  c.cursel = index;
  if (c.kind == ControlKind::ComboBox) {
    w.title = c.items[(std::size_t)index];
    c.caret = w.title.size();
  }
  Changed();
  Notify(hWnd, CBN_SELCHANGE);
}

void Click(HWND hWnd, ControlModel& c) {
  // The check mark is flipped before the notification, so a handler of BN_CLICKED finds the new
  // state.
  if (c.kind == ControlKind::Check) c.check = c.check ? 0 : 1;
  Changed();
  Notify(hWnd, BN_CLICKED);
}

LRESULT EditKeyDown(HWND hWnd, Window& w, int vk) {
  ControlModel& c = *w.control;
  const std::string& s = w.title;
  const bool multi = c.kind == ControlKind::MultiEdit;
  c.caret = std::min(c.caret, s.size());
  // A caret key with Shift held extends the selection; without, ends it.
  const bool moves = vk == VK_LEFT || vk == VK_RIGHT || vk == VK_HOME || vk == VK_END ||
                     ((vk == VK_UP || vk == VK_DOWN || vk == VK_PRIOR || vk == VK_NEXT) && multi);
  if (moves && c.kind != ControlKind::Password) {
    // GetKeyState returns a negative value while Shift is held.
    if (GetKeyState(VK_SHIFT) >= 0) {
      c.selecting = false;
    } else if (!c.selecting) {
      c.selecting = true;
      // The anchor is set before the switch below moves the caret, and later Shift moves leave it
      // in place, so the selection runs from where it began.
      c.anchor = c.caret;
    }
  }
  switch (vk) {
    case VK_LEFT:
      c.caret = PrevChar(s, c.caret);
      break;
    case VK_RIGHT:
      c.caret = NextChar(s, c.caret);
      break;
    case VK_HOME:
      c.caret = multi ? LineStart(s, c.caret) : 0;
      break;
    case VK_END:
      c.caret = multi ? LineEnd(s, c.caret) : s.size();
      break;
    case VK_DELETE:
      EraseText(hWnd, w, c.caret, NextChar(s, c.caret));
      // Returns past the Changed() at the end, since EraseText reports a change itself when there
      // is one.
      return 0;
    case VK_UP:
    case VK_DOWN:
      if (c.kind == ControlKind::ComboBox) {
        if (c.items.empty()) return 0;
        // With nothing selected, as after typing, either arrow picks the first item. SelectItem
        // holds the index at the ends of the list.
        SelectItem(hWnd, w, c.cursel < 0 ? 0 : c.cursel + (vk == VK_UP ? -1 : 1));
        return 0;
      }
      if (multi) MoveLines(w, vk == VK_UP ? -1 : 1);
      break;
    case VK_PRIOR:
    case VK_NEXT:
      if (multi) MoveLines(w, vk == VK_PRIOR ? -PageRows(w) : PageRows(w));
      break;
    case VK_F4:
      if (c.kind == ControlKind::ComboBox) c.dropped = !c.dropped;
      break;
    default:
      return 0;
  }
  Changed();
  return 0;
}

LRESULT EditChar(HWND hWnd, Window& w, unsigned ch) {
  ControlModel& c = *w.control;
  c.caret = std::min(c.caret, w.title.size());
  if (ch == 8) {
    EraseText(hWnd, w, PrevChar(w.title, c.caret), c.caret);
  } else if (ch == '\r') {
    // A line end is stored as CR LF. In a one-line field Enter inserts nothing.
    if (c.kind == ControlKind::MultiEdit) InsertText(hWnd, w, "\r\n");
    if (c.kind == ControlKind::ComboBox && c.dropped) {
      c.dropped = false;
      Changed();
    }
  } else if (ch == 27) {
    if (c.kind == ControlKind::ComboBox && c.dropped) {
      c.dropped = false;
      Changed();
    }
  } else if (ch >= 0x20 && ch != 0x7F && ch <= 0x10FFFF && !(ch >= 0x80 && ch < 0xA0)) {
    // ch is a code point, not a byte. Codes below 0x20, 0x7F and 0x80 to 0x9F do not get this far,
    // so a Tab character adds nothing.
    std::string one;
    AppendUtf8(one, ch);
    InsertText(hWnd, w, one);
  }
  return 0;
}

LRESULT ListKeyDown(HWND hWnd, Window& w, int vk) {
  ControlModel& c = *w.control;
  const int last = (int)c.items.size() - 1;
  // A page here is the full height of the list, while PageRows takes one row less for text. The
  // sums below may leave the range, as SelectItem clamps them.
  const int page = std::max(1, w.rect.bottom - w.rect.top);
  switch (vk) {
    case VK_UP:
      SelectItem(hWnd, w, c.cursel - 1);
      break;
    case VK_DOWN:
      SelectItem(hWnd, w, c.cursel + 1);
      break;
    case VK_PRIOR:
      SelectItem(hWnd, w, c.cursel - page);
      break;
    case VK_NEXT:
      // With no selection the move counts from the top: a page of 5 selects item 4, the last of
      // the first page.
      SelectItem(hWnd, w, c.cursel < 0 ? page - 1 : c.cursel + page);
      break;
    case VK_HOME:
      SelectItem(hWnd, w, 0);
      break;
    case VK_END:
      SelectItem(hWnd, w, last);
      break;
    default:
      break;
  }
  return 0;
}

// The keys of a dialog, applied before the focused control sees the key.
// True when the key was used.
bool DialogKey(HWND top, HWND focus, int vk) {
  Window* f = Find(focus);
  ControlModel* c = f ? f->control.get() : nullptr;
  if (vk == VK_TAB) {
    // Tab follows the order in which Children gives the controls, passing over those that do not
    // take the focus.
    std::vector<HWND> order;
    for (HWND h : Children(top)) {
      ControlModel* m = FindControl(h);
      if (m && TakesFocus(m->kind)) order.push_back(h);
    }
    if (order.empty()) return true;
    auto it = std::find(order.begin(), order.end(), focus);
    int i = it == order.end() ? -1 : (int)(it - order.begin());
    const int n = (int)order.size();
    // Wraps at both ends: of three controls, Tab on the last goes to the first and Shift+Tab on
    // the first to the last. When the focus is not in the list, i is -1, and Tab picks the first
    // and Shift+Tab the last.
    i = shiftHeld ? (i <= 0 ? n - 1 : i - 1) : (i + 1) % n;
    SetFocus(order[(std::size_t)i]);
    return true;
  }
  if (vk == VK_RETURN) {
    const bool pushButton = c && (c->kind == ControlKind::Button || c->kind == ControlKind::DefButton);
    // These controls use Enter themselves: a push button is clicked by the WM_CHAR that follows, a
    // multi-line field starts a new line, a list box reports LBN_DBLCLK and an open combo box
    // closes its list.
    if (c && (pushButton || c->kind == ControlKind::MultiEdit || c->kind == ControlKind::ListBox ||
              (c->kind == ControlKind::ComboBox && c->dropped)))
      return false;
    for (HWND h : Children(top)) {
      ControlModel* m = FindControl(h);
      if (m && m->kind == ControlKind::DefButton) {
        Click(h, *m);
        return true;
      }
    }
    // Without a default button the dialog still gets IDOK, with 0 in place of a control handle.
    SendMessage(top, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return true;
  }
  if (vk == VK_ESCAPE) {
    // The first Escape only closes the open list, in EditChar; the next one cancels the dialog.
    if (c && c->kind == ControlKind::ComboBox && c->dropped) return false;
    SendMessage(top, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(top, IDCANCEL));
    return true;
  }
  return false;
}

// The character SendKey sends as WM_CHAR after the key goes down; 0 means that none follows.
// Ordinary text does not pass here, as SendChars sends it as WM_CHAR directly.
unsigned KeyChar(int vk) {
  switch (vk) {
    case VK_BACK:
      return 8;
    case VK_TAB:
      return '\t';
    case VK_RETURN:
      return '\r';
    case VK_ESCAPE:
      return 27;
    case VK_SPACE:
      return ' ';
    default:
      return 0;
  }
}

}  // namespace

LRESULT winmodel::ControlProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(hWnd);
  // CreateChildControl attaches the model after NewWindow, so a message that comes before that
  // gets the default handling.
  if (!w || !w->control) return DefWindowProc(hWnd, msg, wParam, lParam);
  ControlModel& c = *w->control;
  switch (msg) {
    case EM_LIMITTEXT:
      // Affects later insertions; text already longer is not cut.
      c.limit = (int)wParam;
      return 0;
    case EM_GETSEL:
      // Both pointers must be given for the range to be stored, and they must point to std::size_t
      // values. The offsets are in bytes; without a selection both are the caret.
      if (wParam && lParam) {
        std::size_t from, to;
        if (!Selection(*w, &from, &to)) from = to = std::min(c.caret, w->title.size());
        *(std::size_t*)wParam = from;
        *(std::size_t*)lParam = to;
      }
      return (LRESULT)std::min(c.caret, w->title.size());
    case EM_LINESCROLL: {
      const int lines = (int)std::count(w->title.begin(), w->title.end(), '\n') + 1;
      // At least the last line stays in view: with 5 lines the first visible line ranges from 0 to
      // 4.
      c.firstLine = std::clamp(c.firstLine + (int)lParam, 0, std::max(0, lines - 1));
      Changed();
      return 1;
    }
    case EM_SETSEL: {
      // An end past the start selects [start, end) with the caret at the
      // end; otherwise the caret goes to the start.
      auto onChar = [&](std::size_t at) {
        // A -1 turns into the largest std::size_t and is cut to the length here, so 0 and -1
        // select the whole text. An offset inside a character moves back to its first byte.
        at = std::min(at, w->title.size());
        while (at > 0 && at < w->title.size() && IsContinuation((unsigned char)w->title[at])) --at;
        return at;
      };
      const std::size_t from = onChar((std::size_t)wParam);
      const std::size_t to = onChar((std::size_t)lParam);
      c.selecting = to > from;
      c.anchor = from;
      c.caret = to > from ? to : from;
      Changed();
      return 0;
    }
    case EM_GETLINECOUNT:
      // An empty text has one line. Only LF is counted, so a CR LF pair adds one.
      return 1 + (LRESULT)std::count(w->title.begin(), w->title.end(), '\n');
    case WM_GETTEXTLENGTH:
      return (LRESULT)w->title.size();
    case CB_SHOWDROPDOWN:
      c.dropped = wParam != 0;
      Changed();
      return 1;
    case CB_GETDROPPEDSTATE:
      return c.dropped ? 1 : 0;
    case WM_KEYDOWN:
      if (IsEdit(c.kind)) return EditKeyDown(hWnd, *w, (int)wParam);
      if (c.kind == ControlKind::ListBox) return ListKeyDown(hWnd, *w, (int)wParam);
      // Buttons ignore the key itself and act on the WM_CHAR below, so one press gives one click.
      return 0;
    case WM_CHAR:
      if (IsEdit(c.kind)) return EditChar(hWnd, *w, (unsigned)wParam);
      // Space works every button; Enter a push button (a check box leaves
      // Enter to its dialog's default button).
      if (IsButton(c.kind) && (wParam == ' ' || (wParam == '\r' && c.kind != ControlKind::Check)))
        Click(hWnd, c);
      if (c.kind == ControlKind::ListBox && wParam == '\r') Notify(hWnd, LBN_DBLCLK);
      return 0;
    default:
      break;
  }
  // Relies on the numbers of the list messages lying between these two. Any other number in the
  // range gets 0 from ListMessage, and Changed() runs for plain queries too.
  if (msg >= CB_ADDSTRING && msg <= CB_FINDSTRINGEXACT) {
    const LRESULT r = ListMessage(*w, msg, wParam, lParam);
    Changed();
    return r;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

void MapDialogRect(RECT* r) {
  if (!r) return;
  const int cy = r->bottom - r->top;
  // A column is 4 dialog units wide and a row 8 high. The left edge rounds down and the right one
  // up: 10 to 60 becomes columns 2 to 15.
  const int left = r->left / 4;
  const int right = std::max(left + 1, (r->right + 3) / 4);  // the cell the right edge reaches into
  int top, bottom;
  if (cy <= 14) {
    // A control up to 14 units high gets exactly one row, the one its middle falls in: top 20 with
    // height 12 gives (20 + 6) / 8 = row 3.
    top = (r->top + cy / 2) / 8;
    bottom = top + 1;
  } else {
    // Taller controls have both edges rounded to the nearest row: 20 to 60 becomes rows 3 to 8,
    // and at least one row remains.
    top = (r->top + 4) / 8;
    bottom = std::max(top + 1, (r->bottom + 4) / 8);
  }
  *r = {left, top, right, bottom};
}

long GetDialogBaseUnits() {
  // One cell in each direction, in keeping with the 4 and 8 units per cell of MapDialogRect.
  return (long)MAKELPARAM(1, 1);
}

HWND CreateChildControl(HWND parent, const ControlTemplate& t) {
  if (!IsWindow(parent)) return 0;
  const HWND h = NewWindow("control", t.text, ControlProc, parent);
  Window& w = windows[h];
  auto m = std::make_unique<ControlModel>();
  m->id = t.id;
  m->kind = t.kind;
  m->sorted = t.sorted;
  m->lowercase = t.lowercase;
  m->limit = t.limit;
  // A combo box takes one row for its edit field; the rest of its height
  // is the list that drops down.
  const int cy = t.kind == ControlKind::ComboBox ? std::min(t.cy, 12) : t.cy;
  // The template gives position and size, while the rectangle holds edges, so the size is added
  // before the mapping.
  RECT r{t.x, t.y, t.x + t.cx, t.y + cy};
  MapDialogRect(&r);
  // A combo box 60 units high shows one row and drops a list of (60 - 12) / 8 = 6 rows. At 12
  // units or less the list gets none.
  if (t.kind == ControlKind::ComboBox) m->dropRows = std::max(0, (t.cy - 12) / 8);
  w.rect = r;
  // The model must be complete by now, because m is empty after the move.
  w.control = std::move(m);
  w.show = SW_SHOWNORMAL;
  Changed();
  return h;
}

void SetDialogKeys(HWND hWnd, bool on) {
  // Gives a window that is not a dialog the same Tab, Enter and Escape handling. SendKey looks at
  // the flag on the top-level window, so setting it on a control has no effect there.
  if (Window* w = Find(hWnd)) w->dialogKeys = on;
}

HWND GetTopLevelWindow(HWND hWnd) {
  Window* w = Find(hWnd);
  // Climbs only while the window is a control, so a window without a control model is its own top
  // level even when it has a parent. An unknown handle gives 0.
  while (w && w->parent != 0 && w->control) {
    hWnd = w->parent;
    w = Find(hWnd);
  }
  return w ? hWnd : 0;
}

short GetKeyState(int vk) {
  // As in Windows, a held key shows in the high bit, which makes the short negative. Other keys
  // are reported as up.
  return vk == VK_SHIFT && shiftHeld ? (short)-128 : (short)0;
}

void SendKey(int vk, bool shift) {
  const HWND focus = GetFocus();
  if (!focus) return;
  // A handler may call SendKey again while this key is being delivered; restoring the saved value
  // keeps the outer key's Shift state intact.
  const bool savedShift = shiftHeld;
  shiftHeld = shift;
  const HWND top = GetTopLevelWindow(focus);
  Window* t = Find(top);
  // The dialog keys apply when a control inside the window has the focus. A dialog that has the
  // focus itself gets its keys directly.
  const bool dialogKeys = t && (t->dialog || t->dialogKeys) && top != focus;
  if (!(dialogKeys && DialogKey(top, focus, vk))) {
    SendMessage(focus, WM_KEYDOWN, (WPARAM)vk, 0);
    const unsigned ch = KeyChar(vk);
    // The handler of the previous message may have destroyed the window, so it is checked before
    // each further one. All three messages go to the window that had the focus at the start, even
    // if the focus has moved.
    if (ch && IsWindow(focus)) SendMessage(focus, WM_CHAR, ch, 0);
    if (IsWindow(focus)) SendMessage(focus, WM_KEYUP, (WPARAM)vk, 0);
  }
  shiftHeld = savedShift;
}

void SendChars(const char* utf8) {
  const unsigned char* p = (const unsigned char*)(utf8 ? utf8 : "");
  while (*p) {
    unsigned cp = *p++;
    if (cp == '\t') {
      SendKey(VK_TAB);
      continue;
    }
    if (cp == '\r' || cp == '\n') {
      // A CR LF pair counts as one Enter.
      if (cp == '\r' && *p == '\n') ++p;
      SendKey(VK_RETURN);
      continue;
    }
    if (cp >= 0xC0) {  // a UTF-8 sequence; a broken one is taken byte by byte
      const int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : 1;
      // Keeps the payload bits of the first byte: for E2 82 AC two more bytes follow, the mask is
      // 0x0F, and the loop builds 0x20AC. The terminating zero is not a continuation byte, so a
      // sequence cut short does not read past the end.
      unsigned v = cp & (0x3F >> more);
      int i = 0;
      for (; i < more && IsContinuation(p[i]); ++i) v = (v << 6) | (p[i] & 0x3F);
      if (i == more) {
        cp = v;
        p += more;
      }
    }
    // The focus is asked for again for each character, as the handling of one may move it.
    const HWND focus = GetFocus();
    if (focus) SendMessage(focus, WM_CHAR, cp, 0);
  }
}
