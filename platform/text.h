// Fixed-size text buffers. Assignment, appending and formatting cut the
// result to N-1 bytes, so a value that is too long is shortened and a
// buffer overrun cannot happen. Every fixed buffer of the suite is one. A
// cut that would end inside a UTF-8 character ends before it, so that a
// shortened text never shows a broken character.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// The bytes of an incomplete UTF-8 sequence at the end of the first `n`
// bytes of `s`: 0 when they end on a character boundary, or when the bytes
// there are not the start of a UTF-8 character (other 8-bit text is cut
// where it stands).
inline std::size_t BrokenUtf8Tail(const char* s, std::size_t n) {
  std::size_t back = 0;
  while (back < 3 && back < n && (static_cast<unsigned char>(s[n - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back == n) return 0;
  const auto lead = static_cast<unsigned char>(s[n - 1 - back]);
  const std::size_t want = lead >= 0xF0 && lead < 0xF5   ? 4
                           : lead >= 0xE0 && lead < 0xF0 ? 3
                           : lead >= 0xC2 && lead < 0xE0 ? 2
                                                         : 0;
  return want > back + 1 ? back + 1 : 0;
}

template <std::size_t N>
class Text {
  static_assert(N > 0, "a text needs room for its terminator");

 public:
  Text() { buf_[0] = '\0'; }
  Text(const char* s) { assign(s); }       // NOLINT(google-explicit-constructor)
  Text(std::string_view s) { assign(s); }  // NOLINT(google-explicit-constructor)
  Text(const Text& o) = default;
  template <std::size_t M>
  Text(const Text<M>& o) {
    assign(o.c_str());
  }  // NOLINT(google-explicit-constructor)

  Text& operator=(const Text& o) = default;
  Text& operator=(const char* s) {
    assign(s);
    return *this;
  }
  Text& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  template <std::size_t M>
  Text& operator=(const Text<M>& o) {
    assign(o.c_str());
    return *this;
  }

  void assign(const char* s) { assign(std::string_view(s ? s : "")); }
  void assign(std::string_view s) {
    // An empty view may have no data at all, which memmove must not get.
    if (s.empty()) {
      buf_[0] = '\0';
      return;
    }
    std::size_t n = std::min(s.size(), N - 1);
    if (n < s.size()) n -= BrokenUtf8Tail(s.data(), n);
    std::memmove(buf_, s.data(), n);
    buf_[n] = '\0';
  }
  // Keeps at most `n` characters of `s` (also cut to capacity).
  void assign(const char* s, std::size_t n) {
    std::string_view v(s ? s : "");
    assign(v.substr(0, std::min(n, v.size())));
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    const std::size_t used = size();
    std::size_t n = std::min(s.size(), N - 1 - used);
    if (n < s.size()) n -= BrokenUtf8Tail(s.data(), n);
    std::memmove(buf_ + used, s.data(), n);
    buf_[used + n] = '\0';
  }
  void append(char c) { append(std::string_view(&c, 1)); }

  // printf-style formatting, cut to capacity. Returns false (and leaves the
  // text empty) when the format cannot be applied.
  bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const bool ok = vprintf(fmt, ap);
    va_end(ap);
    return ok;
  }
  bool vprintf(const char* fmt, va_list ap) {
    const int r = std::vsnprintf(buf_, N, fmt, ap);
    if (r < 0) {
      buf_[0] = '\0';
      return false;
    }
    if ((std::size_t)r >= N) buf_[N - 1 - BrokenUtf8Tail(buf_, N - 1)] = '\0';
    return true;
  }

  void clear() { buf_[0] = '\0'; }
  // Cuts the text to at most n characters.
  void truncate(std::size_t n) {
    if (n < N && n < size()) buf_[n - BrokenUtf8Tail(buf_, n)] = '\0';
  }

  const char* c_str() const { return buf_; }
  // Raw storage of N bytes, for calls that fill a C buffer (fgets and the
  // like); they must be given capacity() as the size.
  char* data() { return buf_; }
  std::size_t size() const { return std::strlen(buf_); }
  bool empty() const { return buf_[0] == '\0'; }
  static constexpr std::size_t capacity() { return N; }
  operator const char*() const { return buf_; }  // NOLINT(google-explicit-constructor)
  std::string_view view() const { return std::string_view(buf_); }

  bool operator==(std::string_view o) const { return view() == o; }

 private:
  char buf_[N];
};

// `text` with every control character shown as a visible escape ("\x1b"),
// so that bytes from outside (a client's command, a header) cannot act on a
// terminal or forge a line of a log. Line feeds and tabs stay: client lines
// never hold a line feed (input is split there), and the programs' own log
// texts use it to continue a line.
inline std::string VisibleControls(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}
