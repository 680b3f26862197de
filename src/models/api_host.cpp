/*
 * Converts host records, their interfaces and their addresses between C++ structs and JSON. The
 * conversions nest: a host handles its list of interfaces, and each interface handles one address.
 * Every decoder resets its target first and returns early when beginObject yields false, so the
 * target then holds only default values. Bad input is raised as DecodeError, which decode() in
 * codec.hpp catches and returns as an error value.
 */
#include "models/api_host.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace mw::models {

using detail::read;

void to_json(OrderedJson& out, const IPNet& value) {
  out = OrderedJson::object();
  out["IP"] = value.IP;
  out["Mask"] = detail::bytesJson(value.Mask);
}

void from_json(const Json& in, IPNet& value) {
  value = IPNet{};
  if (!detail::beginObject(in, "address")) {
    return;
  }
  read(in, "IP", value.IP);
  // An empty text counts as "no address" and skips the check, so a record without an IP still
  // decodes.
  if (!value.IP.empty()) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results inet_pton can write. The
    // bytes are then dropped: only the verdict matters, and IP keeps the text as received.
    unsigned char buffer[16];
    if (inet_pton(AF_INET, value.IP.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, value.IP.c_str(), buffer) != 1) {
      throw DecodeError(fmt::format("invalid IP address: {}", value.IP));
    }
  }
  detail::readBytes(in, "Mask", value.Mask);
}

void to_json(OrderedJson& out, const Iface& value) {
  out = OrderedJson::object();
  out["name"] = value.Name;
  out["address"] = value.Address;
  out["addressString"] = value.AddressString;
}

void from_json(const Json& in, Iface& value) {
  value = Iface{};
  if (!detail::beginObject(in, "interface")) {
    return;
  }
  read(in, "name", value.Name);
  // Without this member the address keeps the defaults set by the reset above.
  if (const Json* address = detail::member(in, "address"); address != nullptr) {
    from_json(*address, value.Address);
  }
  read(in, "addressString", value.AddressString);
}

void to_json(OrderedJson& out, const ApiHost& value) {
  out = OrderedJson::object();
  out["id"] = value.ID;
  out["verbosity"] = value.Verbosity;
  out["firewallinuse"] = value.FirewallInUse;
  out["version"] = value.Version;
  out["name"] = value.Name;
  out["os"] = value.OS;
  out["debug"] = value.Debug;
  out["isstatic"] = value.IsStatic;
  out["listenport"] = value.ListenPort;
  out["wg_public_listen_port"] = value.WgPublicListenPort;
  out["mtu"] = value.MTU;
  // An unset list is written as null and an empty one as [], so the two stay distinct in the JSON.
  if (value.Interfaces) {
    out["interfaces"] = *value.Interfaces;
  } else {
    out["interfaces"] = nullptr;
  }
  out["defaultinterface"] = value.DefaultInterface;
  out["endpointip"] = value.EndpointIP;
  out["publickey"] = value.PublicKey;
  out["macaddress"] = value.MacAddress;
  out["nodes"] = detail::listJson(value.Nodes);
  out["isdefault"] = value.IsDefault;
  out["isrelayed"] = value.IsRelayed;
  out["relayed_by"] = value.RelayedBy;
  out["isrelay"] = value.IsRelay;
  out["relay_hosts"] = detail::listJson(value.RelayedHosts);
  out["nat_type"] = value.NatType;
}

void from_json(const Json& in, ApiHost& value) {
  value = ApiHost{};
  if (!detail::beginObject(in, "host")) {
    return;
  }
  read(in, "id", value.ID);
  read(in, "verbosity", value.Verbosity);
  read(in, "firewallinuse", value.FirewallInUse);
  read(in, "version", value.Version);
  read(in, "name", value.Name);
  read(in, "os", value.OS);
  read(in, "debug", value.Debug);
  read(in, "isstatic", value.IsStatic);
  read(in, "listenport", value.ListenPort);
  read(in, "wg_public_listen_port", value.WgPublicListenPort);
  read(in, "mtu", value.MTU);
  // A missing member and an explicit null both leave Interfaces unset; any other value that is not
  // an array throws.
  if (const Json* list = detail::member(in, "interfaces"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      throw DecodeError(fmt::format("cannot decode {} into member \"interfaces\" of type list",
                                    detail::typeName(*list)));
    }
    // Elements are collected in a local list, so Interfaces stays unset if one of them throws. An
    // empty array still sets it, to an empty list.
    std::vector<Iface> interfaces;
    for (const auto& element : *list) {
      Iface iface;
      from_json(element, iface);
      interfaces.push_back(std::move(iface));
    }
    value.Interfaces = std::move(interfaces);
  }
  read(in, "defaultinterface", value.DefaultInterface);
  read(in, "endpointip", value.EndpointIP);
  read(in, "publickey", value.PublicKey);
  read(in, "macaddress", value.MacAddress);
  read(in, "nodes", value.Nodes);
  read(in, "isdefault", value.IsDefault);
  read(in, "isrelayed", value.IsRelayed);
  read(in, "relayed_by", value.RelayedBy);
  read(in, "isrelay", value.IsRelay);
  // The key is "relay_hosts" although the field is RelayedHosts; to_json uses the same spelling,
  // and the two must change together.
  read(in, "relay_hosts", value.RelayedHosts);
  read(in, "nat_type", value.NatType);
}

}  // namespace mw::models
