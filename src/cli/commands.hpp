#pragma once
// The command tree's fixed texts: names, usage lines, help texts and the
// persistent options with their short forms, defaults and help texts.

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/options.hpp"

namespace mw::cli {

struct CommandSpec {
  std::string name;
  std::string use;  // usage line; its first word is the name
  std::string shortHelp;
  std::string longHelp;
  bool noArgs = false;  // accepts exactly zero positional arguments
};

// The option table lives with the settings, shared with the other front-end.
using OptionKind = config::OptionKind;
using OptionSpec = config::OptionSpec;
using config::kDefaultApi;
using config::persistentOptions;

// The root command "test".
const CommandSpec& rootCommand();
// One subcommand per scenario of the registry, in alphabetical order as help
// lists them.
const std::vector<CommandSpec>& subcommands();
// The help command that the parser adds.
const CommandSpec& helpCommand();
const CommandSpec* findCommand(const std::string& name);

// The local option of peerUpdate.
const OptionSpec& serverOption();

}  // namespace mw::cli
