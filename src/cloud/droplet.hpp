#pragma once
// Droplets found by name among those carrying a tag, and their public IPv4
// address.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "log/error.hpp"

namespace mw::cloud {

struct NetworkV4 {
  std::string IPAddress;  // "ip_address"
  std::string Type;       // "type": "public" or "private"
};

struct Droplet {
  nlohmann::json Raw;  // the record as the API sent it
  std::int64_t ID = 0;
  std::string Name;
  // "networks"."v4"; nothing when the record has no "networks" member.
  std::optional<std::vector<NetworkV4>> Networks;
};

// Reads a droplet record; members it does not know are kept only in Raw.
std::expected<Droplet, Error> decodeDroplet(const nlohmann::json& record);

// The first droplet called exactly name among those tagged tag (the API's
// first page of 200). "droplet not found" when there is none; a failed
// request gives the API client's error unchanged.
std::expected<Droplet, Error> Name(const std::string& name, const std::string& tag,
                                   const std::string& token);

// The "ip_address" of the first v4 entry of type "public"; empty when there
// is none, and "no networks have been defined" when the record has no
// networks at all.
std::expected<std::string, Error> PublicIPv4(const Droplet& droplet);

}  // namespace mw::cloud
