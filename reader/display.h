// What the reader shows of a message, made from its stored bytes (which
// are never changed): the sender and subject of the list line and the text
// of the message view. The list and the view take their text only from
// here, so that decoding for the screen has one place.
#pragma once

#include <string>

namespace reader {

// A header value (From, Subject) as the list shows it.
std::string ShownHeader(const char* raw);
// The message view's text of a whole stored message (separator line and
// header included); `hdrLines` is the separator and header line count of
// the stored message, and is set to that of the text returned.
std::string ShownMessage(const std::string& raw, int* hdrLines);

}  // namespace reader
