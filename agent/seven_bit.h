// A message with 8-bit bytes made fit for a server that does not take them
// (no 8BITMIME, RFC 6152 3): every MIME part whose body holds 8-bit bytes
// is sent as quoted-printable (RFC 2045 6.7), multipart bodies part by part.
// Headers stay as they are; a message without MIME headers gets them
// (text/plain, charset "unknown-8bit" of RFC 1428, as its bytes' charset is
// not known).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The header fields of a message or MIME entity, each with its folded
// continuation lines and line ends, and in `bodyAt` where its body begins
// (after the blank line; the text's end when there is none). `blankLine`
// tells whether there was one.
std::vector<std::string> HeaderFields(const std::string& text, std::size_t* bodyAt,
                                      bool* blankLine = nullptr);

bool HasEightBitBytes(std::string_view text);
// The body `text` (CR LF line ends) as quoted-printable: lines of at most 76
// characters, CR LF kept as the line breaks, every other byte outside
// printable US-ASCII and "=" encoded, blanks at a line's end too.
std::string EncodeQuotedPrintable(std::string_view text);
// The whole message (headers, blank line, body; CR LF line ends) with its
// 8-bit parts converted; a message without 8-bit bytes comes back as it is.
std::string ConvertToSevenBit(const std::string& message);

}  // namespace agent
