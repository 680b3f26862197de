#pragma once
// The server information record; its JSON keys are the field names themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_fields.hpp"

namespace mw::models {

struct StunServer {
  std::string Domain;
  std::int64_t Port = 0;
  bool operator==(const StunServer&) const = default;
};

struct ServerConfig {
  std::string CoreDNSAddr;
  std::string API;
  std::string APIPort;
  std::string DNSMode;
  std::string Version;
  std::string MQPort;
  std::string MQUserName;
  std::string MQPassword;
  std::string Server;
  std::string Broker;
  bool Is_EE = false;  // NOLINT(readability-identifier-naming): the server's own name
  std::int64_t StunPort = 0;
  std::optional<std::vector<StunServer>> StunList;
  std::optional<std::vector<std::uint8_t>> TrafficKey;
  std::string TurnDomain;
  std::int64_t TurnPort = 0;
  bool UseTurn = false;
  bool operator==(const ServerConfig&) const = default;
};

void to_json(OrderedJson& out, const StunServer& value);
void from_json(const Json& in, StunServer& value);
void to_json(OrderedJson& out, const ServerConfig& value);
void from_json(const Json& in, ServerConfig& value);

}  // namespace mw::models
