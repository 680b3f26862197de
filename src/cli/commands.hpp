#pragma once
// The command tree's fixed texts: names, usage lines, help texts and the
// persistent options with their short forms, defaults and help texts.

#include <string>
#include <vector>

#include "config/config.hpp"

namespace mw::cli {

struct CommandSpec {
  std::string name;
  std::string use;  // usage line; its first word is the name
  std::string shortHelp;
  std::string longHelp;
  bool noArgs = false;  // accepts exactly zero positional arguments
};

enum class OptionKind { Text, Flag, Integer, List };

struct OptionSpec {
  std::string name;
  char shortName = 0;  // 0: none
  OptionKind kind = OptionKind::Text;
  config::OptionValue defaultValue;
  std::string help;
};

// The root command "test".
const CommandSpec& rootCommand();
// The ten subcommands, in alphabetical order as help lists them.
const std::vector<CommandSpec>& subcommands();
// The help command that the parser adds.
const CommandSpec& helpCommand();
const CommandSpec* findCommand(const std::string& name);

// Persistent options of the root, in the order of registration.
const std::vector<OptionSpec>& persistentOptions();
// The local option of peerUpdate.
const OptionSpec& serverOption();

// The API base URL used when none is configured.
inline constexpr const char* kDefaultApi = "https://api.meshward.example.com";

}  // namespace mw::cli
