/*
 * Lists the account's snapshots to find one by name, and deletes one by ID. The free functions do
 * the work through call, and Request wraps them with a stored token. A caller usually needs
 * ListSnapshot first, because deletion takes the ID it returns and not the name.
 */
#include "cloud/snapshot.hpp"

#include "cloud/api.hpp"
#include "http/client.hpp"
#include "log/logger.hpp"

namespace mw::cloud {
namespace {

Snapshot decodeSnapshot(const nlohmann::json& record) {
  Snapshot snapshot;
  snapshot.Raw = record;
  if (const auto name = record.find("name"); name != record.end() && name->is_string()) {
    snapshot.Name = name->get<std::string>();
  }
  // Accepts both forms of the ID: the text "123" is copied, and the number 123 is written out as
  // "123". Any other type leaves it empty.
  if (const auto id = record.find("id"); id != record.end()) {
    if (id->is_string()) {
      snapshot.ID = id->get<std::string>();
    } else if (id->is_number()) {
      snapshot.ID = id->dump();
    }
  }
  return snapshot;
}

}  // namespace

std::expected<Snapshot, Error> ListSnapshot(const std::string& name, const std::string& token) {
  auto answer = call("GET", "/v2/snapshots?page=1&per_page=200", token);
  if (!answer) {
    return std::unexpected(errorf("list snapshots {}", answer.error().text));
  }
  const auto list = answer->is_object() ? answer->find("snapshots") : answer->end();
  if (list == answer->end() || !list->is_array()) {
    // An answer without its list has no snapshot in it.
    return std::unexpected(Error{"snapshot not found"});
  }
  for (const auto& record : *list) {
    // Entries that are not objects are passed over, so one odd entry does not hide the snapshots
    // after it.
    if (!record.is_object()) {
      continue;
    }
    Snapshot snapshot = decodeSnapshot(record);
    // Logged before the comparison, so the match itself appears in the log and the entries after
    // it do not.
    log::debug("snapshot", {{"name", snapshot.Name}, {"id", snapshot.ID}});
    if (snapshot.Name == name) {
      return snapshot;
    }
  }
  return std::unexpected(Error{"snapshot not found"});
}

std::expected<void, Error> DeleteSnapshot(const std::string& id, const std::string& token) {
  auto answer = call("DELETE", "/v2/snapshots/" + http::escapePathSegment(id), token);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // Whatever body a successful answer carries is dropped.
  return {};
}

std::expected<Snapshot, Error> Request::ListSnapshot(const std::string& name) const {
  // The qualification is needed: a plain ListSnapshot would find this member, which takes one
  // argument, and hide the free function.
  return cloud::ListSnapshot(name, Token);
}

std::expected<void, Error> Request::DeleteSnapshot(const std::string& id) const {
  return cloud::DeleteSnapshot(id, Token);
}

Request Default() {
  return Request{};
}

}  // namespace mw::cloud
