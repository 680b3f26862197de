#pragma once
// The mesh inventory: the nodes of one network, each paired with its host, and
// the small host and node queries and updates that go with it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "log/error.hpp"
#include "models/api_host.hpp"
#include "models/api_node.hpp"

namespace mw::meshward {

// A node of the network under test together with the host it runs on. Both
// are copies: a caller may change them freely.
struct Wardagent {
  models::ApiHost Host;
  models::ApiNode Node;
  bool operator==(const Wardagent&) const = default;
};

// {"Host": <host record>, "Node": <node record>}.
void to_json(nlohmann::ordered_json& out, const Wardagent& value);

// All nodes whose network is exactly network, in the server's node order,
// each with its host. Nodes whose host is missing are left out. When either
// list cannot be fetched (the request core has logged why) the error says
// which one.
std::expected<std::vector<Wardagent>, Error> GetWardagent(std::string_view network);

// The pairing step of GetWardagent on lists already fetched. Hosts are looked
// up through an index by ID; with duplicate IDs the first host wins.
std::vector<Wardagent> pairInventory(std::string_view network,
                                     const std::vector<models::ApiNode>& nodes,
                                     const std::vector<models::ApiHost>& hosts);

// A copy of the first host whose ID equals id; when none does, logs "failed to
// find host" and the error is "no host with ID <id>".
std::expected<models::ApiHost, Error> GetHostByID(std::string_view id,
                                                  const std::vector<models::ApiHost>& hosts);

// A copy of the first record whose host name equals name exactly; logs
// nothing. A pure look-up: no record is an answer, not a failure, and each
// caller says in its own words which machine is missing.
std::optional<Wardagent> GetHost(std::string_view name, const std::vector<Wardagent>& list);

// Sets every host's verbosity, one PUT per host, going on after a failure.
// Succeeds when the host list was read and the server accepted every update;
// the error says which of the two failed (and for which hosts).
[[nodiscard]] std::expected<void, Error> SetVerbosity(std::int64_t level);

// Sends the node back to the server under its network and ID; the answer is
// dropped. Succeeds when the server accepted the update.
[[nodiscard]] std::expected<void, Error> UpdateNode(const models::ApiNode& node);

}  // namespace mw::meshward
