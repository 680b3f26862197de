#pragma once
// The membership of one host in one network.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_fields.hpp"

namespace mw::models {

struct ApiNode {
  std::string ID;      // left out of the encoding when empty
  std::string HostID;  // left out of the encoding when empty
  std::string Address;
  std::string Address6;
  std::string LocalAddress;
  std::optional<std::vector<std::string>> AllowedIPs;
  std::int32_t PersistentKeepalive = 0;
  std::int64_t LastModified = 0;
  std::int64_t ExpirationDateTime = 0;
  std::int64_t LastCheckIn = 0;
  std::int64_t LastPeerUpdate = 0;
  std::string Network;
  std::string NetworkRange;
  std::string NetworkRange6;
  bool IsRelayed = false;
  bool IsRelay = false;
  std::string RelayedBy;
  std::optional<std::vector<std::string>> RelayedNodes;
  bool IsEgressGateway = false;
  bool IsIngressGateway = false;
  std::optional<std::vector<std::string>> EgressGatewayRanges;
  bool EgressGatewayNatEnabled = false;
  std::string FailoverNode;
  bool DNSOn = false;
  std::string IngressDns;
  std::string Server;
  std::string InternetGateway;
  bool Connected = false;
  bool PendingDelete = false;
  std::string DefaultACL;  // left out of the encoding when empty
  bool Failover = false;
  bool operator==(const ApiNode&) const = default;
};

void to_json(OrderedJson& out, const ApiNode& value);
void from_json(const Json& in, ApiNode& value);

}  // namespace mw::models
