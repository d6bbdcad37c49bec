// ws_oxd: the delivery agent and message composer.
#include "agent/ws_oxd.h"

int main(int argc, char** argv) {
  return OxdMain(argc, argv);
}
