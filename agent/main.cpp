// ws_oxd: the delivery agent and message composer.
#include "agent/agent_window.h"

int main(int argc, char** argv) {
  return agent::OxdMain(argc, argv);
}
