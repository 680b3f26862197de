#pragma once
// The subcommand bodies: log set-up, the scenario, the result line.

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "config/config.hpp"

namespace mw::cli {

struct CommandLine {
  bool debug = false;             // the debug option was on the command line
  std::string server;             // peerUpdate's server option
  std::vector<std::string> args;  // positional arguments of the subcommand
};

// The one way meshward-test ends on an error: "Error: " and the text on
// standard error, then the lines after it (a usage text); exit status 1.
int fail(std::string_view text, std::string_view after = "");

// Runs the body of command and returns the exit status.
int runBody(const CommandSpec& command, config::Config& config, const CommandLine& line);

}  // namespace mw::cli
