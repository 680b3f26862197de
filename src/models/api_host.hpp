#pragma once
// A machine running the mesh agent, as the management server reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_fields.hpp"

namespace mw::models {

// A network address with its mask, written as {"IP": text, "Mask": Base64}.
struct IPNet {
  std::string IP;                                 // empty when absent
  std::optional<std::vector<std::uint8_t>> Mask;  // null when absent
  bool operator==(const IPNet&) const = default;
};

struct Iface {
  std::string Name;
  IPNet Address;
  std::string AddressString;
  bool operator==(const Iface&) const = default;
};

struct ApiHost {
  std::string ID;
  std::int64_t Verbosity = 0;
  std::string FirewallInUse;
  std::string Version;
  std::string Name;
  std::string OS;
  bool Debug = false;
  bool IsStatic = false;
  std::int64_t ListenPort = 0;
  std::int64_t WgPublicListenPort = 0;
  std::int64_t MTU = 0;
  std::optional<std::vector<Iface>> Interfaces;
  std::string DefaultInterface;
  std::string EndpointIP;
  std::string PublicKey;
  std::string MacAddress;
  std::optional<std::vector<std::string>> Nodes;
  bool IsDefault = false;
  bool IsRelayed = false;
  std::string RelayedBy;
  bool IsRelay = false;
  std::optional<std::vector<std::string>> RelayedHosts;
  std::string NatType;
  bool operator==(const ApiHost&) const = default;
};

void to_json(OrderedJson& out, const IPNet& value);
void from_json(const Json& in, IPNet& value);
void to_json(OrderedJson& out, const Iface& value);
void from_json(const Json& in, Iface& value);
void to_json(OrderedJson& out, const ApiHost& value);
void from_json(const Json& in, ApiHost& value);

}  // namespace mw::models
