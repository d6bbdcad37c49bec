// Fixed-size text buffers. Assignment, appending and formatting cut the
// result to N-1 characters, so a value that is too long is shortened and a
// buffer overrun cannot happen. Every fixed buffer of the suite is one.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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
    const std::size_t n = std::min(s.size(), N - 1);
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
    const std::size_t n = std::min(s.size(), N - 1 - used);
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
    return true;
  }

  void clear() { buf_[0] = '\0'; }
  // Cuts the text to at most n characters.
  void truncate(std::size_t n) {
    if (n < N && n < size()) buf_[n] = '\0';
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
