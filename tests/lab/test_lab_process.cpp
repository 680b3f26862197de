// Watching the lab's processes: an ended process is never taken for a live
// one, even while another waiter reaps it at the same moment; and the limit
// of open files a large lab needs.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lab/process.hpp"

namespace mw::lab {
namespace {

pid_t startSleeper(int microseconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::usleep(static_cast<useconds_t>(microseconds));
    ::_exit(0);
  }
  return pid;
}

TEST(ProcessAlive, TellsARunningChildFromAnEndedOne) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));

  const pid_t running = startSleeper(10'000'000);
  ASSERT_GT(running, 0);
  EXPECT_TRUE(processAlive(running));
  ::kill(running, SIGKILL);
  // The ended child is a zombie until someone reaps it: processAlive does.
  for (int i = 0; i < 500 && processAlive(running); ++i) {
    ::usleep(2000);
  }
  EXPECT_FALSE(processAlive(running));
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), -1) << "the zombie was reaped";
}

// Another thread reaps each child as it ends, so its /proc entry can vanish
// between opening and reading it; that read fails with ESRCH and must count
// as "ended", not escape as an exception.
TEST(ProcessAlive, AProcessReapedWhileItIsReadCountsAsEnded) {
  for (int round = 0; round < 300; ++round) {
    const pid_t pid = startSleeper(round % 7 * 50);
    ASSERT_GT(pid, 0);
    std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
    bool alive = true;
    for (int i = 0; i < 100000 && alive; ++i) {
      ASSERT_NO_THROW(alive = processAlive(pid)) << "round " << round;
    }
    reaper.join();
    EXPECT_FALSE(processAlive(pid));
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
  const auto raised = raiseOpenFileLimit(200);
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  const auto refused = raiseOpenFileLimit(300);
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
}  // namespace mw::lab
