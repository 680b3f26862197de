#pragma once
// A substitute DigitalOcean API v2 on a local address. It serves
//   GET    /v2/droplets?tag_name=T&page=P&per_page=N   droplets carrying tag T
//   GET    /v2/snapshots?page=P&per_page=N[&resource_type=R]
//   DELETE /v2/snapshots/{id}                         204, or 404
// with the API's paging (per_page defaults to 20, at most 200) and its error
// bodies {"id": ..., "message": ...}; each path may end in a slash. Every
// request must carry "Authorization: Bearer <token>" or gets 401, and is then
// neither recorded nor answered with an injected failure. Tests can make the
// next answers fail with a chosen status, and read back the requests received.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mw::lab {

struct RecordedRequest {
  std::string method;
  std::string target;         // as sent: path and query, percent-encoding kept
  std::string path;           // decoded path
  std::string authorization;  // the Authorization header, empty when absent
  std::vector<std::pair<std::string, std::string>> query;  // decoded, sorted by name

  [[nodiscard]] std::string param(const std::string& name) const;
};

class FakeCloud {
 public:
  explicit FakeCloud(std::string token);
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;
  ~FakeCloud();

  // Binds address:port (port 0 picks a free one) and serves from a thread.
  // Returns once the socket is bound and listening; the value is the port.
  std::expected<int, std::string> start(const std::string& address = "127.0.0.1", int port = 0);
  void stop();
  [[nodiscard]] int port() const;
  [[nodiscard]] std::string url() const;  // http://address:port

  // Records in the API's JSON form; see makeDroplet and makeSnapshot.
  void addDroplet(nlohmann::json droplet);
  void addSnapshot(nlohmann::json snapshot);
  // Replaces the data with {"droplets": [...], "snapshots": [...]}.
  void load(const nlohmann::json& seed);
  void clear();
  [[nodiscard]] nlohmann::json droplets() const;
  [[nodiscard]] nlohmann::json snapshots() const;

  // The next count requests with the token, whatever they are, get this status and the
  // API's error body for it (401, 404, 429, 500, ...).
  void failNext(int status, int count = 1);
  // The requests received with the token, oldest first (at most the last 10,000).
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A droplet record as the API lists it. networks: (type, ip_address) pairs
// for "networks"."v4".
nlohmann::json makeDroplet(std::int64_t id, const std::string& name,
                           const std::vector<std::string>& tags,
                           const std::vector<std::pair<std::string, std::string>>& networks);

// A snapshot record; resourceType is "droplet" or "volume".
nlohmann::json makeSnapshot(const std::string& id, const std::string& name,
                            const std::string& resourceType = "droplet");

// The error body the API sends with status.
nlohmann::json errorBody(int status);

}  // namespace mw::lab
