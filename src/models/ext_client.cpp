/*
 * Converts external client records to and from JSON. Most fields map directly to one key, but the
 * denied ACLs are a list of names in memory and a JSON object in the document, with the names as
 * its keys. Both directions sort those names, so their order in the source does not affect the
 * result.
 */
#include "models/ext_client.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace mw::models {

using detail::read;

void to_json(OrderedJson& out, const ExtClient& value) {
  out = OrderedJson::object();
  out["clientid"] = value.ClientID;
  out["privatekey"] = value.PrivateKey;
  out["publickey"] = value.PublicKey;
  out["network"] = value.Network;
  out["dns"] = value.DNS;
  out["address"] = value.Address;
  out["address6"] = value.Address6;
  out["extraallowedips"] = detail::listJson(value.ExtraAllowedIPs);
  out["ingressgatewayid"] = value.IngressGatewayID;
  out["ingressgatewayendpoint"] = value.IngressGatewayEndpoint;
  out["lastmodified"] = value.LastModified;
  out["enabled"] = value.Enabled;
  out["ownerid"] = value.OwnerID;
  if (value.DeniedACLs) {
    // Members of a set come out in sorted order.
    std::vector<std::string> keys = *value.DeniedACLs;
    // Sorting has to come before unique, which removes only neighbouring duplicates: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    OrderedJson set = OrderedJson::object();
    for (const auto& key : keys) {
      // The key alone carries the information; its value is an empty object, giving
      // {"a":{},"b":{}} for the names a and b.
      set[key] = OrderedJson::object();
    }
    out["deniednodeacls"] = std::move(set);
  } else {
    out["deniednodeacls"] = nullptr;
  }
}

void from_json(const Json& in, ExtClient& value) {
  value = ExtClient{};
  if (!detail::beginObject(in, "external client")) {
    return;
  }
  read(in, "clientid", value.ClientID);
  read(in, "privatekey", value.PrivateKey);
  read(in, "publickey", value.PublicKey);
  read(in, "network", value.Network);
  read(in, "dns", value.DNS);
  read(in, "address", value.Address);
  read(in, "address6", value.Address6);
  read(in, "extraallowedips", value.ExtraAllowedIPs);
  read(in, "ingressgatewayid", value.IngressGatewayID);
  read(in, "ingressgatewayendpoint", value.IngressGatewayEndpoint);
  read(in, "lastmodified", value.LastModified);
  read(in, "enabled", value.Enabled);
  read(in, "ownerid", value.OwnerID);
  // Missing and null both leave DeniedACLs unset, whereas {} gives a set that is present but
  // empty.
  if (const Json* set = detail::member(in, "deniednodeacls"); set != nullptr && !set->is_null()) {
    if (!set->is_object()) {
      throw DecodeError(fmt::format("cannot decode {} into member \"deniednodeacls\" of type set",
                                    detail::typeName(*set)));
    }
    std::vector<std::string> keys;
    // Only the keys are taken, so whatever value a member holds is ignored.
    for (auto it = set->begin(); it != set->end(); ++it) {
      keys.push_back(it.key());
    }
    // No duplicate removal is needed here, since a parsed JSON object holds each key once.
    std::sort(keys.begin(), keys.end());
    value.DeniedACLs = std::move(keys);
  }
}

}  // namespace mw::models
