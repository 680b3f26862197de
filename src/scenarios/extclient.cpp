#include "scenarios/extclient.hpp"

#include <string>
#include <utility>

#include "cloud/droplet.hpp"
#include "log/logger.hpp"

namespace mw::scenarios {
namespace {

constexpr const char* kMachine = "extclient";

}  // namespace

remote::Upload configUpload(std::string_view localPath, std::string content) {
  return remote::Upload{remote::baseName(localPath), 0600, std::move(content)};
}

std::expected<void, Error> StartExtClient(const config::Config& config, remote::Runner& runner,
                                          const remote::Upload& file) {
  const auto droplet = cloud::Name(kMachine, config.Tag, config.DigitalOcean_Token);
  if (!droplet) {
    return std::unexpected(errorf("failed to get extclient {}", droplet.error().text));
  }
  // A droplet without a public entry gives an empty address, used as it is.
  const auto address = cloud::PublicIPv4(*droplet);
  if (!address) {
    return std::unexpected(
        errorf("error retrieving extclient ip address {}", address.error().text));
  }
  if (auto copied = runner.copyTo(config.Key, *address, file, "/etc/wireguard"); !copied) {
    return std::unexpected(errorf("error copying config to extclient {}", copied.error().text));
  }
  auto started = runner.runWithStatus(config.Key, *address, "wg-quick up meshward");
  if (!started) {
    return std::unexpected(
        errorf("error starting wireguard on extclient {}", started.error().text));
  }
  if (started->exitStatus != 0) {
    std::string output = started->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
      output.pop_back();
    }
    return std::unexpected(errorf(
        "error starting wireguard on extclient wg-quick up meshward ended with status {}: {}",
        started->exitStatus, output));
  }
  return {};
}

std::expected<void, Error> RestoreExtClient(const config::Config& config, remote::Runner& runner) {
  const auto droplet = cloud::Name(kMachine, config.Tag, config.DigitalOcean_Token);
  if (!droplet) {
    return std::unexpected(errorf("error getting DO client {}", droplet.error().text));
  }
  const auto address = cloud::PublicIPv4(*droplet);
  if (!address) {
    return std::unexpected(
        errorf("error retrieving extclient ip address {}", address.error().text));
  }
  // A tunnel that is already down or a file that is already gone must not
  // fail the clean-up, so these are warnings. The attribute's key is the
  // command's output, which is empty whenever there is an error.
  if (auto stopped = runner.run(config.Key, *address, "wg-quick down meshward"); !stopped) {
    log::warn("error stopping wireguard on extclient", {{"", stopped.error()}});
  }
  if (auto removed = runner.run(config.Key, *address, "rm /etc/wireguard/meshward.conf");
      !removed) {
    log::warn("error removing wireguard conf on extclient", {{"", removed.error()}});
  }
  return {};
}

}  // namespace mw::scenarios
