// meshward-lab: a meshward deployment on one machine, for running
// meshward-test without a cloud. cli/command_line.cpp holds its commands.

#include "config/process_guard.hpp"
#include "lab_cli/command_line.hpp"

int main(int argc, char** argv) {
  // The lab holds its keys and tokens, and the daemon (this program too)
  // the server's master key: no core file, no reading its memory.
  mw::config::keepMemoryPrivate();
  return mw::labcli::run(argc, argv);
}
