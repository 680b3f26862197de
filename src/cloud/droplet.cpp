/*
 * Finds a droplet by its name and picks its public address out of the record. Name asks the API
 * for the droplets with a tag, scans the list for an exact match and passes that record to
 * decodeDroplet. PublicIPv4 then works on the decoded value without another request.
 */
#include "cloud/droplet.hpp"

#include <fmt/format.h>

#include "cloud/api.hpp"
#include "http/client.hpp"

namespace mw::cloud {
namespace {

std::string urlQueryValue(std::string_view value) {
  return http::escapePathSegment(value);
}

// A missing member and one of another type both give an empty string, so odd records do not cause
// an exception.
std::string textMember(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<Droplet, Error> decodeDroplet(const nlohmann::json& record) {
  if (!record.is_object()) {
    return std::unexpected(Error{"droplet record is not an object"});
  }
  Droplet droplet;
  droplet.Raw = record;
  droplet.Name = textMember(record, "name");
  // Without an integer "id" the ID stays 0.
  if (const auto id = record.find("id"); id != record.end() && id->is_number_integer()) {
    droplet.ID = id->get<std::int64_t>();
  }
  const auto networks = record.find("networks");
  // Keeps two cases apart for PublicIPv4: no "networks" object leaves Networks unset, while an
  // object without a "v4" array gives an empty list.
  if (networks != record.end() && networks->is_object()) {
    std::vector<NetworkV4> list;
    if (const auto v4 = networks->find("v4"); v4 != networks->end() && v4->is_array()) {
      for (const auto& entry : *v4) {
        if (entry.is_object()) {
          list.push_back({textMember(entry, "ip_address"), textMember(entry, "type")});
        }
      }
    }
    droplet.Networks = std::move(list);
  }
  return droplet;
}

std::expected<Droplet, Error> Name(const std::string& name, const std::string& tag,
                                   const std::string& token) {
  auto answer =
      call("GET", fmt::format("/v2/droplets?tag_name={}&page=1&per_page=200", urlQueryValue(tag)),
           token);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // An answer without its list has no droplet in it.
  const auto list = answer->is_object() ? answer->find("droplets") : answer->end();
  // An empty answer arrives as JSON null; it gets the end iterator above and is reported as not
  // found, like an answer without the list.
  if (list == answer->end() || !list->is_array()) {
    return std::unexpected(Error{"droplet not found"});
  }
  for (const auto& record : *list) {
    // The API filters by tag alone, so the name is compared here, case included. The first match
    // wins if several droplets share it.
    if (record.is_object() && textMember(record, "name") == name) {
      return decodeDroplet(record);
    }
  }
  return std::unexpected(Error{"droplet not found"});
}

std::expected<std::string, Error> PublicIPv4(const Droplet& droplet) {
  if (!droplet.Networks) {
    return std::unexpected(Error{"no networks have been defined"});
  }
  for (const auto& network : *droplet.Networks) {
    if (network.Type == "public") {
      return network.IPAddress;
    }
  }
  // Having networks but no public one is a success with an empty address, so the caller must test
  // for that.
  return std::string();
}

}  // namespace mw::cloud
