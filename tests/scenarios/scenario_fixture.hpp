#pragma once
// A scenario run in-process: the substitute management server on loopback,
// the substitute cloud API, scripted machines, a sleeper that only records,
// and the log records captured.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "fake_server/fake_server.hpp"
#include "scenarios/context.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_machines.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {

class ScenarioTest : public ::testing::Test {
 protected:
  static constexpr const char* kMasterKey = "scenario-master-key";
  static constexpr const char* kToken = "scenario-cloud-token";

  void SetUp() override;
  void TearDown() override;

  // Adds a network; an empty range leaves that family out.
  void addNetwork(const std::string& name, const std::string& range,
                  const std::string& range6 = "");
  // Adds a host and its node; empty addresses are filled from the network's
  // ranges. Returns the node ID.
  std::string addMachine(const std::string& name, const std::string& endpoint,
                         const std::string& address = "", const std::string& address6 = "",
                         const std::string& network = "harbor", bool relayed = false);
  // A droplet carrying the configured tag with one public address.
  void addDroplet(const std::string& name, const std::string& publicIp);

  // "METHOD path" of every request the server received, in order.
  [[nodiscard]] std::vector<std::string> requestLines() const;
  // The current node record of a node ID in the server's state.
  [[nodiscard]] models::ApiNode nodeOnServer(const std::string& network,
                                             const std::string& id) const;

  [[nodiscard]] Records records() const { return log->records(); }
  // Messages of the records above DEBUG, in order.
  [[nodiscard]] std::vector<std::string> messages() const {
    Records shown;
    for (const auto& record : records()) {
      if (record["level"] != "DEBUG") {
        shown.push_back(record);
      }
    }
    return messagesOf(shown);
  }
  [[nodiscard]] Records logged(const std::string& msg) const { return withMessage(records(), msg); }

  lab::FakeServer server{kMasterKey};
  lab::FakeCloud cloud{kToken};
  ScriptedRunner runner;
  NoSleep sleeper;
  std::unique_ptr<LogCapture> log;
  TempDir tmp;
  config::Config config;
  std::unique_ptr<scenarios::Context> context;

 private:
  int hosts_ = 0;
};

}  // namespace mw::test
