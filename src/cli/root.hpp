#pragma once
// The process entry's one call: parse the command line, load the settings and
// run the subcommand's body. Returns the process exit status.

#include <functional>
#include <iosfwd>

namespace mw::cli {

int Execute(int argc, char** argv);

// Runs body and returns its status; an exception that escapes it becomes one
// "Error: <reason>" line on err and status 1.
int guarded(const std::function<int()>& body, std::ostream& err);

}  // namespace mw::cli
