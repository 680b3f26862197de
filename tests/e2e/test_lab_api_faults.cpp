// The harness against a lab whose management server refuses one operation:
// a refused change is a failed test, never a "true", and nothing the refused
// step would have fed goes on. Each test heals the server and leaves the lab
// without gateways, also when it fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/lab_session.hpp"

namespace mw::test {
namespace {

class LabApiFaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LabSession::lab({"heal", "api"});
    const auto run = session.harness({"clean"}, "clean");
    EXPECT_EQ(run.result(), "true") << run.summary();
  }

  static void refuse(const std::string& operation) {
    LabSession::lab({"fault", "api", "refuse", operation});
  }

  LabSession session;
};

TEST_F(LabApiFaultTest, RelayFailsWhenTheServerRefusesTheRelay) {
  refuse("createrelay");
  const auto run = session.harness({"relay"}, "relay");
  EXPECT_EQ(run.result(), "false") << run.summary();
  EXPECT_TRUE(run.logged("the server refused to create the relay", {{"test", "relay"}}))
      << run.summary();
  // No ping over the direct path stands in for the relay.
  EXPECT_FALSE(run.logged("ping egress from relayed")) << run.summary();
}

TEST_F(LabApiFaultTest, IngressFailsAndLeavesTheTunnelDownWhenTheDownloadIsRefused) {
  refuse("extclientfile");
  const auto run = session.harness({"ingress"}, "ingress");
  EXPECT_EQ(run.result(), "false") << run.summary();
  EXPECT_TRUE(run.logged("failed to download extclient config", {{"test", "ingress"}}))
      << run.summary();
  EXPECT_FALSE(run.logged("copying file to extclient")) << run.summary();
  const auto tunnel = LabSession::onMachine("extclient", "ip link show meshward");
  EXPECT_NE(tunnel.exitCode, 0) << "the external client's tunnel is up: " << tunnel.out;
}

TEST_F(LabApiFaultTest, CleanFailsWhileARemovalIsRefusedAndPassesOnceHealed) {
  const auto egress = session.harness({"egress"}, "egress");
  ASSERT_EQ(egress.result(), "true") << egress.summary();

  refuse("deletegateway");
  const auto refused = session.harness({"clean"}, "clean");
  EXPECT_EQ(refused.result(), "false") << refused.summary();
  EXPECT_TRUE(
      refused.logged("the server refused to delete the egress gateway", {{"test", "clean"}}))
      << refused.summary();
  EXPECT_FALSE(refused.logged("deleted egress from node ")) << refused.summary();

  LabSession::lab({"heal", "api"});
  const auto healed = session.harness({"clean"}, "clean");
  EXPECT_EQ(healed.result(), "true") << healed.summary();
  EXPECT_TRUE(healed.logged("deleted egress from node ")) << healed.summary();
}

}  // namespace
}  // namespace mw::test
