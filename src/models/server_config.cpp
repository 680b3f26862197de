#include "models/server_config.hpp"

#include <fmt/format.h>

namespace mw::models {

using detail::read;

void to_json(OrderedJson& out, const StunServer& value) {
  out = OrderedJson::object();
  out["domain"] = value.Domain;
  out["port"] = value.Port;
}

void from_json(const Json& in, StunServer& value) {
  value = StunServer{};
  if (!detail::beginObject(in, "STUN server")) {
    return;
  }
  read(in, "domain", value.Domain);
  read(in, "port", value.Port);
}

void to_json(OrderedJson& out, const ServerConfig& value) {
  out = OrderedJson::object();
  out["CoreDNSAddr"] = value.CoreDNSAddr;
  out["API"] = value.API;
  out["APIPort"] = value.APIPort;
  out["DNSMode"] = value.DNSMode;
  out["Version"] = value.Version;
  out["MQPort"] = value.MQPort;
  out["MQUserName"] = value.MQUserName;
  out["MQPassword"] = value.MQPassword;
  out["Server"] = value.Server;
  out["Broker"] = value.Broker;
  out["Is_EE"] = value.Is_EE;
  out["StunPort"] = value.StunPort;
  if (value.StunList) {
    out["StunList"] = *value.StunList;
  } else {
    out["StunList"] = nullptr;
  }
  out["TrafficKey"] = detail::bytesJson(value.TrafficKey);
  out["TurnDomain"] = value.TurnDomain;
  out["TurnPort"] = value.TurnPort;
  out["UseTurn"] = value.UseTurn;
}

void from_json(const Json& in, ServerConfig& value) {
  value = ServerConfig{};
  if (!detail::beginObject(in, "server information")) {
    return;
  }
  read(in, "CoreDNSAddr", value.CoreDNSAddr);
  read(in, "API", value.API);
  read(in, "APIPort", value.APIPort);
  read(in, "DNSMode", value.DNSMode);
  read(in, "Version", value.Version);
  read(in, "MQPort", value.MQPort);
  read(in, "MQUserName", value.MQUserName);
  read(in, "MQPassword", value.MQPassword);
  read(in, "Server", value.Server);
  read(in, "Broker", value.Broker);
  read(in, "Is_EE", value.Is_EE);
  read(in, "StunPort", value.StunPort);
  if (const Json* list = detail::member(in, "StunList"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      throw DecodeError(fmt::format("cannot decode {} into member \"StunList\" of type list",
                                    detail::typeName(*list)));
    }
    std::vector<StunServer> servers;
    for (const auto& element : *list) {
      StunServer server;
      from_json(element, server);
      servers.push_back(std::move(server));
    }
    value.StunList = std::move(servers);
  }
  detail::readBytes(in, "TrafficKey", value.TrafficKey);
  read(in, "TurnDomain", value.TurnDomain);
  read(in, "TurnPort", value.TurnPort);
  read(in, "UseTurn", value.UseTurn);
}

}  // namespace mw::models
