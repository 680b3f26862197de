/*
 * Runs each scenario against in-process servers and seeds them with state. SetUp starts the
 * management server and the cloud first, because the API client, the environment variable and the
 * configuration all take their URLs from the running servers; it then starts the log capture and
 * adds the harbor network. The add helpers write straight into server or cloud state, so seeding
 * goes past the HTTP API, and the read helpers show what a scenario requested and changed.
 */
#include "scenario_fixture.hpp"

#include <stdlib.h>

#include "cloud/api.hpp"
#include "meshward/api.hpp"

namespace mw::test {

void ScenarioTest::SetUp() {
  const auto port = server.start();
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no scenario runs against a
  // server that did not start.
  ASSERT_TRUE(port.has_value()) << port.error().text;
  const auto cloudPort = cloud.start();
  ASSERT_TRUE(cloudPort.has_value()) << cloudPort.error();
  ::setenv(std::string(cloud::ApiUrlVariable).c_str(), cloud.url().c_str(), 1);
  meshward::SetCxt(server.baseUrl(), kMasterKey);
  log = std::make_unique<LogCapture>(log::Level::Debug);

  config.Network = "harbor";
  config.Tag = "harbor";
  config.Api = server.baseUrl();
  config.Masterkey = kMasterKey;
  config.DigitalOcean_Token = kToken;
  config.Ranges = {"10.0.3.0/24"};
  config.Key = "scripted key";
  config.Server = "server";
  context = std::make_unique<scenarios::Context>(
      scenarios::Context{runner, sleeper, "echo.test", (tmp.path() / "meshward.conf").string()});
  addNetwork("harbor", "10.101.0.0/16");
}

void ScenarioTest::TearDown() {
  log.reset();
  ::unsetenv(std::string(cloud::ApiUrlVariable).c_str());
  server.stop();
  cloud.stop();
}

void ScenarioTest::addNetwork(const std::string& name, const std::string& range,
                              const std::string& range6) {
  const auto added = server.withState([&](lab::MeshState& state) {
    return state.addNetwork(lab::Network{name, range, range6});
  });
  ASSERT_TRUE(added.has_value()) << added.error().text;
}

std::string ScenarioTest::addMachine(const std::string& name, const std::string& endpoint,
                                     const std::string& address, const std::string& address6,
                                     const std::string& network, bool relayed) {
  // The counter covers all networks, so a fourth machine placed on "far" becomes host-4 with
  // node-4-far.
  const std::string hostId = "host-" + std::to_string(++hosts_);
  return server.withState([&](lab::MeshState& state) -> std::string {
    models::ApiHost host;
    host.ID = hostId;
    host.Name = name;
    host.EndpointIP = endpoint;
    if (auto added = state.addHost(host); !added) {
      ADD_FAILURE() << added.error().text;
      return "";
    }
    models::ApiNode node;
    node.ID = "node-" + std::to_string(hosts_) + "-" + network;
    node.HostID = hostId;
    node.Network = network;
    node.Address = address;
    node.Address6 = address6;
    node.IsRelayed = relayed;
    auto stored = state.addNode(node);
    if (!stored) {
      ADD_FAILURE() << stored.error().text;
      return "";
    }
    return stored->ID;
  });
}

void ScenarioTest::addDroplet(const std::string& name, const std::string& publicIp) {
  // Static, so IDs run on through all tests of the process, starting at 101.
  static std::int64_t id = 100;
  cloud.addDroplet(
      lab::makeDroplet(++id, name, {config.Tag}, {{"private", "10.10.0.1"}, {"public", publicIp}}));
}

std::vector<std::string> ScenarioTest::requestLines() const {
  std::vector<std::string> lines;
  for (const auto& request : server.requests()) {
    lines.push_back(request.method + " " + request.path);
  }
  return lines;
}

models::ApiNode ScenarioTest::nodeOnServer(const std::string& network,
                                           const std::string& id) const {
  const auto snapshot = server.snapshot();
  // An unknown ID gives a default-constructed node rather than a failure, so check a flag that
  // should be set when existence matters.
  return snapshot.node(network, id).value_or(models::ApiNode{});
}

}  // namespace mw::test
