#pragma once
// Egress, ingress, relay and internet gateways: created and removed through
// the server. None of these reports the outcome; the request core logs any
// failure and callers check the machines afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "meshward/inventory.hpp"

namespace mw::meshward {

// Makes node an egress gateway for ranges, with NAT always on.
void CreateEgress(const Wardagent& node, const std::vector<std::string>& ranges);
void DeleteEgress(std::string_view nodeId, std::string_view network);

void CreateIngress(const Wardagent& node);
void DeleteIngress(std::string_view nodeId, std::string_view network);

// relay carries the traffic of exactly one node, relayed.
void CreateRelay(const Wardagent& relay, const Wardagent& relayed);
void DeleteRelay(const Wardagent& node);

// gateway carries the internet traffic of exactly one node, client.
void CreateInternetGateway(const Wardagent& gateway, const Wardagent& client);
void DeleteInternetGateway(const Wardagent& gateway);

}  // namespace mw::meshward
