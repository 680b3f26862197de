// Watching the lab's processes: an ended process is never taken for a live
// one, even while another waiter reaps it at the same moment.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace mw::lab
