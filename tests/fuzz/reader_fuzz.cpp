// Fuzzes the reader's decoding for display: the input is a stored message
// (a separator line is put in front); its view, its quoted text and its
// first header line decoded must all be valid UTF-8 in which no control
// character but the line end is left to reach the terminal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reader/mime_view.h"

using namespace reader;

namespace {

// HTML is not rendered here (no program is started for each input).
bool NoRenderer(const std::string&, int, std::string*) {
  return false;
}

void CheckScreenSafe(const std::string& text) {
  if (ScreenText(text) != text) std::abort();  // ScreenText leaves safe text as it is
  for (unsigned char c : text)
    if (c < 0x20 && c != '\n') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pfnRenderHtml = NoRenderer;
  const std::string input((const char*)data, size);
  const std::string stored = "From a@b.test Tue Mar 01 10:00:00 1994\r\n" + input;
  const MessageDisplay d = DisplayMessage(stored);
  CheckScreenSafe(d.text);
  CheckScreenSafe(BodyText(stored));
  ListParts(stored);
  const std::string header = DecodeHeaderText(input.substr(0, input.find('\n')));
  CheckScreenSafe(header);
  if (header.find('\n') != std::string::npos) std::abort();
  return 0;
}
