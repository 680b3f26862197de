#include "scenarios/ping.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "log/logger.hpp"
#include "meshward/addresses.hpp"
#include "meshward/ip.hpp"
#include "scenarios/output_checks.hpp"

namespace mw::scenarios {
namespace {

constexpr const char* kLossTexts[] = {", 10% packet loss", ", 20% packet loss",
                                      ", 30% packet loss"};

struct Shared {
  const config::Config& config;
  Context& context;
  const std::vector<meshward::IpAddress>& destinations;
  const std::map<std::string, std::string>& labels;
  std::mutex mutex;
  std::map<std::string, std::string> failures;  // source host to its failure text
};

void observe(const Shared& shared, const PingObservation& observation) {
  if (shared.context.pingObserver) {
    shared.context.pingObserver(observation);
  }
}

// Pings every destination from one host, one after the other.
void pingFrom(const meshward::Wardagent& source, Shared& shared) {
  const std::string& host = source.Host.Name;
  const std::string& ip = source.Host.EndpointIP;
  log::info("ping from", {{"host", host}, {"ip", ip}});
  std::string failure;
  for (const auto& destination : shared.destinations) {
    const std::string address = destination.toString();
    const auto labelIt = shared.labels.find(address);
    const std::string label = labelIt == shared.labels.end() ? std::string() : labelIt->second;
    if (label == host) {
      continue;
    }
    auto output = shared.context.runner.run(shared.config.Key, ip,
                                            "ping -c 10 " + address + " | grep packet");
    if (!output) {
      log::error("error connecting to host",
                 {{"host", host}, {"ip", ip}, {"test", "ping"}, {"err", output.error()}});
      failure = "unable to connect";
      observe(shared, {host, address, label, std::nullopt, false, output.error().text});
      break;
    }
    const PingOutcome outcome = pingOutcome(*output);
    const auto loss = lossPercent(*output);
    observe(shared, {host, address, label, loss, outcome != PingOutcome::Failed,
                     loss ? std::string() : std::string("no packet loss line in the output")});
    if (outcome == PingOutcome::Lossy) {
      log::warn(
          "packet loss",
          {{"host", host}, {"destination", destination}, {"output", trimOneNewline(*output)}});
    } else if (outcome == PingOutcome::Passed) {
      log::info(
          "ping success",
          {{"host", host}, {"destination", destination}, {"output", trimOneNewline(*output)}});
    } else {
      log::error("failed to ping",
                 {{"host", host}, {"destination", destination}, {"output", *output}});
      // An address that no node claims is named by its own text, so its failure still counts.
      const std::string& name = label.empty() ? address : label;
      failure = failure.empty() ? name : failure + " " + name;
    }
  }
  if (!failure.empty()) {
    const std::lock_guard lock(shared.mutex);
    shared.failures[host] = failure;
  }
}

}  // namespace

std::optional<int> lossPercent(std::string_view output) {
  const auto at = output.find("% packet loss");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  auto begin = at;
  while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') {
    --begin;
  }
  if (begin == at) {
    return std::nullopt;
  }
  int value = 0;
  for (auto i = begin; i < at; ++i) {
    value = value * 10 + (output[i] - '0');
    if (value > 100) {
      return std::nullopt;
    }
  }
  return value;
}

PingOutcome pingOutcome(std::string_view output) {
  for (const char* text : kLossTexts) {
    if (output.find(text) != std::string_view::npos) {
      return PingOutcome::Lossy;
    }
  }
  if (output.find(", 0% packet loss") != std::string_view::npos) {
    return PingOutcome::Passed;
  }
  return PingOutcome::Failed;
}

std::map<std::string, std::string> getMap(const std::vector<meshward::Wardagent>& wardagents) {
  std::map<std::string, std::string> labels;
  for (const auto& agent : wardagents) {
    const auto v4 = meshward::parseCidr(agent.Node.Address);
    if (!v4) {
      continue;
    }
    labels[v4->address.toString()] = agent.Host.Name;
    if (const auto v6 = meshward::parseCidr(agent.Node.Address6)) {
      labels[v6->address.toString()] = agent.Host.Name + "6";
    }
  }
  return labels;
}

bool pingtest(const config::Config& config, Context& context) {
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts",
               {{"network", config.Network}, {"test", "ping"}, {"err", fetched.error()}});
    return false;
  }
  const auto& inventory = *fetched;
  if (inventory.empty()) {
    // Nothing pinged is nothing proven: a misspelt network must not pass.
    log::error("no hosts in network", {{"network", config.Network}, {"test", "ping"}});
    return false;
  }
  const auto labels = getMap(inventory);
  const auto [destinations, error] = meshward::GetWireGuardIPs(config.Network);
  if (error) {
    log::error("unable to get wireguard IP for network",
               {{"network", config.Network}, {"test", "ping"}, {"err", *error}});
    return false;
  }

  Shared shared{config, context, destinations, labels, {}, {}};
  std::vector<std::thread> tasks;
  tasks.reserve(inventory.size());
  for (const auto& agent : inventory) {
    try {
      tasks.push_back(context.startTask([agent, &shared] { pingFrom(agent, shared); }));
    } catch (const std::system_error& e) {
      // A host whose task cannot start has not shown that it reaches anyone.
      log::error("could not start the pings of a host",
                 {{"host", agent.Host.Name}, {"test", "ping"}, {"err", Error{e.what()}}});
      const std::lock_guard lock(shared.mutex);
      shared.failures[agent.Host.Name] = "unable to start";
    }
  }
  for (auto& task : tasks) {
    task.join();
  }

  if (shared.failures.empty()) {
    log::info("all nodes can ping each other");
    return true;
  }
  for (const auto& [host, failure] : shared.failures) {
    log::error("ping failures", {{"host", host}, {"failure", failure}});
  }
  return false;
}

}  // namespace mw::scenarios
