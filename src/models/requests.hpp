#pragma once
// Request bodies of the gateway, relay, internet-gateway and external-client
// operations.

#include <optional>
#include <string>
#include <vector>

#include "models/json_fields.hpp"

namespace mw::models {

struct EgressGatewayRequest {
  std::string NodeID;
  std::string NetID;
  std::string NatEnabled;
  std::optional<std::vector<std::string>> Ranges;
  bool operator==(const EgressGatewayRequest&) const = default;
};

struct RelayRequest {
  std::string NodeID;
  std::string NetID;
  std::optional<std::vector<std::string>> RelayedNodes;  // node IDs, under "relayaddrs"
  bool operator==(const RelayRequest&) const = default;
};

// Body of internet-gateway creation.
struct InetGatewayRequest {
  std::optional<std::vector<std::string>> InetNodeClientIDs;
  bool operator==(const InetGatewayRequest&) const = default;
};

// Body of external-client creation.
struct ExtClientRequest {
  std::string Clientid;
  bool operator==(const ExtClientRequest&) const = default;
};

void to_json(OrderedJson& out, const EgressGatewayRequest& value);
void from_json(const Json& in, EgressGatewayRequest& value);
void to_json(OrderedJson& out, const RelayRequest& value);
void from_json(const Json& in, RelayRequest& value);
void to_json(OrderedJson& out, const InetGatewayRequest& value);
void from_json(const Json& in, InetGatewayRequest& value);
void to_json(OrderedJson& out, const ExtClientRequest& value);
void from_json(const Json& in, ExtClientRequest& value);

}  // namespace mw::models
