#include "scenarios/relay.hpp"

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "meshward/ip.hpp"
#include "meshward/server.hpp"
#include "scenarios/peer_update.hpp"

namespace mw::scenarios {

bool relaytest(const config::Config& config, Context& context) {
  meshward::SetCxt(config.Api, config.Masterkey);
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts", {{"test", "relay"}, {"err", fetched.error()}});
    return false;
  }
  const auto& inventory = *fetched;
  const auto relay = meshward::GetHost("relay", inventory);
  if (!relay) {
    log::error("did not find relay wardagent", {{"test", "relay"}});
    return false;
  }
  const auto relayed = meshward::GetHost("relayed", inventory);
  if (!relayed) {
    log::error("did not find relayed wardagent", {{"test", "relay"}});
    return false;
  }
  log::info("creating relay");
  const auto server = meshward::ServerConfig();
  if (!server) {
    // Without the server information there is no telling whether relays exist.
    log::error("could not get server information", {{"test", "relay"}});
    return false;
  }
  if (!server->Is_EE) {
    log::warn("server is not EE, skipping ...", {{"test", "relay"}});
    return true;
  }
  if (!meshward::CreateRelay(*relay, *relayed)) {
    // Pings over the direct path would prove nothing about a relay.
    log::error("the server refused to create the relay", {{"test", "relay"}});
    return false;
  }
  const auto egress = meshward::GetHost("egress", inventory);
  if (!egress) {
    log::error("did not find egress wardagent", {{"test", "relay"}});
    return false;
  }

  const bool v6 = config.Network == kIpv6Network;
  log::info("ping egress from relayed");
  const std::string& egressText = v6 ? egress->Node.Address6 : egress->Node.Address;
  const auto egressAddress = meshward::parseCidr(egressText);
  if (!egressAddress) {
    log::error("failed to parse egress address", {{"address", egressText}});
    return false;
  }
  bool firstPassed = false;
  auto first = context.runner.run(config.Key, relayed->Host.EndpointIP,
                                  "ping -c 3 " + egressAddress->address.toString());
  if (!first) {
    log::error("error connecting to relayed", {{"err", first.error()}});
  } else if (first->find("3 received") == std::string::npos) {
    log::error("failed to ping egress from relayed", {{"output", *first}});
  } else {
    firstPassed = true;
  }

  log::info("ping relayed from egress");
  const std::string& relayedText = v6 ? relayed->Node.Address6 : relayed->Node.Address;
  const auto relayedAddress = meshward::parseCidr(relayedText);
  if (!relayedAddress) {
    log::error("failed to parse relayed address", {{"address", relayedText}, {"test", "relay"}});
    return false;
  }
  auto second = context.runner.run(config.Key, egress->Host.EndpointIP,
                                   "ping -c 3 " + relayedAddress->address.toString());
  if (!second) {
    log::error("error connecting to egress", {{"test", "relay"}, {"err", second.error()}});
    return false;
  }
  if (second->find("3 received") == std::string::npos) {
    log::error("failed to ping relayed from egress", {{"test", "relay"}, {"output", *second}});
    return false;
  }
  return firstPassed;
}

}  // namespace mw::scenarios
