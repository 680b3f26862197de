// A machine is entered only through the namespaces of the init that up
// recorded: a PID that now names another process leads nowhere.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace mw::test
