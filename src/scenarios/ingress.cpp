/*
 * Turns the host named "ingress" into a gateway, has the server make an external client behind it,
 * starts that client's tunnel and checks the result from both ends. Server calls come in a fixed
 * order, since each needs the one before: gateway, client, config file, running tunnel, client
 * address. A failure in that chain returns at once, while the later checks on tunnel traffic and
 * allowed IPs collect failures so that one run names every machine that fell short. A ChangeWatch
 * spans the client's creation and gets its real test only once the address is known. Nothing here
 * deletes the gateway or the client afterwards.
 */
#include "scenarios/ingress.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "meshward/extclients.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "meshward/ip.hpp"
#include "scenarios/extclient.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/suspects.hpp"
#include "scenarios/watch.hpp"

namespace mw::scenarios {
namespace {

// With the full 30 second limit the handshake is read at 0, 2, ... 30 seconds of waiting, which
// makes 16 reads and 15 sleeps. Time spent in the remote commands is not counted.
constexpr std::chrono::seconds kHandshakePoll{2};
constexpr std::chrono::seconds kHandshakeLimit{30};

// Whether the external client's tunnel carries traffic: within 30 seconds the
// client machine shows a handshake with the gateway. WireGuard shakes hands
// only when traffic flows, so one ping through the tunnel to the gateway's
// mesh address starts it if none has happened yet.
bool tunnelCarriesTraffic(const config::Config& config, Context& context, const std::string& client,
                          const meshward::Wardagent& gateway) {
  auto gatewayKey =
      context.runner.run(config.Key, gateway.Host.EndpointIP, "wg show meshward public-key");
  if (!gatewayKey) {
    log::error("err connecting", {{"machine", gateway.Host.Name}, {"err", gatewayKey.error()}});
    return false;
  }
  // Cuts the line ending off, because the key must equal the peer key in the client's output
  // exactly. Without a line ending find_first_of gives npos and the whole text is kept.
  const std::string key = gatewayKey->substr(0, gatewayKey->find_first_of("\r\n"));
  const std::string& meshText =
      gateway.Node.Address.empty() ? gateway.Node.Address6 : gateway.Node.Address;
  // When the address does not parse no ping is sent, and the loop can still succeed on a handshake
  // that happens by itself.
  const auto mesh = meshward::parseCidr(meshText);
  bool pinged = false;
  std::string handshake;
  std::optional<Error> lastError;
  const std::chrono::seconds limit = pollLimit(context, kHandshakeLimit);
  for (std::chrono::seconds waited{0};; waited += kHandshakePoll) {
    auto shown = context.runner.run(config.Key, client, "wg show meshward latest-handshakes");
    if (shown) {
      // A read that works clears earlier errors, including a failed ping, so the final log carries
      // an error only if nothing succeeded after it.
      lastError.reset();
      handshake = key.empty() ? std::string() : peerValue(*shown, key);
      // WireGuard prints 0 for a peer that has not shaken hands yet, and peerValue gives an empty
      // text for a peer that is not listed; neither counts.
      if (!handshake.empty() && handshake != "0") {
        log::info("extclient shook hands with the gateway",
                  {{"machine", "extclient"}, {"peer", key}, {"handshake", handshake}});
        return true;
      }
    } else {
      lastError = shown.error();
    }
    // Comes after the first read, so a handshake that already exists returns without a ping. The
    // flag is set before the command runs, so a failed ping is not repeated.
    if (!pinged && mesh) {
      pinged = true;
      if (auto sent =
              context.runner.run(config.Key, client, "ping -c 1 -W 2 " + mesh->address.toString());
          !sent) {
        lastError = sent.error();
      }
    }
    // Tested after the read, so the last sleep is always followed by one more look, and a limit of
    // zero still gives one read.
    if (waited >= limit) {
      break;
    }
    context.sleeper.sleep(kHandshakePoll);
  }
  log::error("extclient tunnel carries no traffic",
             {{"machine", "extclient"},
              {"peer", key},
              {"handshake", handshake},
              {"err", lastError ? lastError->text : std::string()}});
  return false;
}

}  // namespace

bool ingresstest(const config::Config& config, Context& context) {
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts",
               {{"test", "ingress"}, {"err", fetched.error()}});
    suspectServer(context, "getnodes", kServerAnswer, "did not give the network's hosts");
    return false;
  }
  const auto& inventory = *fetched;
  nameMachines(context, inventory);
  const auto ingress = meshward::GetHost("ingress", inventory);
  if (!ingress) {
    log::error("did not find ingress host/node");
    return false;
  }
  log::debug("debuging", {{"ingess", *ingress}});
  log::info("creating ingress node");
  if (!meshward::CreateIngress(*ingress)) {
    log::error("the server refused to create the ingress gateway", {{"test", "ingress"}});
    suspectServer(context, "createingress", kServerAnswer, "refused createingress");
    return false;
  }
  // No machine is asked anything before the client exists.
  pause(context, std::chrono::seconds(30));

  // Every machine is logged in to and read before the client is made, and
  // watched from then on; the client's address, which it will list, is
  // known further down.
  std::vector<Watched> watched;
  watched.reserve(inventory.size());
  for (const auto& agent : inventory) {
    watched.push_back({agent.Host.Name, agent.Host.EndpointIP, Read::AllowedIps,
                       [](const std::string&) { return false; }});
  }
  ChangeWatch watch(ChangeWatch::Before{}, context, config.Key, "ingress gateway and client",
                    std::move(watched));
  log::info("creating extclient");
  const auto created = meshward::CreateExtClient(config.Network, *ingress);
  if (!created) {
    log::error("failed to create extclient", {{"test", "ingress"}, {"err", created.error()}});
    suspectServer(context, "createextclient", kServerAnswer, "refused createextclient");
    return false;
  }
  // Called only once the server has said yes; a refusal returns above without it.
  watch.accepted();
  const std::string& clientId = *created;
  // The list of machines is empty because the predicates given so far reject every output, so none
  // could show the change yet.
  watch.settle(std::chrono::seconds(30), {});

  log::info("downloading client config");
  auto downloaded =
      meshward::DownloadExtClientConfig(clientId, *ingress, context.extClientConfigPath);
  if (!downloaded) {
    log::error("failed to download extclient config",
               {{"test", "ingress"}, {"err", downloaded.error()}});
    suspectServer(context, "extclientfile", kServerAnswer,
                  "gave no usable client file: " + downloaded.error().text);
    return false;
  }
  // The upload takes the downloaded contents by move, so downloaded must not be read after this
  // call. The callback names the client machine by the address StartExtClient hands it.
  log::info("copying file to extclient");
  // The bytes just stored go up, not whatever the path names by now.
  const auto started = StartExtClient(
      config, context.runner, configUpload(context.extClientConfigPath, std::move(*downloaded)),
      [&](const std::string& address) {
        nameMachine(context, address, std::string(kExtClientMachine));
      });
  if (!started) {
    log::error("failed to start extclient", {{"test", "ingress"}, {"err", started.error()}});
    suspect(context, std::string(kExtClientMachine), kOwnState,
            "did not bring its tunnel up: " + started.error().text);
    return false;
  }

  // Without the client's address there is nothing to look for: an empty text
  // would be found in any output.
  const auto client = meshward::GetExtClient(ingress->Node.Network, clientId);
  if (!client) {
    log::error("failed to get extclient", {{"test", "ingress"}, {"client", clientId}});
    suspectServer(context, "getextclient", kServerAnswer, "did not give the client it made");
    return false;
  }
  // A client of an IPv6-only network has only its Address6.
  const std::string& expected = client->Address.empty() ? client->Address6 : client->Address;
  if (expected.empty()) {
    log::error("extclient has no address", {{"test", "ingress"}, {"client", clientId}});
    suspectServer(context, "getextclient", kServerAnswer, "gave the client no address");
    return false;
  }
  watch.judgeBy([expected](const std::string& output) { return listsAddress(output, expected); });
  watch.settle(std::chrono::seconds(30));
  watch.finish();

  std::vector<std::string> failures;
  // The tunnel is up; it must also carry traffic, or the allowed IPs below
  // prove only that the server wrote them.
  if (!tunnelCarriesTraffic(config, context, *started, *ingress)) {
    // Both ends are suspected, since a missing handshake does not tell which of them is at fault.
    suspect(context, std::string(kExtClientMachine), kExchange,
            "its tunnel to the gateway carries no traffic");
    suspect(context, ingress->Host.Name, kExchange, "the client's tunnel to it carries no traffic");
    failures.push_back("extclient");
  }
  std::size_t listing = 0;
  for (const auto& agent : inventory) {
    const std::string& name = agent.Host.Name;
    const std::string& ip = agent.Host.EndpointIP;
    log::info(fmt::format("checking that {} @ {} received the update", name, ip));
    auto output = context.runner.run(config.Key, ip, "wg show meshward allowed-ips ");
    if (!output) {
      log::error("err connecting", {{"machine", name}, {"err", output.error()}});
      // A machine that cannot be asked fails the test, but is not suspected here of lacking the
      // address.
      failures.push_back(name);
      continue;
    }
    if (!listsAddress(*output, expected)) {
      log::error("update not received", {{"host", name}, {"output", *output}});
      suspect(context, name, kOwnState, "does not list the external client's address");
      failures.push_back(name);
    } else {
      ++listing;
    }
  }
  // With three hosts and listing at 0 the server is suspected as well. With a single host, one
  // missing entry cannot tell the machine from the server, so only the machine is named.
  if (inventory.size() > 1 && listing == 0) {
    suspectServer(context, "createextclient", kServerAnswer,
                  "accepted createextclient and no machine shows the client");
  }
  // Also holds "extclient" when the tunnel check failed, so success needs both the traffic and
  // every machine's listing.
  if (failures.empty()) {
    log::info("all nodes received the ingress ips");
    return true;
  }
  log::error("not all machines were updated");
  for (const auto& name : failures) {
    log::error("failures", {{"machine", name}});
  }
  return false;
}

}  // namespace mw::scenarios
