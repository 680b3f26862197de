#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "config/process_guard.hpp"

namespace mw::config {
namespace {

// Changes this test process for good; it runs alone in its own binary.
TEST(ProcessGuard, LeavesNoCoreFileAndNoReadableMemory) {
  // Start from the largest core limit allowed, so that a change is seen.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  ASSERT_GT(before.rlim_max, 0U) << "core files are off already: nothing to observe";
  before.rlim_cur = before.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &before), 0);
  ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);

  keepMemoryPrivate();

  struct rlimit core {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0U);
  EXPECT_EQ(core.rlim_max, 0U);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

}  // namespace
}  // namespace mw::config
