/*
 * Renders the help and usage texts from the command and option records. helpText puts the long
 * help in front of usageText, which takes one of two layouts: the root's, with the command list,
 * or a subcommand's, with local and global flags. Both pass their options through flagUsages,
 * which sorts and aligns them. The result is a plain string; printing is left to the caller.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "scenarios/registry.hpp"

namespace mw::cli {
namespace {

// Compares addresses, not names: rootCommand() returns the same static object on each call. A copy
// of the root record would be laid out as a subcommand.
bool isRoot(const CommandSpec& command) {
  return &command == &rootCommand();
}

std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Gives the note after an option's help, or an empty string when the default is false, zero or
// empty. The text "server" becomes (default "server"), and a list of a and b becomes (default
// [a,b]).
std::string defaultText(const OptionSpec& option) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value.empty() ? "" : fmt::format(" (default \"{}\")", value);
        } else if constexpr (std::is_same_v<T, bool>) {
          return value ? " (default true)" : "";
        } else if constexpr (std::is_same_v<T, long long>) {
          return value == 0 ? "" : fmt::format(" (default {})", value);
        } else {
          return value.empty() ? "" : fmt::format(" (default [{}])", fmt::join(value, ","));
        }
      },
      option.defaultValue);
}

std::string typeText(OptionKind kind) {
  switch (kind) {
    case OptionKind::Text:
      return " string";
    case OptionKind::Integer:
      return " int";
    case OptionKind::List:
      return " strings";
    case OptionKind::Flag:
      return "";
  }
  return "";
}

// Works in two passes, because the padding depends on the widest left column, which is known once
// all the options are formatted. The list is taken by value so that sorting leaves the caller's
// copy alone.
std::string flagUsages(std::vector<OptionSpec> options) {
  std::sort(options.begin(), options.end(),
            [](const OptionSpec& a, const OptionSpec& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& option : options) {
    // The six blanks stand in for "  -s, ", so long names line up whether or not there is a short
    // form.
    std::string left = option.shortName != 0
                           ? fmt::format("  -{}, --{}", option.shortName, option.name)
                           : fmt::format("      --{}", option.name);
    left += typeText(option.kind);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), option.help + defaultText(option));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // With a width of 21, the 10 characters of "  -h, --help" less its two leading blanks play no
    // part: the padding counts the whole left text, 12 characters, so 9 blanks follow.
    out.append(width - left.size(), ' ');
    out += "   ";
    out += right;
    out += '\n';
  }
  return trimRight(out);
}

OptionSpec helpOption(const CommandSpec& command) {
  return OptionSpec{"help", 'h', OptionKind::Flag, false, "help for " + command.name};
}

}  // namespace

std::string usageText(const CommandSpec& command) {
  std::string out = "Usage:";
  if (isRoot(command)) {
    out += "\n  test [command]";
    out += "\n\nAvailable Commands:";
    // Pointers are enough here, since the records outlive the call, and they let help join the
    // scenarios without copying.
    std::vector<const CommandSpec*> listed;
    for (const auto& sub : subcommands()) {
      listed.push_back(&sub);
    }
    listed.push_back(&helpCommand());
    std::sort(listed.begin(), listed.end(),
              [](const CommandSpec* a, const CommandSpec* b) { return a->name < b->name; });
    // The name column is at least 11 wide and grows with the longest name.
    size_t pad = 11;
    for (const auto* sub : listed) {
      pad = std::max(pad, sub->name.size());
    }
    for (const auto* sub : listed) {
      out += fmt::format("\n  {:<{}} {}", sub->name, pad, sub->shortHelp);
    }
    std::vector<OptionSpec> flags = persistentOptions();
    flags.push_back(helpOption(command));
    out += "\n\nFlags:\n" + flagUsages(flags);
    out += "\n\nUse \"test [command] --help\" for more information about a command.";
  } else {
    std::string useLine = "test " + command.use;
    // A usage line that already places "[flags]" itself keeps it where it stands; others get it at
    // the end.
    if (useLine.find("[flags]") == std::string::npos) {
      useLine += " [flags]";
    }
    out += "\n  " + useLine;
    std::vector<OptionSpec> local;
    // The server option is listed under the same takesServer test that Execute uses to register
    // it, so the two must change together.
    if (const auto* entry = scenarios::findScenarioEntry(command.name);
        entry != nullptr && entry->takesServer) {
      local.push_back(serverOption());
    }
    local.push_back(helpOption(command));
    out += "\n\nFlags:\n" + flagUsages(local);
    out += "\n\nGlobal Flags:\n" + flagUsages(persistentOptions());
  }
  out += '\n';
  return out;
}

std::string helpText(const CommandSpec& command) {
  // Trimming first leaves exactly one blank line before the usage text, however the long help
  // ends.
  std::string text = trimRight(command.longHelp.empty() ? command.shortHelp : command.longHelp);
  return text + "\n\n" + usageText(command);
}

}  // namespace mw::cli
