#pragma once
// An external (road-warrior) client attached to an ingress gateway.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/json_fields.hpp"

namespace mw::models {

struct ExtClient {
  std::string ClientID;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Network;
  std::string DNS;
  std::string Address;
  std::string Address6;
  std::optional<std::vector<std::string>> ExtraAllowedIPs;
  std::string IngressGatewayID;
  std::string IngressGatewayEndpoint;
  std::int64_t LastModified = 0;
  bool Enabled = false;
  std::string OwnerID;
  // A set of node IDs, written as an object whose members each hold {}.
  std::optional<std::vector<std::string>> DeniedACLs;
  bool operator==(const ExtClient&) const = default;
};

void to_json(OrderedJson& out, const ExtClient& value);
void from_json(const Json& in, ExtClient& value);

}  // namespace mw::models
