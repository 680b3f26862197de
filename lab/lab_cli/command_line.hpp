#pragma once
// meshward-lab's command line: the command tree, the help it prints and the
// one place where what went wrong becomes an "Error:" line and exit status.

namespace mw::labcli {

// Reads the command line, runs the command and returns the exit status.
int run(int argc, char** argv);

}  // namespace mw::labcli
