#include "config/options.hpp"

namespace mw::config {

const std::vector<OptionSpec>& persistentOptions() {
  static const std::vector<OptionSpec> options = {
      {"config", 0, OptionKind::Text, std::string(), "config file (default is $HOME/.test.yaml)"},
      {"debug", 'd', OptionKind::Flag, false, "use debugg logging"},
      {"cleanup", 'c', OptionKind::Flag, false,
       "use to remove meshward interface and config from extclient"},
      {"network", 'n', OptionKind::Text, std::string("harbor"), "network name"},
      {"digitalocean_token", 0, OptionKind::Text, std::string(), "digitalocean token"},
      {"api", 'a', OptionKind::Text, std::string(kDefaultApi), "api endpoint"},
      {"tag", 't', OptionKind::Text, std::string("harbor"), "digital ocean droplet tag"},
      {"masterkey", 'm', OptionKind::Text, std::string(), "meshward masterkey"},
      {"timeout", 0, OptionKind::Integer, 1LL, "cleaup timeout in minutes "},
      {"key", 'k', OptionKind::Text, std::string(), "ssh private key"},
      {"ranges", 0, OptionKind::List, std::vector<std::string>{"10.0.3.0/24"},
       "egress gateway range(s)"},
  };
  return options;
}

}  // namespace mw::config
