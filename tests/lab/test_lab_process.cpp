// Watching the lab's processes: an ended process is never taken for a live
// one, even while another waiter reaps it at the same moment. Starting
// them: only the standard streams, and a program handed on, reach them.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// What a detached command printed once it has ended.
std::string outputOf(const std::vector<std::string>& argv, int program) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("mw-spawn-test-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(log);
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const auto pid = program < 0 ? spawnDetached(argv, logFd) : spawnDetached(argv, logFd, program);
  ::close(logFd);
  if (!pid) {
    return "not started: " + pid.error().text;
  }
  ::waitpid(*pid, nullptr, 0);
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  std::filesystem::remove(log);
  return text.str();
}

// A descriptor this process left open (not close-on-exec) never reaches the
// command; a program handed on does, as descriptor 3, and runs from there.
TEST(SpawnDetached, HandsOnTheStandardStreamsAndTheProgramOnly) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const int shell = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(shell, 0);
  // No pipeline: a shell holds the pipes of one while its commands run, and
  // ls would list them too.
  const std::string list = "echo ran; ls /proc/$$/fd";

  EXPECT_EQ(outputOf({"/bin/sh", "-c", list}, -1), "ran\n0\n1\n2\n");
  EXPECT_EQ(outputOf({"/proc/self/fd/3", "-c", list}, shell), "ran\n0\n1\n2\n3\n");
  EXPECT_THAT(outputOf({"/proc/self/fd/3", "-c", list}, -1),
              ::testing::HasSubstr("/proc/self/fd/3"))
      << "without a program there is nothing to run as descriptor 3";
  ::close(shell);
  ::close(leaked[0]);
  ::close(leaked[1]);
}

}  // namespace
}  // namespace mw::lab
