#include "suite/diagnostics.hpp"

#include <fstream>
#include <string_view>
#include <thread>

#include "cloud/droplet.hpp"

namespace mw::suite {
namespace {

// "wg show ... dump" starts with the interface's private key, and each peer
// line carries its preshared key second: neither belongs in a file.
std::string hideKeys(const std::string& dump) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start < dump.size()) {
    auto end = dump.find('\n', start);
    const bool last = end == std::string::npos;
    std::string line = dump.substr(start, last ? std::string::npos : end - start);
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const auto tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) {
        break;
      }
      at = tab + 1;
    }
    const size_t secret = first ? 0 : 1;
    if (fields.size() > secret && fields[secret] != "(none)" && !fields[secret].empty()) {
      fields[secret] = "(hidden)";
    }
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
      joined += (i == 0 ? "" : "\t") + fields[i];
    }
    out += joined + (last ? "" : "\n");
    first = false;
    start = last ? dump.size() : end + 1;
  }
  return out;
}

std::string machineReport(const config::Config& config, remote::Runner& runner,
                          const Machine& machine) {
  if (machine.address.empty()) {
    return "could not reach " + machine.name + ": " + machine.missing + "\n";
  }
  std::string text;
  for (const char* command : kDiagnosticCommands) {
    auto output = runner.run(config.Key, machine.address, command);
    if (!output) {
      // Every command opens its own connection; the first failure says it all.
      return "could not reach " + machine.name + " at " + machine.address + ": " +
             output.error().text + "\n" + text;
    }
    if (std::string_view(command).starts_with("wg show")) {
      *output = hideKeys(*output);
    }
    text += "$ " + std::string(command) + "\n" + *output;
    if (!output->empty() && output->back() != '\n') {
      text += "\n";
    }
    text += "\n";
  }
  return text;
}

}  // namespace

std::string fileName(const std::string& name) {
  std::string out = name.empty() ? "_" : name;
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) {
      c = '_';
    }
  }
  if (out.front() == '.') {
    out.front() = '_';
  }
  return out;
}

std::vector<Machine> diagnosticMachines(const config::Config& config) {
  std::vector<Machine> machines;
  if (auto inventory = meshward::GetWardagent(config.Network); !inventory) {
    // Without the inventory the mesh hosts are unknown: one file says why.
    machines.push_back(Machine{
        "inventory", "", "the network's inventory could not be read: " + inventory.error().text});
  } else {
    for (const auto& agent : *inventory) {
      machines.push_back(Machine{agent.Host.Name, agent.Host.EndpointIP,
                                 agent.Host.EndpointIP.empty() ? "no endpoint address" : ""});
    }
  }
  Machine client{"extclient", "", ""};
  if (auto droplet = cloud::Name("extclient", config.Tag, config.DigitalOcean_Token); !droplet) {
    client.missing = "droplet extclient not found: " + droplet.error().text;
  } else if (auto ip = cloud::PublicIPv4(*droplet); !ip || ip->empty()) {
    client.missing = "droplet extclient has no public IPv4 address";
  } else {
    client.address = *ip;
  }
  machines.push_back(client);
  return machines;
}

std::vector<std::filesystem::path> collectDiagnostics(const config::Config& config,
                                                      remote::Runner& runner,
                                                      const std::vector<Machine>& machines,
                                                      const std::filesystem::path& dir) {
  std::vector<std::string> reports(machines.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(machines.size());
    for (size_t i = 0; i < machines.size(); ++i) {
      tasks.emplace_back([&, i] { reports[i] = machineReport(config, runner, machines[i]); });
    }
  }
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  for (size_t i = 0; i < machines.size(); ++i) {
    // Two machines may share a name; the second keeps its own file.
    auto path = dir / (fileName(machines[i].name) + ".txt");
    for (int n = 2; std::filesystem::exists(path); ++n) {
      path = dir / (fileName(machines[i].name) + "-" + std::to_string(n) + ".txt");
    }
    std::ofstream out(path, std::ios::binary);
    out << reports[i];
    if (out.flush()) {
      files.push_back(path);
    }
  }
  return files;
}

std::vector<std::string> leftBehind(const std::vector<meshward::Wardagent>& inventory) {
  auto nameOf = [&](const std::string& nodeId) {
    for (const auto& agent : inventory) {
      if (agent.Node.ID == nodeId) {
        return agent.Host.Name;
      }
    }
    return "node " + nodeId;
  };
  std::vector<std::string> items;
  for (const auto& agent : inventory) {
    const auto& node = agent.Node;
    const auto& host = agent.Host.Name;
    if (node.IsEgressGateway) {
      std::string ranges;
      for (const auto& range : node.EgressGatewayRanges.value_or(std::vector<std::string>{})) {
        ranges += (ranges.empty() ? "" : ", ") + range;
      }
      items.push_back("egress gateway on " + host + (ranges.empty() ? "" : " (" + ranges + ")"));
    }
    if (node.IsIngressGateway) {
      items.push_back("ingress gateway on " + host);
    }
    if (node.IsRelay) {
      std::string relayed;
      for (const auto& id : node.RelayedNodes.value_or(std::vector<std::string>{})) {
        relayed += (relayed.empty() ? "" : ", ") + nameOf(id);
      }
      items.push_back("relay on " + host + (relayed.empty() ? "" : " for " + relayed));
    }
    if (!node.InternetGateway.empty()) {
      items.push_back("internet gateway " + nameOf(node.InternetGateway) + " for " + host);
    }
  }
  return items;
}

}  // namespace mw::suite
