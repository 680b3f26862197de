#include "fake_server_fixture.hpp"

namespace mw::labtest {

const char* const kSeed = R"({
  "networks": [
    {"netid": "harbor", "addressrange": "10.101.0.0/16", "addressrange6": "fd00::/64"},
    {"netid": "harbor4", "addressrange": "10.104.0.0/24"}
  ],
  "hosts": [
    {"id": "h1", "name": "relay", "endpointip": "198.18.0.1", "listenport": 51821},
    {"id": "h2", "name": "relayed", "endpointip": "198.18.0.2"},
    {"id": "h3", "name": "ingress", "endpointip": "198.18.0.3", "listenport": 51830, "mtu": 1420}
  ],
  "nodes": [
    {"id": "n1", "hostid": "h1", "network": "harbor"},
    {"id": "n2", "hostid": "h2", "network": "harbor"},
    {"id": "n3", "hostid": "h3", "network": "harbor"},
    {"id": "n4", "hostid": "h1", "network": "harbor4"}
  ],
  "server": {"Version": "v0.30.0", "Is_EE": false}
})";

void FakeServerTest::SetUp() {
  auto state = lab::MeshState::fromJson(kSeed);
  ASSERT_TRUE(state.has_value()) << state.error().text;
  server.withState([&state](lab::MeshState& st) { st = std::move(*state); });
  const auto port = server.start();
  ASSERT_TRUE(port.has_value()) << port.error().text;
}

Answer FakeServerTest::call(const std::string& method, const std::string& path,
                            std::optional<std::string> body,
                            std::optional<std::string> authorization) {
  http::Request request;
  request.method = method;
  request.url = server.baseUrl() + path;
  request.timeout = std::chrono::seconds(10);
  if (authorization) {
    request.headers.emplace_back("Authorization", *authorization);
  }
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  } else if (method != "GET") {
    request.headers.emplace_back("Content-Length", "0");
  }
  auto response = http::perform(request);
  if (!response) {
    ADD_FAILURE() << method << " " << path << ": " << response.error().error.text;
    return {};
  }
  return Answer{response->status, response->body};
}

nlohmann::json FakeServerTest::node(const std::string& id) {
  for (const auto& n : call("GET", "/api/nodes").json()) {
    if (n.at("id") == id) {
      return n;
    }
  }
  ADD_FAILURE() << "no node " << id;
  return {};
}

nlohmann::json FakeServerTest::host(const std::string& id) {
  for (const auto& h : call("GET", "/api/hosts").json()) {
    if (h.at("id") == id) {
      return h;
    }
  }
  ADD_FAILURE() << "no host " << id;
  return {};
}

}  // namespace mw::labtest
