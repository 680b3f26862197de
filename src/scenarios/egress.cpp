#include "scenarios/egress.hpp"

#include <fmt/format.h>

#include <vector>

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/suspects.hpp"
#include "scenarios/watch.hpp"

namespace mw::scenarios {

bool egresstest(const config::Config& config, Context& context) {
  meshward::SetCxt(config.Api, config.Masterkey);
  if (config.Ranges.empty()) {
    // With no range there is nothing to look for on the machines.
    log::error("no egress range configured", {{"test", "egress"}});
    return false;
  }
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts", {{"test", "egress"}, {"err", fetched.error()}});
    suspectServer(context, "getnodes", kServerAnswer, "did not give the network's hosts");
    return false;
  }
  const auto& inventory = *fetched;
  nameMachines(context, inventory);
  const auto egress = meshward::GetHost("egress", inventory);
  if (!egress) {
    log::error("did not find egress host/node");
    return false;
  }
  log::debug("debuging", {{"egress", *egress}});
  const std::string& expected = config.Ranges.front();
  const bool v6 = expected.find(':') != std::string::npos;
  {
    // The others list the range; the gateway forwards.
    std::vector<Watched> machines;
    for (const auto& agent : inventory) {
      if (agent.Host.Name == "egress") {
        machines.push_back({agent.Host.Name, agent.Host.EndpointIP,
                            v6 ? Read::Forwarding6 : Read::Forwarding4,
                            [](const std::string& output) {
                              const auto entries = outputEntries(output);
                              return entries.size() == 1 && entries.front() == "1";
                            }});
      } else {
        machines.push_back(
            {agent.Host.Name, agent.Host.EndpointIP, Read::AllowedIps,
             [expected](const std::string& output) { return listsRange(output, expected); }});
      }
    }
    // The watching logs in and reads every machine before the change.
    ChangeWatch watch(ChangeWatch::Before{}, context, config.Key, "egress gateway",
                      std::move(machines));
    log::info("creating egress gateway");
    if (!meshward::CreateEgress(*egress, config.Ranges)) {
      log::error("the server refused to create the egress gateway", {{"test", "egress"}});
      suspectServer(context, "creategateway", kServerAnswer, "refused creategateway");
      return false;
    }
    watch.accepted();
    watch.settle(std::chrono::seconds(30));
  }

  std::vector<std::string> failures;
  std::size_t peers = 0;
  std::size_t listing = 0;  // the peers that list the range
  for (const auto& agent : inventory) {
    if (agent.Host.Name == "egress") {
      continue;
    }
    const std::string& name = agent.Host.Name;
    const std::string& ip = agent.Host.EndpointIP;
    ++peers;
    log::info(fmt::format("checking that {} @ {} received the update", name, ip));
    auto output = context.runner.run(config.Key, ip, "wg show meshward allowed-ips");
    if (!output) {
      log::error("err connecting to", {{"host", name}, {"err", output.error()}});
      failures.push_back(name);
      continue;
    }
    if (!listsRange(*output, expected)) {
      log::error("update not received", {{"machine", name}, {"output", *output}});
      suspect(context, name, kOwnState, "does not route the egress range to the gateway");
      failures.push_back(name);
    } else {
      ++listing;
    }
  }
  if (peers > 1 && listing == 0) {
    suspectServer(context, "creategateway", kServerAnswer,
                  "accepted creategateway and no machine shows the gateway");
  }
  // The others route the range to the gateway; the gateway itself must have
  // taken its part too, or nothing it is sent goes further.
  const std::string forwarding =
      !v6 ? "sysctl -n net.ipv4.ip_forward" : "sysctl -n net.ipv6.conf.all.forwarding";
  const std::string& gatewayIp = egress->Host.EndpointIP;
  log::info(fmt::format("checking that the gateway egress @ {} forwards", gatewayIp));
  if (auto output = context.runner.run(config.Key, gatewayIp, forwarding); !output) {
    log::error("err connecting to", {{"host", "egress"}, {"err", output.error()}});
    failures.emplace_back("egress");
  } else if (const auto entries = outputEntries(*output);
             entries.size() != 1 || entries.front() != "1") {
    log::error("gateway does not forward", {{"machine", "egress"}, {"output", *output}});
    suspect(context, egress->Host.Name, kOwnState, "is the gateway and does not forward");
    failures.emplace_back("egress");
  }
  if (failures.empty()) {
    log::info("all nodes received the egress range");
    return true;
  }
  log::error("not all machines were updated");
  for (const auto& name : failures) {
    log::error("Failures", {{"machine", name}});
  }
  return false;
}

}  // namespace mw::scenarios
