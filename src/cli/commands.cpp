#include "cli/commands.hpp"

namespace mw::cli {

const CommandSpec& rootCommand() {
  static const CommandSpec root{"test", "test command", "run tests",
                                "run an integration test on meshward network\n\t.", false};
  return root;
}

const std::vector<CommandSpec>& subcommands() {
  static const std::vector<CommandSpec> commands = {
      {"clean", "clean", "clean up network",
       "cleans up network to facilitate tests\n\tremove all gateways and removes interface/conf "
       "file on extclients",
       false},
      {"deleteEgressSnapshot", "deleteEgressSnapshot", "deletes EgressSnapshot ",
       "deletes EgressSnapshot ", true},
      {"egress", "egress", "A brief description of your command",
       "A longer description that spans multiple lines and likely contains examples\n"
       "and usage of using your command. For example:\n"
       "\n"
       "This command would describe what it does, which options it takes\n"
       "and what it prints, but it has not been written yet.\n"
       "See the README for what the egress command does.",
       false},
      {"getapi", "getapi -t <do tag>", "get api endpoint of meshward server",
       "get api endpoint of meshward server with given tag", false},
      {"getmasterkey", "getmasterkey -t <do tag>", "get masterkey of meshward server",
       "get masterkey of meshward server with specified tag", false},
      {"ingress", "ingress", "run ingress test",
       "create an ingress gateway and extclient;\n\tverify all nodes received update", false},
      {"internetGateway", "internetGateway", "run a internet gateway test",
       "create a internet gateway and report result", false},
      {"peerUpdate", "peerUpdate -s <server>", "run peerupdate test",
       "updates wg address of a node and\n\tverifies that all other nodes received the update\n",
       false},
      {"ping", "ping", "run a ping test", "ping all nodes on network and reports result", false},
      {"relay", "relay", "run a relay test",
       "creates a relay and\n\tverifies all other nodes have received the update", false},
  };
  return commands;
}

const CommandSpec& helpCommand() {
  static const CommandSpec help{"help", "help [command]", "Help about any command",
                                "Help provides help for any command in the application.\n"
                                "Simply type test help [path to command] for full details.",
                                false};
  return help;
}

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
