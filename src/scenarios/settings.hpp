#pragma once
// initConfig: the step every front-end takes before it runs a scenario. It
// loads the settings (options, environment, .env, configuration file,
// defaults; see config::load), says which configuration file was read,
// hands the API base URL and master key to the API client (SetCxt) and the
// known-hosts file to the SSH client (remote::setKnownHosts).

#include <expected>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"

namespace mw::scenarios {

// From the command line's options and the process's environment.
std::expected<config::Config, Error> initConfig(std::vector<config::OptionBinding> options,
                                                const std::string& configOption);

// From an input the caller made (e.g. the lab's own environment instead of the process's).
std::expected<config::Config, Error> initConfig(const config::LoaderInput& input);

}  // namespace mw::scenarios
