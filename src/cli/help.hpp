#pragma once
// Help and usage texts of the command tree.

#include <string>

#include "cli/commands.hpp"

namespace mw::cli {

// The usage text: usage line, commands, flags.
std::string usageText(const CommandSpec& command);
// The long help (trailing white space removed), a blank line, and the usage text.
std::string helpText(const CommandSpec& command);

}  // namespace mw::cli
