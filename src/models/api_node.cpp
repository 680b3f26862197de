/*
 * Maps a node record to and from a flat JSON object, one key per field. The encoder and decoder
 * spell out the same keys separately, so a field added or renamed in one needs the same change in
 * the other. Three texts are omitted from the output when empty, while the remaining fields are
 * written whatever their value.
 */
#include "models/api_node.hpp"

namespace mw::models {

using detail::read;

void to_json(OrderedJson& out, const ApiNode& value) {
  out = OrderedJson::object();
  // Omitting the key loses nothing on the way back: from_json starts from an empty ID, so a
  // document without "id" gives the same value.
  if (!value.ID.empty()) {
    out["id"] = value.ID;
  }
  if (!value.HostID.empty()) {
    out["hostid"] = value.HostID;
  }
  out["address"] = value.Address;
  out["address6"] = value.Address6;
  out["localaddress"] = value.LocalAddress;
  out["allowedips"] = detail::listJson(value.AllowedIPs);
  out["persistentkeepalive"] = value.PersistentKeepalive;
  out["lastmodified"] = value.LastModified;
  out["expdatetime"] = value.ExpirationDateTime;
  out["lastcheckin"] = value.LastCheckIn;
  out["lastpeerupdate"] = value.LastPeerUpdate;
  out["network"] = value.Network;
  out["networkrange"] = value.NetworkRange;
  out["networkrange6"] = value.NetworkRange6;
  out["isrelayed"] = value.IsRelayed;
  out["isrelay"] = value.IsRelay;
  out["relayedby"] = value.RelayedBy;
  // The key is "relaynodes" while the field is RelayedNodes; from_json reads this same spelling.
  out["relaynodes"] = detail::listJson(value.RelayedNodes);
  out["isegressgateway"] = value.IsEgressGateway;
  out["isingressgateway"] = value.IsIngressGateway;
  out["egressgatewayranges"] = detail::listJson(value.EgressGatewayRanges);
  out["egressgatewaynatenabled"] = value.EgressGatewayNatEnabled;
  // Unlike the default ACL below, an empty failover node is still written, as "".
  out["failovernode"] = value.FailoverNode;
  out["dnson"] = value.DNSOn;
  out["ingressdns"] = value.IngressDns;
  out["server"] = value.Server;
  out["internetgateway"] = value.InternetGateway;
  out["connected"] = value.Connected;
  out["pendingdelete"] = value.PendingDelete;
  if (!value.DefaultACL.empty()) {
    out["defaultacl"] = value.DefaultACL;
  }
  out["failover"] = value.Failover;
}

void from_json(const Json& in, ApiNode& value) {
  // Clearing first keeps a reused object from carrying old data over: a Connected left true by an
  // earlier decode would otherwise survive a document that lacks the key.
  value = ApiNode{};
  // When this yields false the node stays at its zero values and no member is read.
  if (!detail::beginObject(in, "node")) {
    return;
  }
  read(in, "id", value.ID);
  read(in, "hostid", value.HostID);
  read(in, "address", value.Address);
  read(in, "address6", value.Address6);
  read(in, "localaddress", value.LocalAddress);
  read(in, "allowedips", value.AllowedIPs);
  read(in, "persistentkeepalive", value.PersistentKeepalive);
  read(in, "lastmodified", value.LastModified);
  read(in, "expdatetime", value.ExpirationDateTime);
  read(in, "lastcheckin", value.LastCheckIn);
  read(in, "lastpeerupdate", value.LastPeerUpdate);
  read(in, "network", value.Network);
  read(in, "networkrange", value.NetworkRange);
  read(in, "networkrange6", value.NetworkRange6);
  read(in, "isrelayed", value.IsRelayed);
  read(in, "isrelay", value.IsRelay);
  read(in, "relayedby", value.RelayedBy);
  read(in, "relaynodes", value.RelayedNodes);
  read(in, "isegressgateway", value.IsEgressGateway);
  read(in, "isingressgateway", value.IsIngressGateway);
  read(in, "egressgatewayranges", value.EgressGatewayRanges);
  read(in, "egressgatewaynatenabled", value.EgressGatewayNatEnabled);
  read(in, "failovernode", value.FailoverNode);
  read(in, "dnson", value.DNSOn);
  read(in, "ingressdns", value.IngressDns);
  read(in, "server", value.Server);
  read(in, "internetgateway", value.InternetGateway);
  read(in, "connected", value.Connected);
  read(in, "pendingdelete", value.PendingDelete);
  // The encoder drops this key for an empty text, so its absence here is normal and leaves
  // DefaultACL empty.
  read(in, "defaultacl", value.DefaultACL);
  read(in, "failover", value.Failover);
}

}  // namespace mw::models
