#pragma once
// Egress, ingress, relay and internet gateways: created and removed through
// the server. Each reports whether the server accepted the change (status
// 200); the request core logs the reason of a refusal, and callers still
// check the machines afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "meshward/inventory.hpp"

namespace mw::meshward {

// Makes node an egress gateway for ranges, with NAT always on.
[[nodiscard]] bool CreateEgress(const Wardagent& node, const std::vector<std::string>& ranges);
// The removals log "deleted ... from node " only once the server accepted them.
[[nodiscard]] bool DeleteEgress(std::string_view nodeId, std::string_view network);

[[nodiscard]] bool CreateIngress(const Wardagent& node);
[[nodiscard]] bool DeleteIngress(std::string_view nodeId, std::string_view network);

// relay carries the traffic of exactly one node, relayed.
[[nodiscard]] bool CreateRelay(const Wardagent& relay, const Wardagent& relayed);
[[nodiscard]] bool DeleteRelay(const Wardagent& node);

// gateway carries the internet traffic of exactly one node, client.
[[nodiscard]] bool CreateInternetGateway(const Wardagent& gateway, const Wardagent& client);
[[nodiscard]] bool DeleteInternetGateway(const Wardagent& gateway);

}  // namespace mw::meshward
