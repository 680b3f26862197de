/*
 * Keeps the set of API operations that the lab's server refuses as a JSON file in the lab's
 * folder, and has the running daemon follow it. A change loads the saved set, writes the new one
 * in full and then asks the daemon to read it, so saving has to come first. The file is the only
 * state here: no set stays in memory between calls.
 */
#include "lab/server_faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "lab/lab_dir.hpp"
#include "lab/services.hpp"

namespace mw::lab {
namespace {

constexpr const char* kApiFaultsFile = "api_faults.json";

std::string apiFaultsPath(const Lab& lab) {
  return lab.path(kApiFaultsFile);
}

std::expected<void, Error> saveApiFaults(const Lab& lab,
                                         const std::vector<ApiOperation>& operations) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto operation : operations) {
    names.push_back(std::string(apiOperationName(operation)));
  }
  auto dir = LabDir::open(lab.dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  // The inner pair makes this an object, as in {"refuse": ["getnodes"]}; an empty set is saved
  // with an empty list.
  return dir->writeSecret(kApiFaultsFile, nlohmann::json{{"refuse", names}}.dump(2) + "\n");
}

// Asks the daemon to read the API faults again.
std::expected<void, Error> tellDaemon(const Lab& lab) {
  return askDaemon(lab, "/api-faults", std::chrono::seconds(10));
}

// Saves the new set and has the daemon take it; puts the old set back when it cannot.
std::expected<void, Error> apply(const Lab& lab, const std::vector<ApiOperation>& before,
                                 const std::vector<ApiOperation>& after) {
  if (auto saved = saveApiFaults(lab, after); !saved) {
    return std::unexpected(saved.error());
  }
  auto told = tellDaemon(lab);
  // The caller gets the daemon's error even when putting the old set back fails too. The daemon is
  // not asked again after that.
  if (!told) {
    (void)saveApiFaults(lab, before);
  }
  return told;
}

}  // namespace

std::vector<ApiOperation> loadApiFaults(const Lab& lab) {
  const auto text = config::readFile(apiFaultsPath(lab));
  if (!text) {
    return {};
  }
  // Parsing with exceptions off turns broken JSON into a discarded value, which is no object and
  // so counts as no faults.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  std::vector<ApiOperation> out;
  if (!json.is_object() || !json.contains("refuse") || !json.at("refuse").is_array()) {
    return out;
  }
  for (const auto& name : json.at("refuse")) {
    if (!name.is_string()) {
      continue;
    }
    const auto operation = parseApiOperation(name.get<std::string>());
    // Unknown names and repeats are dropped; the rest keep their order in the file.
    if (operation && std::find(out.begin(), out.end(), *operation) == out.end()) {
      out.push_back(*operation);
    }
  }
  return out;
}

std::expected<void, Error> faultApi(const Lab& lab, const std::string& kind,
                                    const std::string& argument) {
  if (kind != "refuse") {
    return std::unexpected(errorf("unknown API fault {}; known: refuse", kind));
  }
  const auto operation = parseApiOperation(argument);
  if (!operation) {
    return std::unexpected(errorf("{}; known: {}",
                                  argument.empty()
                                      ? "fault api refuse needs an operation"
                                      : fmt::format("unknown API operation {}", argument),
                                  fmt::join(apiOperationNames(), ", ")));
  }
  const auto before = loadApiFaults(lab);
  auto after = before;
  // An operation refused already is not added twice, but the file is still saved and the daemon
  // still told.
  if (std::find(after.begin(), after.end(), *operation) == after.end()) {
    after.push_back(*operation);
  }
  return apply(lab, before, after);
}

std::expected<void, Error> healApi(const Lab& lab) {
  // The old set is loaded only so that apply can put it back.
  return apply(lab, loadApiFaults(lab), {});
}

std::string apiFaultStatus(const Lab& lab) {
  std::string text;
  for (const auto operation : loadApiFaults(lab)) {
    text += fmt::format("fault: api refuse {}\n", apiOperationName(operation));
  }
  return text;
}

}  // namespace mw::lab
