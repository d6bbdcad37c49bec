// Conversion of 8-bit MIME parts to quoted-printable. An entity is its
// header lines, a blank line and its body; a multipart body is split at its
// boundary lines and each part converted alone, so that parts already in
// base64 or 7-bit text go unchanged.
#include "agent/seven_bit.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace agent {

namespace {

struct Entity {
  std::vector<std::string> headers;  // each with its folded lines and CR LF
  std::string body;
  bool hadBlankLine = false;
};

Entity SplitEntity(const std::string& text) {
  Entity e;
  std::size_t bodyAt = 0;
  e.headers = HeaderFields(text, &bodyAt, &e.hadBlankLine);
  e.body = text.substr(bodyAt);
  return e;
}

// The value of header `name` in the entity without its line ends; empty
// when absent.
std::string HeaderValue(const Entity& e, const char* name) {
  const std::size_t n = std::strlen(name);
  for (const std::string& h : e.headers) {
    if (h.size() > n && h[n] == ':' && strncasecmp(h.c_str(), name, n) == 0) {
      std::string v;
      for (char ch : h.substr(n + 1))
        if (ch != '\r' && ch != '\n') v += ch;
      return v;
    }
  }
  return "";
}

void DropHeader(Entity& e, const char* name) {
  const std::size_t n = std::strlen(name);
  std::vector<std::string> kept;
  for (const std::string& h : e.headers)
    if (!(h.size() > n && h[n] == ':' && strncasecmp(h.c_str(), name, n) == 0)) kept.push_back(h);
  e.headers = kept;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = (char)std::tolower((unsigned char)ch);
  return s;
}

// The parameter `param` of a Content-Type value (quotes taken off).
std::string Parameter(const std::string& value, const char* param) {
  const std::string lower = Lower(value);
  const std::string key = std::string(param) + "=";
  std::size_t at = 0;
  while ((at = lower.find(key, at)) != std::string::npos) {
    if (at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t') break;
    at += key.size();
  }
  if (at == std::string::npos) return "";
  std::size_t p = at + key.size();
  if (p < value.size() && value[p] == '"') {
    const std::size_t q = value.find('"', p + 1);
    return value.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
  }
  const std::size_t end = value.find_first_of("; \t", p);
  return value.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

std::string Join(const Entity& e) {
  std::string out;
  for (const std::string& h : e.headers) out += h;
  if (e.hadBlankLine) out += "\r\n";
  out += e.body;
  return out;
}

// Parts nested deeper than this are converted whole, as one body: no mail
// program nests so deep, and a message made to do it must neither run the
// stack out nor take time by the square of its size.
constexpr int kMaxNesting = 32;

std::string ConvertEntity(const std::string& text, bool top, int depth);

// A multipart body: each part between the boundary lines converted; the
// preamble, the boundary lines and the epilogue as they are.
std::string ConvertMultipart(const std::string& body, const std::string& boundary, int depth) {
  const std::string delim = "--" + boundary;
  std::string out;
  std::size_t pos = 0;
  std::size_t partStart = std::string::npos;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    end = end == std::string::npos ? body.size() : end + 1;
    const std::string_view line(body.data() + pos, end - pos);
    const bool isDelim = line.substr(0, delim.size()) == delim;
    if (isDelim) {
      if (partStart != std::string::npos) {
        // The line end before a boundary line belongs to the boundary.
        std::string part = body.substr(partStart, pos - partStart);
        std::string tail;
        if (part.size() >= 2 && part.compare(part.size() - 2, 2, "\r\n") == 0) {
          part.resize(part.size() - 2);
          tail = "\r\n";
        }
        out += ConvertEntity(part, false, depth) + tail;
      }
      out.append(line);
      const bool closing = line.substr(delim.size(), 2) == "--";
      pos = end;
      if (closing) {
        out += body.substr(pos);  // the epilogue
        return out;
      }
      partStart = pos;
      continue;
    }
    if (partStart == std::string::npos) out.append(line);  // the preamble
    pos = end;
  }
  // No closing boundary: the last part runs to the end.
  if (partStart != std::string::npos) out += ConvertEntity(body.substr(partStart), false, depth);
  return out;
}

std::string ConvertEntity(const std::string& text, bool top, int depth) {
  if (!HasEightBitBytes(text)) return text;
  Entity e = SplitEntity(text);
  const std::string type = HeaderValue(e, "Content-Type");
  const std::string lowerType = Lower(type);
  std::size_t b = lowerType.find_first_not_of(" \t");
  const std::string media = b == std::string::npos ? "" : lowerType.substr(b);
  const bool nested = depth < kMaxNesting;
  if (nested && media.rfind("multipart/", 0) == 0 && !Parameter(type, "boundary").empty()) {
    e.body = ConvertMultipart(e.body, Parameter(type, "boundary"), depth + 1);
    return Join(e);
  }
  if (nested && media.rfind("message/rfc822", 0) == 0) {
    e.body = ConvertEntity(e.body, false, depth + 1);
    DropHeader(e, "Content-Transfer-Encoding");
    e.headers.push_back("Content-Transfer-Encoding: 7bit\r\n");
    return Join(e);
  }
  if (!HasEightBitBytes(e.body)) return Join(e);
  // A message without MIME headers says what its body is.
  if (top && HeaderValue(e, "MIME-Version").empty()) e.headers.push_back("MIME-Version: 1.0\r\n");
  if (type.empty()) e.headers.push_back("Content-Type: text/plain; charset=unknown-8bit\r\n");
  DropHeader(e, "Content-Transfer-Encoding");
  e.headers.push_back("Content-Transfer-Encoding: quoted-printable\r\n");
  e.body = EncodeQuotedPrintable(e.body);
  e.hadBlankLine = true;
  return Join(e);
}

}  // namespace

std::vector<std::string> HeaderFields(const std::string& text, std::size_t* bodyAt, bool* blankLine) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  if (blankLine) *blankLine = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + pos, end - pos);
    if (line == "\r\n" || line == "\n") {
      if (blankLine) *blankLine = true;
      pos = end;
      break;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
      fields.back().append(line);
    else
      fields.emplace_back(line);
    pos = end;
  }
  *bodyAt = pos;
  return fields;
}

bool HasEightBitBytes(std::string_view text) {
  for (char ch : text)
    if ((unsigned char)ch >= 0x80) return true;
  return false;
}

std::string EncodeQuotedPrintable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::string line;  // the encoded line being built
  auto flushSoft = [&]() {
    out += line;
    out += "=\r\n";
    line.clear();
  };
  auto put = [&](const std::string& piece) {
    // A soft line break keeps each line within 76 characters, "=" counted.
    if (line.size() + piece.size() > 75) flushSoft();
    line += piece;
  };
  // A blank at the end of a line would be taken away in transit.
  auto encodeTrailingBlank = [&]() {
    if (line.empty() || (line.back() != ' ' && line.back() != '\t')) return;
    const char last = line.back();
    line.pop_back();
    const std::string enc = std::string("=") + kHex[(unsigned char)last >> 4] + kHex[last & 15];
    if (line.size() + enc.size() > 76) flushSoft();
    line += enc;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = (unsigned char)text[i];
    if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      encodeTrailingBlank();
      out += line;
      out += "\r\n";
      line.clear();
      ++i;
      continue;
    }
    if ((ch >= 33 && ch <= 126 && ch != '=') || ch == ' ' || ch == '\t')
      put(std::string(1, (char)ch));
    else
      put(std::string("=") + kHex[ch >> 4] + kHex[ch & 15]);
  }
  encodeTrailingBlank();
  out += line;
  return out;
}

std::string ConvertToSevenBit(const std::string& message) {
  return ConvertEntity(message, true, 0);
}

}  // namespace agent
