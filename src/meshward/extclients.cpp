/*
 * Looks up a network's client ID, registers that client on a gateway's node, fetches its
 * configuration and reads its record back, each as one server request turned into a value or an
 * error. CreateExtClient returns the ID that DownloadExtClientConfig and GetExtClient take, so
 * registration comes first. A downloaded text passes checkClientConfig before it is written to
 * disk or returned. No state is kept between calls beyond the constant ID table.
 */
#include "meshward/extclients.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "config/private_file.hpp"
#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/client_config.hpp"
#include "meshward/outcome.hpp"
#include "meshward/routes.hpp"
#include "models/requests.hpp"

namespace mw::meshward {
namespace {

// One external client per test network, always under the same ID.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kClientIds{{
    {"harbor", "road-warrior"},
    {"harbor4", "road-warrior2"},
    {"harborv6", "road-warrior3"},
    {"meshward", "road-warrior4"},
}};

}  // namespace

// Names are compared whole, so "harbor4" gives "road-warrior2" and is not caught by the "harbor"
// entry before it. The returned view points at a string literal and stays valid for the whole run.
std::optional<std::string_view> clientIdFor(std::string_view network) {
  for (const auto& [name, id] : kClientIds) {
    if (name == network) {
      return id;
    }
  }
  return std::nullopt;
}

std::expected<std::string, Error> CreateExtClient(std::string_view network,
                                                  const Wardagent& gateway) {
  log::info("creating ingress on node", {{"node", gateway.Node.ID}});
  // network only selects the ID. The request path below uses the gateway's own network, so the two
  // arguments should name the same network.
  const auto clientId = clientIdFor(network);
  std::string id(clientId.value_or(""));
  log::info("creating ext client", {{id, network}});
  if (!clientId) {
    log::error("No client ID found for network", {{"network", network}});
    return std::unexpected(errorf("no client ID for network {}", network));
  }
  // The answer is only tested for presence; the ID handed back is the one sent, not one read from
  // the server's reply.
  if (!callapiSecret<models::ApiNode>("POST",
                                      routes::extClient(gateway.Node.Network, gateway.Node.ID),
                                      models::ExtClientRequest{id})) {
    return std::unexpected(errorf("the server did not create client {}", id));
  }
  log::info(fmt::format("Successfully created client '{}'\n", id));
  return id;
}

std::expected<std::string, Error> DownloadExtClientConfig(std::string_view clientId,
                                                          const Wardagent& gateway,
                                                          const std::string& path) {
  log::info("downloading config for", {{gateway.Node.Network, clientId}});
  auto file = download("GET", routes::extClient(gateway.Node.Network, clientId, "/file"));
  if (!file) {
    return std::unexpected(
        errorf("the server did not send the configuration of client {}", clientId));
  }
  log::debug("received file");
  // wg-quick runs it as root on the client: refused files never leave here.
  if (auto checked = checkClientConfig(*file); !checked) {
    return std::unexpected(checked.error());
  }
  // Writing comes after the check, so a refused text cannot replace the configuration already at
  // path.
  if (auto written = config::writePrivateFile(path, *file); !written) {
    return std::unexpected(written.error());
  }
  // This moves the text out of the local result, so it must stay behind the last use of file.
  return std::move(*file);
}

std::expected<models::ExtClient, Error> GetExtClient(std::string_view network,
                                                     std::string_view clientId) {
  // The error text is built before the outcome is known, and answerOr drops it when a record
  // arrived.
  return detail::answerOr(
      callapiSecret<models::ExtClient>("GET", routes::extClient(network, clientId)),
      errorf("could not fetch client {} of network {}", clientId, network));
}

}  // namespace mw::meshward
