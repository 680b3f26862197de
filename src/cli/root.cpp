/*
 * Parses the command line with CLI11 and carries out what it asks for. Execute binds the options
 * to slots, registers a parser subcommand per command, parses, and then answers a help request,
 * reports an error or loads the settings and calls runBody. The helpers before it find the
 * command's name without the parser and reword the parser's errors. The parser writes straight
 * into local variables of Execute, so these must stay in place until parsing is over and the slots
 * have been read.
 */
#include "cli/root.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/bodies.hpp"
#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "scenarios/registry.hpp"
#include "scenarios/settings.hpp"

namespace mw::cli {
namespace {

// Binds one persistent option's slot to the parser.
void addOption(CLI::App& app, config::OptionSlot& slot) {
  // The parser keeps references to the slot's fields, so the slot must not move or be destroyed
  // before parsing has finished.
  const OptionSpec& spec = *slot.spec;
  const std::string names = config::optionNames(spec);
  CLI::Option* option = nullptr;
  switch (spec.kind) {
    case OptionKind::Flag:
      option = app.add_flag(names, slot.flag);
      break;
    case OptionKind::Text:
      option = app.add_option(names, slot.text);
      break;
    case OptionKind::Integer:
      option = app.add_option(names, slot.integer);
      break;
    case OptionKind::List:
      // One value per occurrence; "--ranges=a,b" is the single value "a,b".
      option = app.add_option(names, slot.list)
                   ->allow_extra_args(false)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      break;
  }
  // When an option with a single value is repeated, the last one counts; the parser's default
  // would be an error.
  if (spec.kind != OptionKind::List) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // Tells an option that was written from one left alone, even if the written value equals the
  // default. The captured pointer belongs to app, so the function must not be called after app is
  // gone.
  slot.given = [option] { return option->count() > 0; };
}

// Does the option named by this token take a value?
bool takesValue(const std::string& name, bool isShort) {
  auto check = [&](const OptionSpec& spec) {
    const bool match =
        isShort ? (name.size() == 1 && spec.shortName == name[0]) : spec.name == name;
    return match && spec.kind != OptionKind::Flag;
  };
  for (const auto& spec : persistentOptions()) {
    if (check(spec)) {
      return true;
    }
  }
  return check(serverOption());
}

// The index of the first argument that is not an option or an option's
// value; it names the command.
std::optional<size_t> firstPositionalIndex(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // After "--" the next argument is positional even if it begins with a dash.
      return i + 1 < args.size() ? std::optional(i + 1) : std::nullopt;
    }
    if (arg.rfind("--", 0) == 0) {
      // "--server srv1" uses up two arguments, while "--server=srv1" carries its value and uses up
      // one.
      if (arg.find('=') == std::string::npos && takesValue(arg.substr(2), false)) {
        ++i;
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      // A cluster of short options: only its last letter may take the next argument.
      for (size_t j = 1; j < arg.size(); ++j) {
        if (takesValue(arg.substr(j, 1), true)) {
          // In "-s srv1" the letter s is last, so the next argument is skipped as its value. In
          // "-ssrv1" the rest of the cluster is the value and nothing more is skipped.
          if (j + 1 == arg.size()) {
            ++i;
          }
          break;
        }
      }
      continue;
    }
    return i;
  }
  return std::nullopt;
}

std::optional<std::string> firstPositional(const std::vector<std::string>& args) {
  const auto index = firstPositionalIndex(args);
  return index ? std::optional(args[*index]) : std::nullopt;
}

// Options may stand anywhere: the command's name goes first, so that options
// written before it ("-s srv1 peerUpdate") are parsed as the command's own.
void commandNameFirst(std::vector<std::string>& args) {
  const auto index = firstPositionalIndex(args);
  // Leaves the order alone when there is no positional, the name is already first, it directly
  // follows "--", or it names no command.
  if (!index || *index == 0 || args[*index - 1] == "--" || findCommand(args[*index]) == nullptr) {
    return;
  }
  // Moves one element and keeps the order of the rest: "-s", "srv1", "peerUpdate" becomes
  // "peerUpdate", "-s", "srv1".
  std::rotate(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(*index),
              args.begin() + static_cast<std::ptrdiff_t>(*index) + 1);
}

// Given "text: --foo=1 more" it returns "--foo=1". Without ": " the search for a blank starts at
// the beginning of the text.
std::string firstWordAfterColon(const std::string& text) {
  const auto colon = text.find(": ");
  std::string rest = colon == std::string::npos ? text : text.substr(colon + 2);
  const auto blank = rest.find(' ');
  return blank == std::string::npos ? rest : rest.substr(0, blank);
}

// The parser's reasons, in the form users of this tool read them.
std::string reasonFor(const CLI::ParseError& e) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::string arg = firstWordAfterColon(what);
    // "--foo=1" is reported as "unknown flag: --foo", without its value.
    if (arg.rfind("--", 0) == 0) {
      return "unknown flag: " + arg.substr(0, arg.find('='));
    }
    if (arg.size() > 1 && arg[0] == '-') {
      return "unknown shorthand flag: '" + arg.substr(1, 1) + "' in " + arg;
    }
    return "unknown command \"" + arg + "\" for \"test\"";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // "Could not convert: --timeout = five"
    const auto eq = what.find(" = ");
    const auto colon = what.find(": ");
    if (eq != std::string::npos && colon != std::string::npos && colon < eq) {
      // In the example the colon is at 17 and " = " at 28, so 9 characters from position 19 give
      // "--timeout", and "five" starts at 31.
      const std::string flag = what.substr(colon + 2, eq - colon - 2);
      return "invalid argument \"" + what.substr(eq + 3) + "\" for \"" + flag +
             "\" flag: not an integer";
    }
    return what;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const auto colon = what.find(':');
    return "flag needs an argument: " + what.substr(0, colon);
  }
  return what;
}

}  // namespace

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }

  CLI::App app{"", rootCommand().name};
  // Called without arguments, this removes the parser's built-in help option, so that -h can be an
  // ordinary flag and the texts come from helpText.
  app.set_help_flag();
  // Lets a subcommand pass options it does not know up to app, so persistent options also work
  // after the command's name.
  app.fallthrough();
  app.require_subcommand(0, 1);
  bool help = false;
  app.add_flag("-h,--help", help);
  std::vector<std::string> rootArgs;
  // Collects words at the root that name no subcommand; if there are any, no command is chosen
  // below.
  app.add_option("args", rootArgs);

  // This vector must not grow once addOption has run, since the parser refers to its elements.
  std::vector<config::OptionSlot> slots = config::optionSlots();
  for (auto& slot : slots) {
    addOption(app, slot);
  }

  std::map<std::string, CLI::App*> subs;
  std::map<std::string, std::vector<std::string>> subArgs;
  // The subcommands that take the option share this variable. That is enough because at most one
  // subcommand is accepted per run.
  std::string server = std::get<std::string>(serverOption().defaultValue);
  std::vector<const CommandSpec*> all;
  for (const auto& command : subcommands()) {
    all.push_back(&command);
  }
  all.push_back(&helpCommand());
  for (const auto* command : all) {
    CLI::App* sub = app.add_subcommand(command->name, "");
    sub->set_help_flag();
    // References to std::map values stay valid while later commands are inserted, so the parser
    // can hold on to them.
    sub->add_option("args", subArgs[command->name]);
    const auto* entry = scenarios::findScenarioEntry(command->name);
    if (entry != nullptr && entry->takesServer) {
      sub->add_option("-s,--server", server)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    subs[command->name] = sub;
  }

  // The command named on the line, for usage texts even when parsing fails.
  const CommandSpec* named = nullptr;
  if (const auto first = firstPositional(args)) {
    named = findCommand(*first);
  }
  const CommandSpec& usageOf = named != nullptr ? *named : rootCommand();

  commandNameFirst(args);
  // CLI11 takes the arguments of a vector from its back, so they have to be handed over in
  // reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return fail(reasonFor(e), usageText(usageOf) + "\n");
  }

  const CommandSpec* chosen = nullptr;
  if (!app.get_subcommands().empty() && rootArgs.empty()) {
    chosen = findCommand(app.get_subcommands().front()->get_name());
  }
  // Answered before the settings are loaded, so a broken configuration does not stand in the way
  // of --help.
  if (help) {
    std::cout << helpText(chosen != nullptr ? *chosen : rootCommand());
    return 0;
  }
  if (chosen == nullptr) {
    // No command, or a name that is none: the root has no body of its own.
    std::cout << helpText(rootCommand());
    return 0;
  }

  config::CommandLineOptions line = config::commandLineOptions(slots);
  // Moves the options out of line; its debug member is still needed for runBody below.
  auto loaded = scenarios::initConfig(std::move(line.options), line.configOption);
  if (!loaded) {
    return fail(loaded.error().text);
  }
  config::Config& config = *loaded;

  const auto& positional = subArgs[chosen->name];
  // Checked after loading, so a configuration error is reported ahead of a wrong argument count.
  if (chosen->noArgs && !positional.empty()) {
    return fail("accepts 0 arg(s), received " + std::to_string(positional.size()),
                usageText(*chosen) + "\n");
  }

  if (chosen == &helpCommand()) {
    if (positional.empty()) {
      std::cout << helpText(rootCommand());
      return 0;
    }
    // Just the first word is looked up. An unknown topic prints the root's usage and still ends
    // with status 0.
    const CommandSpec* topic = findCommand(positional.front());
    if (topic == nullptr) {
      std::cout << "Unknown help topic \"" << positional.front() << "\"\n"
                << usageText(rootCommand());
      return 0;
    }
    std::cout << helpText(*topic);
    return 0;
  }

  return runBody(*chosen, config, CommandLine{line.debug, server, positional});
}

int guarded(const std::function<int()>& body, std::ostream& err) {
  try {
    return body();
  } catch (const std::exception& e) {
    err << "Error: " << e.what() << "\n";
  } catch (...) {
    err << "Error: unknown failure\n";
  }
  return 1;
}

}  // namespace mw::cli
