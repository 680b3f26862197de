/*
 * Brings the WireGuard tunnel of the external client machine up and takes it down again, over a
 * remote runner. Both directions find the droplet by name and tag, take its public IPv4 address
 * and report that address to the caller before the first remote command. Starting stops at the
 * first error, because each step needs the one before. Restoring goes on after a failed stop, so
 * that the configuration file is still removed, and returns the stop's error at the end.
 */
#include "scenarios/extclient.hpp"

#include <optional>
#include <string>
#include <utility>

#include "cloud/droplet.hpp"
#include "log/logger.hpp"

namespace mw::scenarios {
namespace {

// data() gives a terminated C string here because the view covers a whole string literal.
constexpr const char* kMachine = kExtClientMachine.data();

}  // namespace

remote::Upload configUpload(std::string_view localPath, std::string content) {
  // A WireGuard configuration holds the private key, hence the owner-only mode.
  return remote::Upload{remote::baseName(localPath), 0600, std::move(content)};
}

std::expected<std::string, Error> StartExtClient(const config::Config& config,
                                                 remote::Runner& runner, const remote::Upload& file,
                                                 const AddressFound& found) {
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
  // Called before the copy, so the caller knows the address even when a later step fails. The
  // default, an empty function, is skipped.
  if (found) {
    found(*address);
  }
  if (auto copied = runner.copyTo(config.Key, *address, file, "/etc/wireguard"); !copied) {
    return std::unexpected(errorf("error copying config to extclient {}", copied.error().text));
  }
  auto started = runner.runWithStatus(config.Key, *address, "wg-quick up meshward");
  if (!started) {
    return std::unexpected(
        errorf("error starting wireguard on extclient {}", started.error().text));
  }
  // A command that ran and ended badly is not an error of the runner, so its status is checked
  // separately.
  if (started->exitStatus != 0) {
    std::string output = started->output;
    // Trailing line ends are cut so that the error text does not end in a line break.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
      output.pop_back();
    }
    return std::unexpected(errorf(
        "error starting wireguard on extclient wg-quick up meshward ended with status {}: {}",
        started->exitStatus, output));
  }
  return *address;
}

std::expected<void, Error> RestoreExtClient(const config::Config& config, remote::Runner& runner,
                                            const AddressFound& found) {
  const auto droplet = cloud::Name(kMachine, config.Tag, config.DigitalOcean_Token);
  if (!droplet) {
    return std::unexpected(errorf("error getting DO client {}", droplet.error().text));
  }
  const auto address = cloud::PublicIPv4(*droplet);
  if (!address) {
    return std::unexpected(
        errorf("error retrieving extclient ip address {}", address.error().text));
  }
  // Unlike the start, the clean-up refuses an empty address, before anything is run.
  if (address->empty()) {
    return std::unexpected(
        errorf("error retrieving extclient ip address: the droplet {} has no "
               "public IPv4 address",
               kMachine));
  }
  if (found) {
    found(*address);
  }
  // A tunnel that is already down must not fail the clean-up; a machine that
  // cannot be reached, or a tunnel that stays up, must. The warning's
  // attribute key is the command's output, which is empty on this path.
  std::optional<Error> failure;
  auto stopped = runner.runWithStatus(config.Key, *address, "wg-quick down meshward");
  if (!stopped) {
    log::warn("error stopping wireguard on extclient", {{"", stopped.error()}});
    failure = errorf("error stopping wireguard on extclient {}", stopped.error().text);
  } else if (stopped->exitStatus != 0) {
    // Only the tool's own word that the interface does not exist counts as
    // down: any other answer leaves the tunnel's state unknown.
    auto link = runner.runWithStatus(config.Key, *address, "ip link show meshward");
    if (!link) {
      failure = errorf("error stopping wireguard on extclient {}", link.error().text);
    } else if (link->exitStatus == 0) {
      failure = errorf(
          "error stopping wireguard on extclient: wg-quick down meshward ended with status {} "
          "and the interface meshward is still there",
          stopped->exitStatus);
    } else if (link->output.find("does not exist") == std::string::npos) {
      std::string output = link->output;
      while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
      }
      failure = errorf(
          "error stopping wireguard on extclient: wg-quick down meshward ended with status {} "
          "and ip link show meshward ended with status {}: {}",
          stopped->exitStatus, link->exitStatus, output);
    }
  }
  // This must follow wg-quick down, which reads the same file to know what to undo.
  if (auto removed = runner.run(config.Key, *address, "rm /etc/wireguard/meshward.conf");
      !removed) {
    log::warn("error removing wireguard conf on extclient", {{"", removed.error()}});
  }
  // The stop's error was held back until now so that the removal above could run first.
  if (failure) {
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace mw::scenarios
