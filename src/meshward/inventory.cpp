/*
 * Fetches the server's node and host lists and joins them into records that hold a node and its
 * host, then offers look-ups and updates on such data. GetWardagent does the fetching and leaves
 * the join to pairInventory, which needs no server. The look-ups work on lists the caller already
 * holds, so they show the state at the time of the fetch. SetVerbosity and UpdateNode write whole
 * records back, so a stale copy sends its old fields along.
 */
#include "meshward/inventory.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/outcome.hpp"
#include "meshward/routes.hpp"

namespace mw::meshward {
namespace {

// Shared by the pairing and by GetHostByID, so both report a missing host with the same message
// and the same func field.
void logHostMissing() {
  log::error("failed to find host", {{"func", "GetHostByID"}});
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Wardagent& value) {
  out = nlohmann::ordered_json::object();
  out["Host"] = value.Host;
  out["Node"] = value.Node;
}

std::vector<Wardagent> pairInventory(std::string_view network,
                                     const std::vector<models::ApiNode>& nodes,
                                     const std::vector<models::ApiHost>& hosts) {
  // emplace keeps the first host of an ID, as a walk in list order would find it.
  std::unordered_map<std::string_view, const models::ApiHost*> byId;
  // The index holds views of the ID strings and pointers into hosts, not copies. It is valid only
  // while hosts stays unchanged, and it must not outlive this call.
  byId.reserve(hosts.size());
  for (const auto& host : hosts) {
    byId.emplace(host.ID, &host);
  }
  std::vector<Wardagent> inventory;
  for (const auto& node : nodes) {
    if (node.Network != network) {
      continue;
    }
    const auto found = byId.find(node.HostID);
    if (found == byId.end()) {
      logHostMissing();
      continue;
    }
    // Copies both records, so the result does not depend on the input lists. Two nodes on the same
    // host each get their own copy of it.
    inventory.push_back(Wardagent{*found->second, node});
  }
  return inventory;
}

// Both requests are sent before either answer is tested, so when both fail the error names the
// node list.
std::expected<std::vector<Wardagent>, Error> GetWardagent(std::string_view network) {
  const auto nodes = callapi<std::vector<models::ApiNode>>("GET", "/api/nodes");
  const auto hosts = callapi<std::vector<models::ApiHost>>("GET", "/api/hosts");
  if (!nodes) {
    return std::unexpected(Error{"could not fetch the node list"});
  }
  if (!hosts) {
    return std::unexpected(Error{"could not fetch the host list"});
  }
  return pairInventory(network, *nodes, *hosts);
}

std::expected<models::ApiHost, Error> GetHostByID(std::string_view id,
                                                  const std::vector<models::ApiHost>& hosts) {
  for (const auto& host : hosts) {
    if (host.ID == id) {
      return host;
    }
  }
  logHostMissing();
  return std::unexpected(errorf("no host with ID {}", id));
}

std::optional<Wardagent> GetHost(std::string_view name, const std::vector<Wardagent>& list) {
  for (const auto& record : list) {
    if (record.Host.Name == name) {
      return record;
    }
  }
  return std::nullopt;
}

std::expected<void, Error> SetVerbosity(std::int64_t level) {
  auto hosts = callapi<std::vector<models::ApiHost>>("GET", "/api/hosts");
  if (!hosts) {
    return std::unexpected(Error{"could not fetch the host list"});
  }
  std::vector<std::string> refused;
  // Iterates by non-const reference because the fetched record itself is changed and sent back
  // whole, with its other fields as the server gave them.
  for (auto& host : *hosts) {
    host.Verbosity = level;
    if (!callapi<models::ApiHost>("PUT", routes::host(host.ID), host)) {
      refused.push_back(host.ID);
    }
  }
  // With three hosts and the second one refused, the error says 1 of 3 hosts and gives that host's
  // ID; the third was still updated. An empty host list counts as success.
  if (!refused.empty()) {
    return std::unexpected(errorf("the server did not set the verbosity of {} of {} hosts: {}",
                                  refused.size(), hosts->size(), fmt::join(refused, ", ")));
  }
  return {};
}

// Path and body come from the same record, so changing ID or Network in a copy also changes which
// node is addressed.
std::expected<void, Error> UpdateNode(const models::ApiNode& node) {
  return detail::acceptedOr(
      callapi<models::ApiNode>("PUT", routes::node(node.Network, node.ID), node),
      errorf("the server did not update node {} of network {}", node.ID, node.Network));
}

}  // namespace mw::meshward
