/*
 * The overload taking options wraps them in a loader input and delegates to the other, which
 * configures the API and SSH clients only once loading has succeeded.
 */
#include "scenarios/settings.hpp"

#include <iostream>

#include "meshward/api.hpp"
#include "remote/ssh.hpp"

namespace mw::scenarios {

std::expected<config::Config, Error> initConfig(std::vector<config::OptionBinding> options,
                                                const std::string& configOption) {
  config::LoaderInput input;
  input.options = std::move(options);
  input.configOption = configOption;
  input.announceConfigFile = [](const std::string& path) {
    std::cerr << "Using config file: " << path << "\n";
  };
  return initConfig(config::processEnvironment(std::move(input)));
}

std::expected<config::Config, Error> initConfig(const config::LoaderInput& input) {
  auto loaded = config::load(input);
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  meshward::SetCxt(loaded->config.Api, loaded->config.Masterkey);
  remote::setKnownHosts(loaded->config.KnownHosts);
  // Moving the settings out comes last, because the two calls above still read from them.
  return std::move(loaded->config);
}

}  // namespace mw::scenarios
