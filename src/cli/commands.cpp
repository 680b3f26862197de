/*
 * Builds the fixed command descriptions once and hands out references to them. The root, help and
 * server-option records are literals, while the subcommands are copied from the scenario registry
 * and sorted. These objects live until the process ends, so other code keeps pointers to them and
 * may compare addresses.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <cctype>

#include "scenarios/registry.hpp"

namespace mw::cli {

const CommandSpec& rootCommand() {
  static const CommandSpec root{"test", "test command", "run tests",
                                "run an integration test on meshward network\n\t.", false};
  return root;
}

const std::vector<CommandSpec>& subcommands() {
  // The lambda runs on the first call, and later calls return the same vector. Nothing may change
  // it afterwards, since findCommand hands out pointers to its elements.
  static const std::vector<CommandSpec> commands = [] {
    std::vector<CommandSpec> out;
    for (const auto& entry : scenarios::scenarioRegistry()) {
      out.push_back({entry.name, entry.usage, entry.shortHelp, entry.longHelp, entry.noArgs});
    }
    // Help lists them alphabetically, without regard to case.
    std::ranges::sort(out, [](const CommandSpec& a, const CommandSpec& b) {
      return std::ranges::lexicographical_compare(a.name, b.name, [](char x, char y) {
        // The cast matters because tolower is undefined for a negative char.
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
      });
    });
    return out;
  }();
  return commands;
}

const CommandSpec& helpCommand() {
  static const CommandSpec help{"help", "help [command]", "Help about any command",
                                "Help provides help for any command in the application.\n"
                                "Simply type test help [path to command] for full details.",
                                false};
  return help;
}

// Matches the exact spelling, case included, and gives nullptr when neither a scenario nor help
// has that name.
const CommandSpec* findCommand(const std::string& name) {
  for (const auto& command : subcommands()) {
    if (command.name == name) {
      return &command;
    }
  }
  if (name == helpCommand().name) {
    return &helpCommand();
  }
  return nullptr;
}

const OptionSpec& serverOption() {
  static const OptionSpec server{"server", 's', OptionKind::Text, std::string("server"),
                                 "server name"};
  return server;
}

}  // namespace mw::cli
