// What a stored message shows on the screen and in the quoted text of an
// answer: encoded words of the header decoded, the body's transfer
// encoding undone and its character set converted to UTF-8 (the front
// end's text), the text part of a multipart message chosen and the other
// parts listed, HTML rendered to plain text. Nothing here changes the
// stored bytes; decoding is done with GMime.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reader {

// A header value (unfolded or not) as text to show: RFC 2047 encoded words
// decoded, raw 8-bit bytes taken as UTF-8 or else Windows-1252, line ends
// and tabs turned into blanks, and what would steer the terminal shown
// as ScreenText shows it. A malformed
// encoded word stays as it stands. Plain ASCII text comes back unchanged
// without going through the decoder, so the message list stays cheap.
std::string DecodeHeaderText(std::string_view raw);

// `bytes` in the character set `charset` as UTF-8; bytes that cannot be
// converted become U+FFFD. An empty, unknown or US-ASCII charset takes the
// bytes as UTF-8 when they are, else as Windows-1252.
std::string ToUtf8(std::string_view bytes, std::string_view charset);

// Cuts UTF-8 text to at most `n` bytes without splitting a character.
std::string_view CutUtf8(std::string_view s, std::size_t n);

// Text made safe for the screen: CR dropped, tabs expanded to the next
// multiple of 8, other control characters as their pictures (ESC as U+241B),
// C1 controls and invalid UTF-8 as U+FFFD.
std::string ScreenText(std::string_view utf8);

// The address (addr-spec) of the first mailbox of a From value as it
// stands in the message; "" when it names none.
std::string SenderAddress(std::string_view fromValue);

// One leaf part of a message, numbered from 1 in the order of the message.
struct MessagePart {
  int number = 0;
  std::string type;      // "text/plain", lower case
  std::string filename;  // decoded (RFC 2231 or 2047); "" when none
  std::size_t size = 0;  // decoded bytes
  bool shown = false;    // the part whose text the view shows
};

// Renders HTML (UTF-8) to plain text `width` columns wide; false when it
// cannot (the view then shows the HTML as it is).
using HtmlRenderer = bool (*)(const std::string& html, int width, std::string* text);
// The default: w3m -dump through the program starter.
bool RenderHtmlWithW3m(const std::string& html, int width, std::string* text);
extern HtmlRenderer pfnRenderHtml;

struct MessageDisplay {
  std::string text;     // the header lines, an empty line, the body, the parts list
  int headerLines = 0;  // lines before the empty line
  std::vector<MessagePart> parts;
  bool html = false;      // the body was rendered from HTML
  bool htmlText = false;  // the text part is HTML (rendered or not)
};

struct DisplayOptions {
  int width = 78;       // columns for rendered HTML
  bool source = false;  // HTML as sent instead of rendered
};

// The display of a stored message (its separator line first, lines ending
// in LF or CR LF).
MessageDisplay DisplayMessage(std::string_view stored, const DisplayOptions& options = {});

// The decoded text of the body as it is quoted in an answer or passed on in
// a forward: the text part (HTML rendered), no header, lines ending in LF.
std::string BodyText(std::string_view stored);

// The leaf parts of a stored message.
std::vector<MessagePart> ListParts(std::string_view stored);

// The name a part's file is offered under when it is saved: the file name
// the part came with, without any directory or drive ("C:"), and "" for
// "." and "..", so that the name alone never leads outside the directory
// the user saves in.
std::string OfferedFileName(const std::string& filename);

// Writes part `number`, decoded, to the new file `path`: true when saved;
// `why` tells what failed otherwise. An existing file is not overwritten.
bool SavePart(std::string_view stored, int number, const std::string& path, std::string* why);

}  // namespace reader
