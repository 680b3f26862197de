// A hostile deployment against the real binary: a substitute server listing
// a great many hosts, every one of them pointing at one SSH server whose
// every command prints 64 MiB. The harness keeps 1 MiB of each command's
// output, so it stays within a fixed amount of memory, and it ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fake_server/fake_server.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mw::remote {
namespace {

constexpr const char* kMasterKey = "hostile-master-key";

// How many hosts the server lists. Each pings the one mesh address once, and
// each of those commands prints 64 MiB that the harness reads through (about
// a second of both cores per command, so not the 10,000 of a real attack).
// The ping scenario runs at most 16 hosts at once, so the figure below holds
// for any number of hosts: about 4.5 MiB per host at work (1 MiB kept, the
// channel's window, the log record).
constexpr int kHosts = 40;

// The peak resident memory the harness may reach, in KiB: measured at about
// 190 MiB for 40 hosts started all at once. Keeping each command's 64 MiB
// whole would take 2.5 GiB. An address-sanitizer build keeps freed memory in
// quarantine and shadows the rest: its figures say nothing about the
// harness's, so there the run need only end with its result.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif
constexpr long kMaxResidentKiB = 384L * 1024L;

long peakChildResidentKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

TEST(BoundedRun, HostsAnsweringSixtyFourMebibytesLeaveTheHarnessWithinItsMemory) {
  auto& sshd = test::SshServer::shared();
  sshd.reset();
  const std::string machine = "127.0.0.3";
  sshd.scriptShell(machine, "ping -c 10 10.101.0.1 | grep packet",
                   "head -c 67108864 /dev/zero | tr '\\0' x");

  lab::FakeServer server{kMasterKey};
  ASSERT_TRUE(server.start().has_value());
  server.withState([&](lab::MeshState& state) {
    ASSERT_TRUE(state.addNetwork(lab::Network{"harbor", "10.101.0.0/16", ""}).has_value());
    for (int i = 0; i < kHosts; ++i) {
      models::ApiHost host;
      host.ID = "host-" + std::to_string(i);
      host.Name = "h" + std::to_string(i);
      host.EndpointIP = machine;
      ASSERT_TRUE(state.addHost(host).has_value());
      models::ApiNode node;
      node.ID = "node-" + std::to_string(i);
      node.HostID = host.ID;
      node.Network = "harbor";
      node.Address = i == 0 ? "10.101.0.1/16" : "";  // the others get the next free ones
      ASSERT_TRUE(state.addNode(node).has_value());
    }
  });
  // The network's addresses: one in all, so that every other host pings it once.
  server.addHook({.method = "GET",
                  .route = "/api/nodes/harbor",
                  .status = 200,
                  .body = R"([{"id":"node-0","hostid":"host-0","network":"harbor",)"
                          R"("address":"10.101.0.1/16"}])"});

  const test::TempDir home;
  const test::TempDir tmp;
  home.write(".ssh/id_ed25519", sshd.clientKey().privateKey);
  test::ProcessOptions options;
  options.cwd = tmp.path().string();
  options.env = {
      {"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}, {"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(600);
  const long before = peakChildResidentKiB();
  const auto result = test::runProcess(
      {test::harnessBinary(), "ping", "--api", server.baseUrl(), "--masterkey", kMasterKey},
      options);
  const long peak = peakChildResidentKiB();
  server.stop();

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 2000);
  EXPECT_EQ(result.out, "false\n");
  // Every host but the address's own pinged it, and no call kept it whole.
  EXPECT_EQ(sshd.calls(machine).size(), static_cast<std::size_t>(kHosts - 1));
  EXPECT_THAT(result.err, ::testing::HasSubstr("... (67108864 bytes in all)"));
  // The peak of every child this test has waited for: none but the harness
  // comes near the figure.
  if (kMemoryMeasured) {
    EXPECT_LE(before, kMaxResidentKiB);
    EXPECT_LE(peak, kMaxResidentKiB) << "peak resident memory of the harness: " << peak << " KiB";
  }
  RecordProperty("harness_peak_kib", static_cast<int>(peak));
  std::cout << "harness peak resident memory: " << peak << " KiB for " << kHosts << " hosts\n";
}

}  // namespace
}  // namespace mw::remote
