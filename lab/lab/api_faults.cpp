/*
 * Keeps the set of API faults as a JSON object in the lab's folder and lets the command line
 * change it while the daemon runs. A change loads the saved set, edits a copy, writes it and then
 * posts to the daemon, which loads the same file through the LabDir overload. The file therefore
 * has to be written before the daemon is told. When the daemon does not take the change, the
 * earlier set is written back.
 */
#include "lab/api_faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lab/daemon_client.hpp"
#include "lab/lab_dir.hpp"

namespace mw::lab {
namespace {

constexpr const char* kApiFaultsFile = "api_faults.json";

std::expected<void, Error> saveApiFaults(const Lab& lab, const std::vector<ApiFault>& faults) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto kind : apiFaultKindNames()) {
    // Each kind gets an array even without faults, so saving an empty set still writes a complete
    // object.
    json[std::string(kind)] = nlohmann::json::array();
  }
  for (const auto& fault : faults) {
    json[std::string(apiFaultKindName(fault.kind))].push_back(
        std::string(apiOperationName(fault.operation)));
  }
  auto dir = LabDir::open(lab.dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return dir->writeSecret(kApiFaultsFile, json.dump(2) + "\n");
}

// Asks the daemon to read the API faults again.
std::expected<void, Error> tellDaemon(const Lab& lab) {
  return askDaemon(lab, "/api-faults", std::chrono::seconds(10));
}

// Saves the new set and has the daemon take it; puts the old set back when it cannot.
std::expected<void, Error> apply(const Lab& lab, const std::vector<ApiFault>& before,
                                 const std::vector<ApiFault>& after) {
  if (auto saved = saveApiFaults(lab, after); !saved) {
    return std::unexpected(saved.error());
  }
  auto told = tellDaemon(lab);
  // The write-back's own result is dropped, so the caller gets the daemon's error.
  if (!told) {
    (void)saveApiFaults(lab, before);
  }
  return told;
}

}  // namespace

std::vector<ApiFault> loadApiFaults(const Lab& lab) {
  const auto dir = LabDir::open(lab.dir);
  return dir ? loadApiFaults(*dir) : std::vector<ApiFault>{};
}

std::vector<ApiFault> loadApiFaults(const LabDir& dir) {
  const auto text = dir.readFile(kApiFaultsFile);
  if (!text) {
    return {};
  }
  // With exceptions off, broken JSON parses to a discarded value, which is not an object and so
  // counts as no faults.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  std::vector<ApiFault> out;
  if (!json.is_object()) {
    return out;
  }
  // Kinds are taken in the order of apiFaultKindNames(), not of the file: if createrelay stands
  // under two kinds, the later kind's fault remains.
  for (const auto kindName : apiFaultKindNames()) {
    const auto it = json.find(std::string(kindName));
    if (it == json.end() || !it->is_array()) {
      continue;
    }
    for (const auto& name : *it) {
      if (!name.is_string()) {
        continue;
      }
      const auto fault = parseApiFault(kindName, name.get<std::string>());
      if (!fault) {
        continue;
      }
      // One fault per operation, as the server keeps them.
      std::erase_if(out, [&](const ApiFault& f) { return f.operation == fault->operation; });
      out.push_back(*fault);
    }
  }
  return out;
}

std::expected<void, Error> faultApi(const Lab& lab, const std::string& kind,
                                    const std::string& argument) {
  // An unknown kind or operation returns here, before the file is touched.
  const auto fault = parseApiFault(kind, argument);
  if (!fault) {
    return std::unexpected(fault.error());
  }
  const auto before = loadApiFaults(lab);
  auto after = before;
  std::erase_if(after, [&](const ApiFault& f) { return f.operation == fault->operation; });
  after.push_back(*fault);
  return apply(lab, before, after);
}

std::expected<void, Error> healApi(const Lab& lab) {
  return apply(lab, loadApiFaults(lab), {});
}

std::string apiFaultStatus(const Lab& lab) {
  std::string text;
  for (const auto& fault : loadApiFaults(lab)) {
    text += fmt::format("fault: api {}\n", apiFaultText(fault));
  }
  return text;
}

}  // namespace mw::lab
