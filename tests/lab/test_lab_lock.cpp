// One command at a time per lab: a second taker of a lab's lock waits, saying
// for whom, or with Wait::No is refused with the holder's PID and command;
// the lock file goes with its last holder.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "lab/lab_lock.hpp"
#include "lab/lab_names.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {
namespace {

using namespace std::chrono_literals;
using lab::LabLock;

std::expected<LabLock, Error> take(const std::string& path, const std::string& command,
                                   LabLock::Wait wait, std::string* told = nullptr) {
  return LabLock::take(path, "lab n1", command, wait, [told](const std::string& holder) {
    if (told != nullptr) {
      *told = holder;
    }
  });
}

TEST(LabLockTest, ASecondTakerIsRefusedWithTheHoldersPidAndCommand) {
  const TempDir dir;
  const std::string path = (dir.path() / "n1.lock").string();
  auto first = take(path, "meshward-lab up --name n1", LabLock::Wait::No);
  ASSERT_TRUE(first) << first.error().text;
  const auto second = take(path, "meshward-lab fault egress loss", LabLock::Wait::No);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "lab n1 is busy: pid " + std::to_string(getpid()) +
                                     " (meshward-lab up --name n1) holds it");
  // Released: taken at once, and the file names the new holder.
  first = std::unexpected(Error{});
  EXPECT_FALSE(std::filesystem::exists(path));
  auto third = take(path, "meshward-lab down --name n1", LabLock::Wait::No);
  ASSERT_TRUE(third) << third.error().text;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, std::to_string(getpid()) + " meshward-lab down --name n1");
}

TEST(LabLockTest, AWaiterSaysForWhomAndGoesOnOnceTheHolderLetsGo) {
  const TempDir dir;
  const std::string path = (dir.path() / "n1.lock").string();
  std::optional<LabLock> held;
  {
    auto first = take(path, "meshward-lab up --name n1", LabLock::Wait::No);
    ASSERT_TRUE(first) << first.error().text;
    held = std::move(*first);
  }
  std::atomic<bool> released = false;
  std::thread holder([&] {
    std::this_thread::sleep_for(500ms);
    released = true;
    held.reset();
  });
  std::string told;
  auto second = take(path, "meshward-lab heal egress", LabLock::Wait::Yes, &told);
  const bool afterRelease = released;
  holder.join();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(afterRelease);
  EXPECT_EQ(told, "pid " + std::to_string(getpid()) + " (meshward-lab up --name n1)");
  // The file the waiter took is the one at the path, and it is still locked.
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto third = take(path, "meshward-lab ee false", LabLock::Wait::No);
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().text, ::testing::HasSubstr("(meshward-lab heal egress) holds it"));
}

TEST(LabLockTest, AHolderThatSaidNothingAndALockFileThatIsALinkAreNamedAsSuch) {
  const TempDir dir;
  const std::string path = (dir.path() / "n1.lock").string();
  // Another program holds the file without writing who it is.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const auto refused = take(path, "meshward-lab up", LabLock::Wait::No);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "lab n1 is busy: a process that has not said which holds it");
  ::close(fd);

  const std::string link = (dir.path() / "link.lock").string();
  std::filesystem::create_symlink(path, link);
  const auto followed = take(link, "meshward-lab up", LabLock::Wait::No);
  ASSERT_FALSE(followed);
  EXPECT_THAT(followed.error().text, ::testing::StartsWith("open " + link + ": "));
}

// Through the command line: a command that changes the lab is refused with
// --no-wait while another holds the lab, and waits, saying so, without it.
TEST(LabLockTest, TheCommandLineWaitsForTheLabOrWithNoWaitIsRefused) {
  if (geteuid() != 0) {
    GTEST_FAIL() << "needs root: the lab's locks are in /run";
  }
  const std::string name = "lockprob";
  auto held = LabLock::take(lab::labLockPath(name), "lab lockprob", "the lock test",
                            LabLock::Wait::No, [](const std::string&) {});
  ASSERT_TRUE(held) << held.error().text;
  ProcessOptions options;
  options.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  options.timeout = 30s;
  const auto refused =
      runProcess({MW_LAB_BINARY, "heal", "egress", "--name", name, "--no-wait"}, options);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "Error: lab lockprob is busy: pid " + std::to_string(getpid()) +
                             " (the lock test) holds it\n");
  // Reading commands never wait.
  const auto status = runProcess({MW_LAB_BINARY, "status", "--name", name}, options);
  EXPECT_EQ(status.err,
            "Error: no lab at /run/meshward-lab-lockprob (open "
            "/run/meshward-lab-lockprob: no such file or directory)\n");

  std::thread release([&] {
    std::this_thread::sleep_for(1s);
    held = std::unexpected(Error{});
  });
  const auto waited = runProcess({MW_LAB_BINARY, "heal", "egress", "--name", name}, options);
  release.join();
  EXPECT_EQ(waited.err, "meshward-lab: waiting for lab lockprob: pid " + std::to_string(getpid()) +
                            " (the lock test) is changing it\n" + status.err);
  EXPECT_FALSE(std::filesystem::exists(lab::labLockPath(name)));
}

}  // namespace
}  // namespace mw::test
