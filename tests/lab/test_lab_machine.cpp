// A machine is entered only through the namespaces of the init that up
// recorded: a PID that now names another process leads nowhere. Every
// machine of the largest lab has addresses, names and IDs of its own, and up
// may hold the open files it needs for them.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lab/lab_names.hpp"
#include "lab/layout.hpp"
#include "lab/machine.hpp"
#include "lab/process.hpp"

namespace mw::test {
namespace {

TEST(MachineHandleTest, RefusesAProcessThatIsNotTheMachinesInit) {
  // This test's own process stands for a process that took the init's PID.
  const pid_t pid = getpid();
  const std::uint64_t started = lab::processStart(pid);
  ASSERT_NE(started, 0U);
  struct Case {
    const char* name;
    pid_t anchor;
    std::uint64_t anchorStart;
    std::string error;
  };
  const Case cases[] = {
      {"never started", 0, 0, "machine probe is not running"},
      {"no start time recorded", pid, 0, "machine probe is not running"},
      {"PID reused by a later process", pid, started - 1, "machine probe is not running"},
      {"PID reused by an earlier one", pid, started + 1, "machine probe is not running"},
      {"gone", 999999999, started, "machine probe is not running"},
      // The right process, but it does not live in the machine's namespace.
      {"another namespace", pid, started, "machine probe is not in its namespace mwlab-probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab::Machine machine;
    machine.name = "probe";
    machine.anchor = c.anchor;
    machine.anchorStart = c.anchorStart;
    const auto handle = lab::MachineHandle::open(machine);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().text, c.error);
  }
}

// Each machine's root is a host ID of its own range: the machines of one
// lab, and of labs side by side, never share an ID, and no range reaches
// the host's own IDs (below 2^31) or the end of the IDs (2^32 - 1 is none).
TEST(MachineIdsTest, EveryMachineOfEveryLabHasARangeOfItsOwn) {
  struct Case {
    const char* name;
    int block;
    int index;
    std::uint32_t root;
  };
  const Case cases[] = {
      {"default lab, internet", 0, 0, 2147483648U},
      {"default lab, next machine", 0, 1, 2147500032U},
      {"lab of block 1, egress", 1, 2, 2151710720U},
      {"last block, last machine", 511, 254, 4294934528U},
      {"no such block", 512, 0, 0},
      {"negative block", -1, 0, 0},
      {"index past the lab's machines", 0, 255, 0},
      {"negative index", 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lab::machineRootId(c.block, c.index), c.root);
  }
  // In order of block and index, each range starts after the one before ends.
  std::uint64_t nextFree = 0x80000000U;
  for (int block = 0; block < 512; ++block) {
    for (int index = 0; index < 255; ++index) {
      const std::uint64_t root = lab::machineRootId(block, index);
      ASSERT_GE(root, nextFree) << "block " << block << ", index " << index;
      nextFree = root + lab::kMachineIds;
    }
  }
  EXPECT_LT(nextFree - 1, 0xFFFFFFFFU);
}

// The largest lab, with the longest name in the last block, fills its /24:
// every machine has an address of its own in the block (not the network's,
// the host's or the broadcast address), a host link whose name an interface
// takes, its own MAC and its own range of IDs; one more host is refused
// before anything is made.
TEST(LabMachinesTest, TheLargestLabFillsItsBlockAndOneMoreHostIsRefused) {
  lab::Lab largest;
  largest.name = "abcdefgh";
  largest.block = 511;
  const auto machines = lab::labMachines(largest, 244);
  ASSERT_TRUE(machines) << machines.error().text;
  ASSERT_EQ(machines->size(), 253U);
  const auto& m = *machines;
  EXPECT_EQ(m[0].name, "internet");
  EXPECT_EQ(m[0].address, "198.19.255.2");
  EXPECT_EQ(m[1].name, "server");
  EXPECT_EQ(m[1].address, "198.19.255.10");
  EXPECT_EQ(m[245].name, "host-238");
  EXPECT_EQ(m[245].address, "198.19.255.254");
  EXPECT_EQ(m[246].name, "host-239");
  EXPECT_EQ(m[246].address, "198.19.255.3");
  EXPECT_EQ(m[251].name, "host-244");
  EXPECT_EQ(m[251].address, "198.19.255.8");
  EXPECT_EQ(m[252].name, "extclient");
  EXPECT_EQ(m[252].role, lab::Role::Outside);
  EXPECT_EQ(m[252].address, "198.19.255.9");
  EXPECT_EQ(m[252].hostLink(), "mw-abcdefgh-252");

  std::set<std::string> addresses;
  std::set<std::string> links;
  std::set<std::string> macs;
  std::set<std::uint32_t> roots;
  for (std::size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(m[i].name);
    EXPECT_EQ(m[i].index, static_cast<int>(i));
    EXPECT_EQ(m[i].lab, "abcdefgh");
    EXPECT_EQ(lab::blockOf(m[i].address), 511);
    for (const char* reserved : {"198.19.255.0", "198.19.255.1", "198.19.255.255"}) {
      EXPECT_NE(m[i].address, reserved);
    }
    EXPECT_LE(m[i].hostLink().size(), 15U);
    addresses.insert(m[i].address);
    links.insert(m[i].hostLink());
    macs.insert(lab::uplinkMac(largest, m[i]));
    roots.insert(lab::machineRootId(largest.block, m[i].index));
  }
  EXPECT_EQ(addresses.size(), m.size());
  EXPECT_EQ(links.size(), m.size());
  EXPECT_EQ(macs.size(), m.size());
  EXPECT_EQ(roots.size(), m.size());
  EXPECT_FALSE(roots.contains(0U));

  // The smallest keeps the addresses labs always had.
  const auto smallest = lab::labMachines(lab::Lab{}, 0);
  ASSERT_TRUE(smallest) << smallest.error().text;
  ASSERT_EQ(smallest->size(), 9U);
  EXPECT_EQ(smallest->at(1).address, "198.18.0.10");
  EXPECT_EQ(smallest->at(7).name, "node-ingress");
  EXPECT_EQ(smallest->at(7).address, "198.18.0.16");
  EXPECT_EQ(smallest->at(8).address, "198.18.0.17");

  for (const int refused : {245, 1000, -1}) {
    SCOPED_TRACE(refused);
    const auto none = lab::labMachines(largest, refused);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text,
              "--hosts must be between 0 and 244, not " + std::to_string(refused));
  }
}

// In a child of its own (the limits are the process's): a soft limit of 64
// under a hard one of 256 rises to 256 when 200 are needed; 300 are more
// than the hard limit allows, and the limit stays. Says so on stderr.
[[noreturn]] void raiseFromLowLimits() {
  const rlimit low{64, 256};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    std::_Exit(2);
  }
  const auto raised = lab::raiseOpenFileLimit(200);
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  const auto refused = lab::raiseOpenFileLimit(300);
  rlimit last{};
  ::getrlimit(RLIMIT_NOFILE, &last);
  std::fprintf(stderr, "raised %s, soft %llu; 300: %s, soft %llu\n", raised ? "yes" : "no",
               static_cast<unsigned long long>(after.rlim_cur),
               refused ? "raised" : refused.error().text.c_str(),
               static_cast<unsigned long long>(last.rlim_cur));
  std::_Exit(0);
}

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOneAndAHardLimitTooLowIsAnError) {
  EXPECT_EXIT(raiseFromLowLimits(), ::testing::ExitedWithCode(0),
              "^raised yes, soft 256; 300: about 300 open files are needed, more than the hard "
              "limit of 256 \\(ulimit -Hn\\), soft 256\n$");
}

}  // namespace
}  // namespace mw::test
