// ws_orvex: the mail reader.
#include "reader/reader_window.h"

int main(int argc, char** argv) {
  return reader::OrvexMain(argc, argv);
}
