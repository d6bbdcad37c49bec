// The text shown for stored messages: as they are stored, for now.
#include "reader/display.h"

namespace reader {

std::string ShownHeader(const char* raw) {
  return raw ? raw : "";
}

std::string ShownMessage(const std::string& raw, int* /*hdrLines*/) {
  return raw;
}

}  // namespace reader
