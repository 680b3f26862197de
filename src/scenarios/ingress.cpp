#include "scenarios/ingress.hpp"

#include <fmt/format.h>

#include <vector>

#include "log/logger.hpp"
#include "meshward/extclients.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/extclient.hpp"
#include "scenarios/output_checks.hpp"

namespace mw::scenarios {

bool ingresstest(const config::Config& config, Context& context) {
  const auto inventory = meshward::GetWardagent(config.Network);
  const auto ingress = meshward::GetHost("ingress", inventory);
  if (!ingress) {
    log::error("did not find ingress host/node");
    return false;
  }
  log::debug("debuging", {{"ingess", *ingress}});
  log::info("creating ingress node");
  meshward::CreateIngress(*ingress);
  context.sleeper.sleep(std::chrono::seconds(30));

  log::info("creating extclient");
  const std::string clientId = meshward::CreateExtClient(config.Network, *ingress);
  context.sleeper.sleep(std::chrono::seconds(30));

  log::info("downloading client config");
  if (auto downloaded =
          meshward::DownloadExtClientConfig(clientId, *ingress, context.extClientConfigPath);
      !downloaded) {
    log::error("failed to download extclient config",
               {{"test", "ingress"}, {"err", downloaded.error()}});
    return false;
  }
  log::info("copying file to extclient");
  if (auto started = StartExtClient(config, context.runner, context.extClientConfigPath);
      !started) {
    log::error("failed to start extclient", {{"test", "ingress"}, {"err", started.error()}});
    return false;
  }

  // Without the client's address there is nothing to look for: an empty text
  // would be found in any output.
  const auto client = meshward::GetExtClient(ingress->Node.Network, clientId);
  if (!client) {
    log::error("failed to get extclient", {{"test", "ingress"}, {"client", clientId}});
    return false;
  }
  if (client->Address.empty()) {
    log::error("extclient has no address", {{"test", "ingress"}, {"client", clientId}});
    return false;
  }
  const std::string& expected = client->Address;
  context.sleeper.sleep(std::chrono::seconds(30));

  std::vector<std::string> failures;
  for (const auto& agent : inventory) {
    const std::string& name = agent.Host.Name;
    const std::string& ip = agent.Host.EndpointIP;
    log::info(fmt::format("checking that {} @ {} received the update", name, ip));
    auto output = context.runner.run(config.Key, ip, "wg show meshward allowed-ips ");
    if (!output) {
      log::error("err connecting", {{"machine", name}, {"err", output.error()}});
      failures.push_back(name);
      continue;
    }
    if (!listsAddress(*output, expected)) {
      log::error("update not received", {{"host", name}, {"output", *output}});
      failures.push_back(name);
    }
  }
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
