// The terminal front end (ncurses).
#include "platform/frontend.h"

frontend::FrontEnd* frontend::Terminal() {
  return nullptr;
}
