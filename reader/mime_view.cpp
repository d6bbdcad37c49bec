// Decoding for display with GMime: the parser builds the message's part
// tree from a copy of the stored bytes (the separator line left out, line
// ends made LF), GMime's decoders undo encoded words and transfer
// encodings, and iconv (through GMime's charset names) converts the text
// to UTF-8. What the terminal must not see is replaced at the end.
#include "reader/mime_view.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/starter.h"

namespace reader {

HtmlRenderer pfnRenderHtml = RenderHtmlWithW3m;

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Raw 8-bit header text is tried as UTF-8 first, then as Windows-1252
// (the superset of Latin-1 that most unlabelled 8-bit mail is written in).
const char* const kFallbackCharsets[] = {"UTF-8", "windows-1252", nullptr};

GMimeParserOptions* Options() {
  static GMimeParserOptions* options = [] {
    g_mime_init();
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_fallback_charsets(o, const_cast<const char**>(kFallbackCharsets));
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    return o;
  }();
  return options;
}

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Decodes one UTF-8 sequence at `p`; the code point, or -1 for an invalid
// byte (then `len` is 1).
long NextCodePoint(const unsigned char* p, const unsigned char* end, int* len) {
  const unsigned c = *p;
  *len = 1;
  if (c < 0x80) return c;
  const int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
  if (more < 0 || end - p <= more) return -1;
  unsigned long v = c & (0x3Fu >> more);
  for (int i = 1; i <= more; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    v = (v << 6) | (p[i] & 0x3Fu);
  }
  if ((more == 2 && v < 0x800) || (more == 3 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return -1;
  *len = more + 1;
  return (long)v;
}

bool IsUtf8Text(std::string_view s) {
  const auto* p = (const unsigned char*)s.data();
  const auto* end = p + s.size();
  while (p < end) {
    int len;
    if (NextCodePoint(p, end, &len) < 0) return false;
    p += len;
  }
  return true;
}

bool IsUsAscii(std::string_view charset) {
  return charset.empty() || g_ascii_strcasecmp(std::string(charset).c_str(), "us-ascii") == 0 ||
         g_ascii_strcasecmp(std::string(charset).c_str(), "ascii") == 0;
}

// Converts with an open converter; what it cannot convert becomes U+FFFD.
std::string Convert(iconv_t cd, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    std::size_t oLeft = sizeof buf;
    const std::size_t r = g_mime_iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, (std::size_t)(o - buf));
    if (r == (std::size_t)-1 && errno != E2BIG) {
      out += kReplacement;
      ++in;
      --inLeft;
      g_mime_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  std::size_t oLeft = sizeof buf;
  g_mime_iconv(cd, nullptr, nullptr, &o, &oLeft);
  out.append(buf, (std::size_t)(o - buf));
  return out;
}

std::string FromCharset(std::string_view bytes, const char* charset) {
  Options();
  const iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == (iconv_t)-1) return std::string();
  std::string out = Convert(cd, bytes);
  g_mime_iconv_close(cd);
  return out;
}

// The end of the encoded word "=?charset?B|Q?text?=" at `at`, or npos.
std::size_t EncodedWordEnd(const std::string& s, std::size_t at, char* encoding, bool* padded) {
  if (s.compare(at, 2, "=?") != 0) return std::string::npos;
  const std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::string::npos;
  const std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string::npos) return std::string::npos;
  for (std::size_t i = at; i < end; ++i)
    if (s[i] == ' ' || s[i] == '\t') return std::string::npos;
  *encoding = (char)g_ascii_toupper(s[q1 + 1]);
  *padded = end > q1 + 3 && s[end - 1] == '=';
  return end + 2;
}

// GMime joins neighbouring encoded words before it decodes them, so that
// a character split between two words comes out whole; but what follows a
// base64 word that ends in padding is lost then. A word ends on a whole
// byte where it is padded: the text is cut there, and the pieces are
// decoded one by one (the blanks between the two words go, as between any
// two encoded words).
std::vector<std::string> PiecesToDecode(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at + 1)) {
    char encoding = 0;
    bool padded = false;
    const std::size_t end = EncodedWordEnd(text, at, &encoding, &padded);
    if (end == std::string::npos) continue;
    std::size_t next = end;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    char nextEncoding = 0;
    bool nextPadded = false;
    if (encoding == 'B' && padded &&
        EncodedWordEnd(text, next, &nextEncoding, &nextPadded) != std::string::npos) {
      pieces.push_back(text.substr(start, end - start));
      start = next;
    }
    at = end - 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string ContentTypeOf(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  GText type(g_mime_content_type_get_mime_type(ct));
  std::string t = type ? type.get() : "application/octet-stream";
  for (char& c : t) c = (char)g_ascii_tolower(c);
  return t;
}

bool IsAttachment(GMimeObject* obj) {
  const char* d = g_mime_object_get_disposition(obj);
  return d && g_ascii_strcasecmp(d, "attachment") == 0;
}

// The leaves of the tree in message order: parts, and attached messages
// (message/rfc822) as one leaf each.
void CollectLeaves(GMimeObject* obj, std::vector<GMimeObject*>* leaves) {
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) CollectLeaves(g_mime_multipart_get_part(mp, i), leaves);
  } else if (obj) {
    leaves->push_back(obj);
  }
}

bool IsTextLeaf(GMimeObject* obj, bool top) {
  if (!GMIME_IS_PART(obj)) return false;
  const std::string type = ContentTypeOf(obj);
  if (type != "text/plain" && type != "text/html") return false;
  return top || !IsAttachment(obj);
}

// The part whose text the view shows: in an alternative the plain text
// where there is one, else the HTML; in any other multipart the first
// child that has text; a single part when it is text.
GMimeObject* ChooseText(GMimeObject* obj, bool top) {
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(mp);
    const bool alternative = ContentTypeOf(obj) == "multipart/alternative";
    GMimeObject* html = nullptr;
    for (int i = 0; i < n; ++i) {
      GMimeObject* r = ChooseText(g_mime_multipart_get_part(mp, i), false);
      if (!r) continue;
      if (!alternative || ContentTypeOf(r) == "text/plain") return r;
      if (!html) html = r;
    }
    return html;
  }
  return IsTextLeaf(obj, top) ? obj : nullptr;
}

// The decoded bytes of a leaf: a part's content with its transfer
// encoding undone, an attached message as it was sent.
std::string LeafBytes(GMimeObject* obj) {
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (content) g_mime_data_wrapper_write_to_stream(content, mem.get());
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (m) g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, mem.get());
  }
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string((const char*)a->data, a->len);
}

std::string LeafText(GMimeObject* obj) {
  const char* charset = g_mime_object_get_content_type_parameter(obj, "charset");
  return ToUtf8(LeafBytes(obj), charset ? charset : "");
}

std::string LeafFilename(GMimeObject* obj) {
  const char* name = GMIME_IS_PART(obj) ? g_mime_part_get_filename(GMIME_PART(obj)) : nullptr;
  return name ? DecodeHeaderText(name) : std::string();
}

// The stored message as GMime parses it: without the separator line and
// with LF line ends.
struct Parsed {
  GPtr<GMimeMessage> message;
  std::vector<GMimeObject*> leaves;
  GMimeObject* text = nullptr;
};

std::string WithoutSeparator(std::string_view stored) {
  if (stored.substr(0, 5) == "From ") {
    const std::size_t nl = stored.find('\n');
    stored.remove_prefix(nl == std::string_view::npos ? stored.size() : nl + 1);
  }
  std::string text;
  text.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') continue;
    text += stored[i];
  }
  return text;
}

Parsed Parse(std::string_view stored) {
  Parsed p;
  const std::string text = WithoutSeparator(stored);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  p.message.reset(g_mime_parser_construct_message(parser.get(), Options()));
  if (!p.message) return p;
  GMimeObject* body = g_mime_message_get_mime_part(p.message.get());
  CollectLeaves(body, &p.leaves);
  p.text = body ? ChooseText(body, true) : nullptr;
  return p;
}

std::vector<MessagePart> Parts(const Parsed& p) {
  std::vector<MessagePart> parts;
  int number = 0;
  for (GMimeObject* leaf : p.leaves) {
    MessagePart part;
    part.number = ++number;
    part.type = ContentTypeOf(leaf);
    part.filename = LeafFilename(leaf);
    part.size = LeafBytes(leaf).size();
    part.shown = leaf == p.text;
    parts.push_back(part);
  }
  return parts;
}

// The text part's text for the screen: HTML rendered unless the source
// is asked for.
std::string TextOf(GMimeObject* text, const DisplayOptions& options, bool* html) {
  *html = false;
  if (!text) return std::string();
  std::string body = LeafText(text);
  if (ContentTypeOf(text) == "text/html" && !options.source) {
    std::string rendered;
    if (pfnRenderHtml && pfnRenderHtml(body, options.width, &rendered)) {
      *html = true;
      return rendered;
    }
  }
  return body;
}

bool FieldIs(std::string_view line, const char* name) {
  const std::size_t n = std::strlen(name);
  return line.size() > n && line[n] == ':' && g_ascii_strncasecmp(line.data(), name, n) == 0;
}

// The header lines for the view: the separator and every field as stored,
// but Subject, From, To and CC unfolded and decoded.
std::string HeaderLines(std::string_view stored, int* count) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  bool decoded = false;  // the last field was decoded: its continuations are in it
  while (at < stored.size()) {
    std::size_t nl = stored.find('\n', at);
    if (nl == std::string_view::npos) nl = stored.size();
    std::string_view line = stored.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = nl + 1;
    if (line.empty()) break;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation && decoded && !lines.empty()) {
      // The field is decoded again with its next line in it.
      lines.back().append(line);
      continue;
    }
    decoded = !continuation && (FieldIs(line, "Subject") || FieldIs(line, "From") || FieldIs(line, "To") ||
                                FieldIs(line, "Cc"));
    lines.emplace_back(line);
  }
  std::string out;
  for (const std::string& l : lines) {
    const std::size_t colon = l.find(':');
    const bool isDecoded =
        (FieldIs(l, "Subject") || FieldIs(l, "From") || FieldIs(l, "To") || FieldIs(l, "Cc"));
    if (isDecoded && colon != std::string::npos) {
      std::string_view value = std::string_view(l).substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      out += l.substr(0, colon + 1) + " " + DecodeHeaderText(value);
    } else {
      out += ScreenText(ToUtf8(l, ""));
    }
    out += '\n';
  }
  *count = (int)lines.size();
  return out;
}

std::string SizeText(std::size_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%zu B", n);
  } else if (n < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", (double)n / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", (double)n / (1024 * 1024));
  }
  return buf;
}

std::string PartsList(const std::vector<MessagePart>& parts) {
  std::string out = "\n-- Parts (Alt+V saves one) --\n";
  for (const MessagePart& p : parts) {
    char number[16];
    std::snprintf(number, sizeof number, "%3d  ", p.number);
    // The type is as the message gives it: any bytes.
    const std::string type = ScreenText(ToUtf8(p.type, ""));
    std::string line = number + type;
    if (type.size() < 28) line.append(28 - type.size(), ' ');
    const std::string size = SizeText(p.size);
    line += ' ' + std::string(size.size() < 9 ? 9 - size.size() : 0, ' ') + size + "  ";
    line += p.shown ? "(shown above)" : p.filename;
    while (line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

}  // namespace

std::string_view CutUtf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string ScreenText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* p = (const unsigned char*)utf8.data();
  const auto* end = p + utf8.size();
  int column = 0;
  while (p < end) {
    // Printable ASCII, most of any text, goes over as it is in one piece.
    const unsigned char* run = p;
    while (run < end && *run >= 0x20 && *run < 0x7F) ++run;
    if (run != p) {
      out.append((const char*)p, (std::size_t)(run - p));
      column += (int)(run - p);
      p = run;
      continue;
    }
    int len;
    const long cp = NextCodePoint(p, end, &len);
    if (cp == '\n') {
      out += '\n';
      column = 0;
    } else if (cp == '\r') {
      // dropped: a CR would move the cursor back over the line
    } else if (cp == '\t') {
      do {
        out += ' ';
      } while (++column % 8 != 0);
    } else if (cp >= 0 && (cp < 0x20 || cp == 0x7F)) {
      // A control character shows as its picture (U+2400 on), as the
      // front end draws it: seen, never obeyed.
      const unsigned pic = cp == 0x7F ? 0x2421 : 0x2400 + (unsigned)cp;
      out += (char)(0xE0 | (pic >> 12));
      out += (char)(0x80 | ((pic >> 6) & 0x3F));
      out += (char)(0x80 | (pic & 0x3F));
      ++column;
    } else if (cp < 0 || (cp >= 0x80 && cp < 0xA0)) {
      out += kReplacement;
      ++column;
    } else {
      out.append((const char*)p, (std::size_t)len);
      ++column;
    }
    p += len;
  }
  return out;
}

std::string ToUtf8(std::string_view bytes, std::string_view charset) {
  if (IsUsAscii(charset) || g_ascii_strcasecmp(std::string(charset).c_str(), "utf-8") == 0 ||
      g_ascii_strcasecmp(std::string(charset).c_str(), "utf8") == 0) {
    if (IsUtf8Text(bytes)) return std::string(bytes);
    // Declared UTF-8 with invalid bytes: they show as U+FFFD.
    if (!IsUsAscii(charset)) return ScreenText(bytes);
    return FromCharset(bytes, "windows-1252");
  }
  std::string out = FromCharset(bytes, std::string(charset).c_str());
  if (out.empty() && !bytes.empty()) {
    // A charset iconv does not know: read as if none were declared.
    return ToUtf8(bytes, "");
  }
  return out;
}

std::string DecodeHeaderText(std::string_view raw) {
  bool plain = true;
  for (std::size_t i = 0; i < raw.size() && plain; ++i) {
    const unsigned char c = (unsigned char)raw[i];
    if (c < 0x20 || c >= 0x7F || (c == '=' && i + 1 < raw.size() && raw[i + 1] == '?')) plain = false;
  }
  if (plain) return std::string(raw);
  // Unfolding: the line ends go, the blank that begins the next line stays.
  std::string unfolded;
  unfolded.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') unfolded += c;
  std::string text;
  text.reserve(raw.size());
  for (const std::string& piece : PiecesToDecode(unfolded)) {
    GText decoded(g_mime_utils_header_decode_text(Options(), piece.c_str()));
    text += decoded ? decoded.get() : piece;
  }
  // An encoded word may hold line ends and tabs too: a header value is
  // one line.
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return ScreenText(text);
}

std::string SenderAddress(std::string_view fromValue) {
  const std::string value(fromValue);
  GPtr<InternetAddressList> list(internet_address_list_parse(Options(), value.c_str()));
  if (!list) return std::string();
  const int n = internet_address_list_length(list.get());
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    std::string out = addr ? addr : "";
    // One word on the separator line.
    bool word = !out.empty();
    for (char c : out) word = word && (unsigned char)c > ' ' && (unsigned char)c < 0x7F;
    if (word) return out;
  }
  return std::string();
}

bool RenderHtmlWithW3m(const std::string& html, int width, std::string* text) {
  // The HTML is the sender's: whatever the user's w3m settings say, no
  // frame, refresh or image it names is loaded (a frame could pull a local
  // file into the view and into the quoted text of an answer).
  const std::vector<std::string> argv = {"w3m",
                                         "-o",
                                         "frame=0",
                                         "-o",
                                         "meta_refresh=0",
                                         "-o",
                                         "auto_image=0",
                                         "-dump",
                                         "-T",
                                         "text/html",
                                         "-I",
                                         "UTF-8",
                                         "-O",
                                         "UTF-8",
                                         "-cols",
                                         std::to_string(width > 20 ? width : 20)};
  if (!RunFilter(argv, html, text, 10000)) return false;
  // The dump ends in empty lines.
  while (text->size() > 1 && text->back() == '\n' && (*text)[text->size() - 2] == '\n') text->pop_back();
  return true;
}

MessageDisplay DisplayMessage(std::string_view stored, const DisplayOptions& options) {
  MessageDisplay d;
  d.text = HeaderLines(stored, &d.headerLines);
  d.text += '\n';
  Parsed p = Parse(stored);
  if (!p.message) {
    // Not a message GMime can read: the body as it is stored.
    return d;
  }
  std::string body = TextOf(p.text, options, &d.html);
  d.htmlText = p.text && ContentTypeOf(p.text) == "text/html";
  if (!p.text) body = "(this message has no text part)\n";
  if (!body.empty() && body.back() != '\n') body += '\n';
  d.text += ScreenText(body);
  d.parts = Parts(p);
  if (d.parts.size() > 1 || (d.parts.size() == 1 && !d.parts[0].shown)) d.text += PartsList(d.parts);
  return d;
}

std::string BodyText(std::string_view stored) {
  Parsed p = Parse(stored);
  bool html;
  std::string body = ScreenText(TextOf(p.text, DisplayOptions{}, &html));
  if (!body.empty() && body.back() != '\n') body += '\n';
  return body;
}

std::vector<MessagePart> ListParts(std::string_view stored) {
  return Parts(Parse(stored));
}

std::string OfferedFileName(const std::string& filename) {
  std::string offered = filename;
  const std::size_t slash = offered.find_last_of("/\\");
  if (slash != std::string::npos) offered.erase(0, slash + 1);
  if (offered.size() >= 2 && g_ascii_isalpha(offered[0]) && offered[1] == ':') offered.erase(0, 2);
  if (offered == "." || offered == "..") offered.clear();
  return offered;
}

bool SavePart(std::string_view stored, int number, const std::string& path, std::string* why) {
  Parsed p = Parse(stored);
  if (number < 1 || number > (int)p.leaves.size()) {
    *why = "no part " + std::to_string(number);
    return false;
  }
  const std::string bytes = LeafBytes(p.leaves[(std::size_t)number - 1]);
  // Made new in one step: an existing file, or a symbolic link planted
  // under the offered name, is never written through.
  const int fd = CreateExclusive(path.c_str());
  if (fd < 0) {
    *why = errno == EEXIST ? path + " exists, not overwritten"
                           : "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, bytes);
  if (::close(fd) != 0) ok = false;
  if (!ok) *why = "cannot write " + path;
  return ok;
}

}  // namespace reader
