#pragma once
// The process entry's one call: parse the command line, load the settings and
// run the subcommand's body. Returns the process exit status.

namespace mw::cli {

int Execute(int argc, char** argv);

}  // namespace mw::cli
