#pragma once
// The substitute server in-process, seeded from a JSON document, and a plain
// HTTP helper to call it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fake_server/fake_server.hpp"
#include "http/client.hpp"

namespace mw::labtest {

// Three hosts over two networks:
//   n1 harbor on h1 ("relay"), n2 harbor on h2 ("relayed"), n3 harbor on h3
//   ("ingress", port 51830, MTU 1420), n4 harbor4 on h1.
// harbor is 10.101.0.0/16 with fd00::/64; harbor4 is 10.104.0.0/24.
extern const char* const kSeed;

struct Answer {
  long status = 0;
  std::string body;
  [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class FakeServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "lab-key-31c9";

  void SetUp() override;

  // One request with the bearer key (or the given Authorization value; an
  // empty optional sends none). Fails the test on a transport failure.
  Answer call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt,
              std::optional<std::string> authorization = std::string("Bearer ") + kKey);

  // The state as the API reports it: GET /api/nodes and /api/hosts.
  nlohmann::json node(const std::string& id);
  nlohmann::json host(const std::string& id);

  lab::FakeServer server{kKey};
};

}  // namespace mw::labtest
