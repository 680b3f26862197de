// A machine is entered only through the namespaces of the init that up
// recorded: a PID that now names another process leads nowhere.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace mw::test
