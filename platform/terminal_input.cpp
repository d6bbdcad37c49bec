// Input of the terminal front end: the keys and mouse clicks of the person
// at the terminal, the menus they open and choose from, the switch between
// windows, and the modal loop of a dialog.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/msgloop.h"
#include "platform/terminal_internal.h"

using namespace winmodel;

namespace termfe {

namespace {

// ---- input ------------------------------------------------------------------------

int VirtualKey(int code) {
  switch (code) {
    case KEY_UP:
      return VK_UP;
    case KEY_DOWN:
      return VK_DOWN;
    case KEY_LEFT:
      return VK_LEFT;
    case KEY_RIGHT:
      return VK_RIGHT;
    case KEY_HOME:
      return VK_HOME;
    case KEY_END:
      return VK_END;
    case KEY_PPAGE:
      return VK_PRIOR;
    case KEY_NPAGE:
      return VK_NEXT;
    case KEY_DC:
      return VK_DELETE;
    case KEY_BACKSPACE:
      return VK_BACK;
    case KEY_ENTER:
      return VK_RETURN;
    case KEY_BTAB:
      return VK_TAB;
    case KEY_SLEFT:
      return VK_LEFT;
    case KEY_SRIGHT:
      return VK_RIGHT;
    case KEY_SR:
      return VK_UP;
    case KEY_SF:
      return VK_DOWN;
    case KEY_SHOME:
      return VK_HOME;
    case KEY_SEND:
      return VK_END;
    case KEY_SPREVIOUS:
      return VK_PRIOR;
    case KEY_SNEXT:
      return VK_NEXT;
    default:
      if (code == KEY_F(1)) return VK_F1;
      if (code == KEY_F(2)) return VK_F2;
      if (code == KEY_F(3)) return VK_F3;
      if (code == KEY_F(4)) return VK_F4;
      if (code == KEY_F(6)) return VK_F6;
      if (code == KEY_F(10)) return VK_F10;
      return 0;
  }
}

}  // namespace

void TerminalFrontEnd::OpenMenu(HWND owner, int entry) {
  menuOwner_ = owner;
  menuEntry_ = entry;
  menuItem_ = -1;
  const std::vector<BarEntry> bar = BarOf(owner);
  if (entry >= 0 && entry < (int)bar.size())
    for (std::size_t i = 0; i < bar[(std::size_t)entry].items.size(); ++i)
      if (bar[(std::size_t)entry].items[i]->item) {
        menuItem_ = (int)i;
        break;
      }
  dirty_ = true;
}

void TerminalFrontEnd::ChooseEntry(const BarEntry& b, int item) {
  const HWND owner = menuOwner_;
  unsigned command = b.id;
  if (!b.command) {
    if (item < 0 || item >= (int)b.items.size() || !b.items[(std::size_t)item]->item) return;
    command = b.items[(std::size_t)item]->command;
  }
  CloseMenu();
  // At once, so that keys typed ahead reach the dialog the command opens.
  SendMessage(owner, WM_COMMAND, command, 0);
}

// Keys while a menu is open. True when the key was the menu's.
bool TerminalFrontEnd::MenuKey(int vk, wint_t ch) {
  if (!menuOwner_) return false;
  if (!IsWindow(menuOwner_)) {
    CloseMenu();
    return false;
  }
  const std::vector<BarEntry> bar = BarOf(menuOwner_);
  if (bar.empty()) {
    CloseMenu();
    return true;
  }
  const BarEntry& b = bar[(std::size_t)std::clamp(menuEntry_, 0, (int)bar.size() - 1)];
  const int n = (int)b.items.size();
  auto step = [&](int dir) {
    for (int k = 0; k < n; ++k) {
      menuItem_ = ((menuItem_ < 0 ? (dir > 0 ? -1 : 0) : menuItem_) + dir + n) % n;
      if (b.items[(std::size_t)menuItem_]->item) break;
    }
  };
  dirty_ = true;
  switch (vk) {
    case VK_ESCAPE:
    case VK_F10:
      CloseMenu();
      return true;
    case VK_LEFT:
      OpenMenu(menuOwner_, (menuEntry_ + (int)bar.size() - 1) % (int)bar.size());
      return true;
    case VK_RIGHT:
      OpenMenu(menuOwner_, (menuEntry_ + 1) % (int)bar.size());
      return true;
    case VK_UP:
      if (n) step(-1);
      return true;
    case VK_DOWN:
      if (n) step(1);
      return true;
    case VK_RETURN:
    case VK_SPACE:
      ChooseEntry(b, menuItem_);
      return true;
    default:
      break;
  }
  if (ch > 0 && ch < 128 && std::isalnum((int)ch)) {
    const char letter = (char)std::tolower((int)ch);
    for (int i = 0; i < n; ++i) {
      if (MenuAccelerator(b.items[(std::size_t)i]->item) == letter) {
        ChooseEntry(b, i);
        return true;
      }
    }
    for (std::size_t i = 0; i < bar.size(); ++i) {
      if (MenuAccelerator(bar[i].text.c_str()) == letter) {
        OpenMenu(menuOwner_, (int)i);
        if (bar[i].command) ChooseEntry(bar[i], -1);
        return true;
      }
    }
  }
  return true;  // other keys are swallowed while the menu is open
}

// The main window's own keys: the log scrolls.
void TerminalFrontEnd::MainKey(HWND main, int vk) {
  switch (vk) {
    case VK_UP:
      SendMessage(main, WM_VSCROLL, SB_LINEUP, 0);
      break;
    case VK_DOWN:
      SendMessage(main, WM_VSCROLL, SB_LINEDOWN, 0);
      break;
    case VK_PRIOR:
      SendMessage(main, WM_VSCROLL, SB_PAGEUP, 0);
      break;
    case VK_NEXT:
      SendMessage(main, WM_VSCROLL, SB_PAGEDOWN, 0);
      break;
    case VK_HOME:
      SendMessage(main, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 0), 0);
      break;
    case VK_END:
      SendMessage(main, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 0xFFFF), 0);
      break;
    case VK_TAB:
      SwitchWindow();
      break;
    default:
      break;
  }
  dirty_ = true;
}

// Gives the focus to the next modeless window (or back to the main window).
// A minimized window is restored while it has the focus: a log window then
// has the screen; leaving it minimizes it again. A window of controls gets
// back the control that had the focus when the person left it.
void TerminalFrontEnd::SwitchWindow() {
  const HWND main = GetMainWindow();
  const std::vector<HWND> tops = OtherTops(main, true);
  const HWND active = Active();
  HWND next = main;
  for (std::size_t i = 0; i < tops.size(); ++i)
    if (tops[i] == active) next = i + 1 < tops.size() ? tops[i + 1] : main;
  if (active == main && !tops.empty()) next = tops.front();
  if (next == active) return;
  if (GetFocus()) lastFocus_[active] = GetFocus();
  if (active == screen_ && active != main && IsWindow(active)) {
    screen_ = 0;
    ShowWindow(active, SW_SHOWMINIMIZED);
  }
  if (IsIconic(next)) {
    ShowWindow(next, SW_SHOWNORMAL);
    if (!HasControls(next)) screen_ = next;
  }
  const auto kept = lastFocus_.find(next);
  if (kept != lastFocus_.end() && IsWindow(kept->second) && GetTopLevelWindow(kept->second) == next) {
    SetFocus(kept->second);
  } else if (const HWND first = FirstFocusable(next)) {
    SetFocus(first);
  } else {
    SetFocus(next);
  }
  InvalidateRect(next);
}

// Alt with a letter works the button of the window whose text marks that
// letter with "&", as a click would, without moving the focus.
bool TerminalFrontEnd::ButtonMnemonic(HWND top, wint_t ch) {
  if (!top || ch == 0 || ch >= 128 || !std::isalnum((int)ch)) return false;
  const char letter = (char)std::tolower((int)ch);
  for (HWND k : Children(top)) {
    ControlModel* c = FindControl(k);
    Window* w = Find(k);
    if (!c || !w || w->show == SW_HIDE) continue;
    if (c->kind != ControlKind::Button && c->kind != ControlKind::DefButton && c->kind != ControlKind::Check)
      continue;
    if (MenuAccelerator(w->title.c_str()) != letter) continue;
    SendMessage(k, WM_CHAR, ' ', 0);
    return true;
  }
  return false;
}

void TerminalFrontEnd::HandleKey(int code, wint_t wch, bool isKeyCode) {
  dirty_ = true;
  if (isKeyCode && code == KEY_RESIZE) {
    Resized();
    return;
  }
  if (isKeyCode && code == KEY_MOUSE) {
    HandleMouse();
    return;
  }
  bool alt = false;
  if (!isKeyCode && wch == 27) {
    // Esc with a key right behind it is Alt with that key.
    wint_t next;
    const int r = wget_wch(stdscr, &next);
    if (r == OK && next == '[') {
      TakeCutSequence();
      return;
    }
    if (r == OK && next != 27) {
      alt = true;
      wch = next;
    } else if (r == KEY_CODE_YES) {
      HandleKey((int)next, next, true);
      return;
    }
  }
  int vk = 0;
  bool shift = false;
  if (isKeyCode) {
    vk = VirtualKey(code);
    shift = code == KEY_BTAB || code == KEY_SLEFT || code == KEY_SRIGHT || code == KEY_SR || code == KEY_SF ||
            code == KEY_SHOME || code == KEY_SEND || code == KEY_SPREVIOUS || code == KEY_SNEXT;
    if (vk == 0) return;
  } else if (!alt) {
    switch (wch) {
      case '\t':
        vk = VK_TAB;
        break;
      case '\r':
      case '\n':
        vk = VK_RETURN;
        break;
      case 27:
        vk = VK_ESCAPE;
        break;
      case 127:
      case 8:
        vk = VK_BACK;
        break;
      case 12:  // Ctrl-L: draw everything again
        wclear(stdscr);
        Redraw(true);
        return;
      case ' ':
        vk = VK_SPACE;
        break;
      default:
        break;
    }
  }

  if (MenuKey(vk, alt ? 0 : wch)) return;
  if (vk == VK_F6) {
    if (modal_.empty()) SwitchWindow();
    return;
  }

  const HWND menuWindow = MenuWindow();
  if (menuWindow && (vk == VK_F10 || alt)) {
    const std::vector<BarEntry> bar = BarOf(menuWindow);
    if (vk == VK_F10) {
      OpenMenu(menuWindow, 0);
      return;
    }
    const char letter = wch < 128 ? (char)std::tolower((int)wch) : 0;
    for (std::size_t i = 0; i < bar.size(); ++i) {
      if (letter && MenuAccelerator(bar[i].text.c_str()) == letter) {
        OpenMenu(menuWindow, (int)i);
        if (bar[i].command) ChooseEntry(bar[i], -1);
        return;
      }
    }
    if (alt) ButtonMnemonic(Active(), wch);
    return;
  }
  if (alt) {
    ButtonMnemonic(Active(), wch);
    return;
  }

  const HWND active = Active();
  const HWND focus = GetFocus();
  if (!focus || !Find(focus) || !Find(focus)->control) {
    // A window of controls with the focus on none of them: its first one
    // takes the key. A log window scrolls.
    const HWND first = modal_.empty() ? FirstFocusable(active) : 0;
    if (!first) {
      if (active && modal_.empty()) MainKey(active, vk);
      return;
    }
    SetFocus(first);
  }
  if (vk) {
    SendKey(vk, shift);
  } else if (wch >= 0x20) {
    std::string utf8;
    wchar_t wc[2] = {(wchar_t)wch, 0};
    char buf[8];
    std::mbstate_t st{};
    const std::size_t n = std::wcrtomb(buf, wc[0], &st);
    if (n != (std::size_t)-1) utf8.assign(buf, n);
    if (!utf8Terminal && wch < 0x80) utf8.assign(1, (char)wch);
    SendChars(utf8.c_str());
  }
}

// A control sequence comes apart on its way (a loaded machine, a slow
// line) and ncurses, its escape delay over, hands out the Esc on its own:
// the bytes that follow are read here, waiting a while for each, and the
// sequence is taken as the key or click it is, not as Alt-[ and typed text.
// A sequence that stays unfinished is dropped.
void TerminalFrontEnd::TakeCutSequence() {
  constexpr int kByteWaitMs = 500;
  std::string rest;
  wtimeout(stdscr, kByteWaitMs);
  while (!SequenceComplete(rest) && rest.size() < 32) {
    wint_t c = 0;
    if (wget_wch(stdscr, &c) != OK || c > 0xFF) break;
    rest += (char)c;
  }
  nodelay(stdscr, TRUE);
  if (!SequenceComplete(rest)) return;
  const SequenceInput in = DecodeSequence(rest);
  if (in.kind == SequenceInput::Key) HandleKey(in.key, (wint_t)in.key, true);
  if (in.kind == SequenceInput::Press) ClickAt(in.y, in.x);
}

bool SequenceComplete(const std::string& rest) {
  if (rest.empty()) return false;
  if (rest[0] == 'M') return rest.size() == 4;
  const unsigned char last = (unsigned char)rest.back();
  return last >= 0x40 && last <= 0x7E;
}

SequenceInput DecodeSequence(const std::string& rest) {
  SequenceInput in;
  if (!SequenceComplete(rest)) return in;
  if (rest[0] == 'M') {
    // X10 report: button and modifiers, column and row, each plus 32 (the
    // cells counted from 1). Motion and wheel reports have bits 32 and 64.
    const int b = (unsigned char)rest[1] - 32;
    if (b < 0 || (b & ~(4 | 8 | 16)) != 0) return in;
    in.kind = SequenceInput::Press;
    in.x = (unsigned char)rest[2] - 33;
    in.y = (unsigned char)rest[3] - 33;
    if (in.x < 0 || in.y < 0) in.kind = SequenceInput::Nothing;
    return in;
  }
  const char final = rest.back();
  const std::string params = rest.substr(0, rest.size() - 1);
  if (!params.empty() && params[0] == '<') {
    // SGR report: "<button;column;row", M for a press, m for a release.
    int b = -1, x = 0, y = 0;
    if (final == 'M' && std::sscanf(params.c_str(), "<%d;%d;%d", &b, &x, &y) == 3 &&
        (b & ~(4 | 8 | 16)) == 0 && x > 0 && y > 0) {
      in.kind = SequenceInput::Press;
      in.x = x - 1;
      in.y = y - 1;
    }
    return in;
  }
  // Cursor and editing keys; a modifier parameter ("1;5A") is passed over.
  static const struct {
    char final;
    int key;
  } letters[] = {{'A', KEY_UP},   {'B', KEY_DOWN}, {'C', KEY_RIGHT}, {'D', KEY_LEFT},
                 {'H', KEY_HOME}, {'F', KEY_END},  {'Z', KEY_BTAB}};
  for (const auto& l : letters) {
    if (final == l.final && params.find_first_not_of("0123456789;") == std::string::npos) {
      in.kind = SequenceInput::Key;
      in.key = l.key;
      return in;
    }
  }
  if (final != '~' || params.empty() || params.find_first_not_of("0123456789;") != std::string::npos)
    return in;
  static const struct {
    int number;
    int key;
  } tilde[] = {{1, KEY_HOME},  {2, KEY_IC},    {3, KEY_DC},     {4, KEY_END},    {5, KEY_PPAGE},
               {6, KEY_NPAGE}, {7, KEY_HOME},  {8, KEY_END},    {11, KEY_F(1)},  {12, KEY_F(2)},
               {13, KEY_F(3)}, {14, KEY_F(4)}, {15, KEY_F(5)},  {17, KEY_F(6)},  {18, KEY_F(7)},
               {19, KEY_F(8)}, {20, KEY_F(9)}, {21, KEY_F(10)}, {23, KEY_F(11)}, {24, KEY_F(12)}};
  const int number = std::atoi(params.c_str());
  for (const auto& t : tilde) {
    if (t.number == number) {
      in.kind = SequenceInput::Key;
      in.key = t.key;
    }
  }
  return in;
}

void TerminalFrontEnd::HandleMouse() {
  MEVENT ev;
  if (getmouse(&ev) != OK) return;
  if (!(ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED))) return;
  ClickAt(ev.y, ev.x);
}

void TerminalFrontEnd::ClickAt(int y, int x) {
  // An open menu: a click on an item chooses it, elsewhere closes it.
  if (menuOwner_) {
    const std::vector<BarEntry> bar = BarOf(menuOwner_);
    if (menuEntry_ >= 0 && menuEntry_ < (int)bar.size()) {
      const BarEntry& b = bar[(std::size_t)menuEntry_];
      int width = 0;
      for (const MenuItem* m : b.items) width = std::max(width, m->item ? TextWidth(MenuText(m->item)) : 0);
      width += 4;
      const int left = std::min(b.x, std::max(0, COLS - width - 2));
      const int item = y - 3;
      if (!b.command && x > left && x <= left + width && item >= 0 && item < (int)b.items.size()) {
        menuItem_ = item;
        ChooseEntry(b, item);
        return;
      }
    }
    CloseMenu();
    if (y != 1) return;
  }
  // The dialog on top takes every click; outside it nothing happens.
  std::vector<HWND> candidates;
  if (!modal_.empty()) {
    candidates.push_back(modal_.back());
  } else {
    const HWND main = ScreenWindow();
    const HWND active = Active();
    std::vector<HWND> tops = OtherTops(GetMainWindow(), false);
    tops.erase(std::remove(tops.begin(), tops.end(), main), tops.end());
    std::stable_partition(tops.begin(), tops.end(), [&](HWND h) { return h != active; });
    candidates.assign(tops.rbegin(), tops.rend());
    // Below the other windows, the screen's own window of controls.
    if (main && HasControls(main)) candidates.push_back(main);
    if (main && y == 1 && !GetMenuItems(main).empty()) {
      bool inside = false;
      for (const BarEntry& b : BarOf(main))
        if (x >= b.x && x < b.x + b.width) inside = true;
      if (!inside || candidates.empty() || [&] {
            for (HWND h : candidates) {
              RECT r = Find(h)->rect;
              if (y >= r.top && y <= r.bottom && x >= r.left - 1 && x <= r.right) return false;
            }
            return true;
          }()) {
        const std::vector<BarEntry> bar = BarOf(main);
        for (std::size_t i = 0; i < bar.size(); ++i) {
          if (x >= bar[i].x && x < bar[i].x + bar[i].width) {
            OpenMenu(main, (int)i);
            if (bar[i].command) ChooseEntry(bar[i], -1);
            return;
          }
        }
      }
    }
  }
  for (HWND h : candidates) {
    Window* w = Find(h);
    if (!w) continue;
    const RECT r = w->rect;
    if (y < r.top || y > r.bottom || x < r.left - 1 || x > r.right) continue;
    for (HWND k : Children(h)) {
      Window* c = Find(k);
      if (!c || !c->control || !TakesFocus(c->control->kind) || c->show == SW_HIDE) continue;
      const auto drawn = drawnRects_.find(k);
      if (drawn == drawnRects_.end()) continue;
      const RECT cr = drawn->second;  // screen cells, as drawn
      int right = cr.right;
      if (c->control->kind == ControlKind::Check) right = std::max(right, cr.left + TextWidth(c->title) + 4);
      if (y >= cr.top && y < cr.bottom && x >= cr.left && x < right) {
        const ControlKind kind = c->control->kind;
        if (kind == ControlKind::Button || kind == ControlKind::DefButton || kind == ControlKind::Check) {
          SetFocus(k);
          SendKey(VK_SPACE);
        } else if (kind == ControlKind::ListBox) {
          SetFocus(k);
          const int index = c->control->firstLine + (y - cr.top);
          if (index >= 0 && index < (int)c->control->items.size() && index != c->control->cursel) {
            SendMessage(k, CB_SETCURSEL, (WPARAM)index, 0);
            SendMessage(h, WM_COMMAND, MAKEWPARAM((unsigned)c->control->id, LBN_SELCHANGE), (LPARAM)k);
          } else if (index == c->control->cursel) {
            SendMessage(h, WM_COMMAND, MAKEWPARAM((unsigned)c->control->id, LBN_DBLCLK), (LPARAM)k);
          }
        } else {
          SetFocus(k);
          if (kind == ControlKind::ComboBox && x == cr.right - 1) SendKey(VK_F4);
        }
        return;
      }
    }
    if (modal_.empty()) SetFocus(h == GetMainWindow() && !HasControls(h) ? h : GetFocus());
    return;
  }
  if (modal_.empty() && GetMainWindow()) SetFocus(GetMainWindow());
}

void TerminalFrontEnd::DrainInput() {
  if (!terminalUp || suspended) return;
  ++drainDepth_;
  for (;;) {
    wint_t wch = 0;
    const int r = wget_wch(stdscr, &wch);
    if (r == ERR) break;
    HandleKey(r == KEY_CODE_YES ? (int)wch : 0, wch, r == KEY_CODE_YES);
    if (!terminalUp) break;
  }
  --drainDepth_;
  Redraw();
}

void TerminalFrontEnd::RunModal(HWND hDlg, const char*) {
  CloseMenu();
  modal_.push_back(hDlg);
  const HWND owner = GetParent(hDlg);
  auto open = [hDlg] {
    Window* w = Find(hDlg);
    return w && w->dialog && !w->dialog->ended;
  };
  Redraw(true);
  // Keys typed ahead belong to the dialog.
  DrainInput();
  msgloop::RunUntil([&] {
    // The dialog goes when its owner goes or the program is ending.
    return !open() || msgloop::QuitPending() || (owner && !IsWindow(owner));
  });
  modal_.erase(std::remove(modal_.begin(), modal_.end(), hDlg), modal_.end());
  dirty_ = true;
}

}  // namespace termfe
