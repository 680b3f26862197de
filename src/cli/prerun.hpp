#pragma once
// The step that runs before every subcommand body: load the settings, say
// which configuration file was read, and hand the API settings to the client.

#include <expected>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"

namespace mw::cli {

std::expected<config::Config, Error> initConfig(std::vector<config::OptionBinding> options,
                                                const std::string& configOption);

}  // namespace mw::cli
