#include "models/requests.hpp"

namespace mw::models {

using detail::read;

void to_json(OrderedJson& out, const EgressGatewayRequest& value) {
  out = OrderedJson::object();
  out["nodeid"] = value.NodeID;
  out["netid"] = value.NetID;
  out["natenabled"] = value.NatEnabled;
  out["ranges"] = detail::listJson(value.Ranges);
}

void from_json(const Json& in, EgressGatewayRequest& value) {
  value = EgressGatewayRequest{};
  if (!detail::beginObject(in, "egress gateway request")) {
    return;
  }
  read(in, "nodeid", value.NodeID);
  read(in, "netid", value.NetID);
  read(in, "natenabled", value.NatEnabled);
  read(in, "ranges", value.Ranges);
}

void to_json(OrderedJson& out, const RelayRequest& value) {
  out = OrderedJson::object();
  out["nodeid"] = value.NodeID;
  out["netid"] = value.NetID;
  out["relayaddrs"] = detail::listJson(value.RelayedNodes);
}

void from_json(const Json& in, RelayRequest& value) {
  value = RelayRequest{};
  if (!detail::beginObject(in, "relay request")) {
    return;
  }
  read(in, "nodeid", value.NodeID);
  read(in, "netid", value.NetID);
  read(in, "relayaddrs", value.RelayedNodes);
}

void to_json(OrderedJson& out, const InetGatewayRequest& value) {
  out = OrderedJson::object();
  out["inet_node_client_ids"] = detail::listJson(value.InetNodeClientIDs);
}

void from_json(const Json& in, InetGatewayRequest& value) {
  value = InetGatewayRequest{};
  if (!detail::beginObject(in, "internet gateway request")) {
    return;
  }
  read(in, "inet_node_client_ids", value.InetNodeClientIDs);
}

void to_json(OrderedJson& out, const ExtClientRequest& value) {
  out = OrderedJson::object();
  out["clientid"] = value.Clientid;
}

void from_json(const Json& in, ExtClientRequest& value) {
  value = ExtClientRequest{};
  if (!detail::beginObject(in, "external client request")) {
    return;
  }
  read(in, "clientid", value.Clientid);
}

}  // namespace mw::models
