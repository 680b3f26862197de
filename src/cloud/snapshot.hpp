#pragma once
// Snapshots of the account: found by name, deleted by ID.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "log/error.hpp"

namespace mw::cloud {

struct Snapshot {
  nlohmann::json Raw;  // the record as the API sent it
  std::string ID;      // the API sends it as text; a number is turned into text
  std::string Name;
};

// The first snapshot called exactly name on the API's first page of 200,
// every resource type. Logs a DEBUG "snapshot" line for each snapshot it
// looks at. Errors: "list snapshots <cause>", "snapshot not found".
std::expected<Snapshot, Error> ListSnapshot(const std::string& name, const std::string& token);

// Deletes the snapshot; a failed request gives the API client's error.
std::expected<void, Error> DeleteSnapshot(const std::string& id, const std::string& token);

// A token kept for the two snapshot operations.
struct Request {
  std::string Token;

  [[nodiscard]] std::expected<Snapshot, Error> ListSnapshot(const std::string& name) const;
  [[nodiscard]] std::expected<void, Error> DeleteSnapshot(const std::string& id) const;
};

// A Request with an empty token; the caller sets it.
Request Default();

}  // namespace mw::cloud
