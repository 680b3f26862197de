#pragma once
// Egress, ingress, relay and internet gateways: created and removed through
// the server. Each succeeds when the server accepted the change (status 200
// and a readable answer); the request core logs the reason of a refusal, the
// error names the change that was not made, and callers still check the
// machines afterwards.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"
#include "meshward/inventory.hpp"

namespace mw::meshward {

// Makes node an egress gateway for ranges, with NAT always on.
[[nodiscard]] std::expected<void, Error> CreateEgress(const Wardagent& node,
                                                      const std::vector<std::string>& ranges);
// The removals log "deleted ... from node " only once the server accepted them.
[[nodiscard]] std::expected<void, Error> DeleteEgress(std::string_view nodeId,
                                                      std::string_view network);

[[nodiscard]] std::expected<void, Error> CreateIngress(const Wardagent& node);
[[nodiscard]] std::expected<void, Error> DeleteIngress(std::string_view nodeId,
                                                       std::string_view network);

// relay carries the traffic of exactly one node, relayed.
[[nodiscard]] std::expected<void, Error> CreateRelay(const Wardagent& relay,
                                                     const Wardagent& relayed);
[[nodiscard]] std::expected<void, Error> DeleteRelay(const Wardagent& node);

// gateway carries the internet traffic of exactly one node, client.
[[nodiscard]] std::expected<void, Error> CreateInternetGateway(const Wardagent& gateway,
                                                               const Wardagent& client);
[[nodiscard]] std::expected<void, Error> DeleteInternetGateway(const Wardagent& gateway);

}  // namespace mw::meshward
