// Taking a lab down: the folder is checked as up checks it, its description
// is read only when it is a plain file, and the lab's processes are ended by
// PID and start time, so that a PID given to another process meanwhile is
// never signalled.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lab/deploy.hpp"
#include "lab/layout.hpp"
#include "lab/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lab name no other lab uses: down also looks for its namespaces and links.
constexpr const char* kName = "dntest";

// A child that sleeps until it is ended; ended and reaped when the test
// ends, through a PID file descriptor (the code under test may have reaped
// it already, and its PID may be another process's by then).
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
    ::close(pidfd_);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint64_t start() const { return processStart(pid_); }
  // Whether it still runs, without reaping it.
  [[nodiscard]] bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// The lab's folder in a root-only temporary folder, marked as a lab's.
class DownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "the lab's folder is root's";
    fs::create_directory(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    writeText(dir_ / ".meshward-lab", "meshward lab\n");
  }
  void describe(const Lab& lab) { writeText(dir_ / "lab.json", toJson(lab).dump(2)); }

  const test::TempDir base_;
  const fs::path dir_ = base_.path() / "lab";
};

TEST_F(DownTest, RefusesAFolderOrADescriptionItMayNotTrust) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    std::string error;  // LAB for the folder
  };
  const std::vector<Case> cases = {
      {"a folder others may read",
       [](const fs::path& dir) { fs::permissions(dir, fs::perms(0755)); },
       "refusing LAB: its mode is 0755, not 0700"},
      {"a folder that is not a lab's",
       [](const fs::path& dir) {
         fs::remove(dir / ".meshward-lab");
         writeText(dir / "keep", "mine");
       },
       "LAB exists and is not a lab's folder; choose another --dir"},
      {"a FIFO for lab.json",
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "lab.json").c_str(), 0600), 0); },
       "no lab at LAB (refusing LAB/lab.json: it is not a regular file)"},
      {"a symbolic link for lab.json",
       [](const fs::path& dir) { fs::create_symlink("/etc/hostname", dir / "lab.json"); },
       "no lab at LAB (refusing LAB/lab.json: it is a symbolic link)"},
      {"an oversized lab.json",
       [](const fs::path& dir) { writeText(dir / "lab.json", std::string(2U << 20U, ' ')); },
       "no lab at LAB (refusing LAB/lab.json: it holds 2097152 bytes, more than 1048576)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    SetUp();
    c.plant(dir_);
    const auto done = down(dir_.string(), kName);
    ASSERT_FALSE(done.has_value());
    std::string expected = c.error;
    for (auto at = expected.find("LAB"); at != std::string::npos; at = expected.find("LAB", at)) {
      expected.replace(at, 3, dir_.string());
    }
    EXPECT_EQ(done.error().text, expected);
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_))) << "the folder is left as it was";
  }
}

TEST_F(DownTest, EndsOnlyTheProcessesTheLabStarted) {
  // The daemon's PID is recorded with another start time (the PID went to
  // another process since), the echo service's with its own, and a third
  // with none (recorded by an older lab).
  const Sleeper reused;
  const Sleeper echo;
  ASSERT_TRUE(reused.running());
  ASSERT_NE(echo.start(), 0U);
  Lab lab;
  lab.name = kName;
  lab.dir = dir_.string();
  lab.daemon = reused.pid();
  lab.daemonStart = reused.start() - 1;
  lab.echo = echo.pid();
  lab.echoStart = echo.start();
  describe(lab);

  const auto done = down(dir_.string(), kName);
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_TRUE(reused.running()) << "a PID that names another process is not signalled";
  EXPECT_FALSE(echo.running());
  EXPECT_EQ((*done)[0], fmt::format("stopped the echo service (pid {})", echo.pid()));
  EXPECT_EQ(done->back(), "removed " + dir_.string());

  // A PID recorded without a start time is left alone, and said so.
  SetUp();
  lab.daemonStart = 0;
  lab.echo = 0;
  describe(lab);
  const auto old = down(dir_.string(), kName);
  ASSERT_TRUE(old.has_value()) << old.error().text;
  EXPECT_TRUE(reused.running());
  EXPECT_EQ((*old)[0], fmt::format("left pid {} alone: the lab did not record when the lab's "
                                   "servers started",
                                   reused.pid()));
}

// An up that failed after a machine's init started, before its namespace
// had its name: down finds the init by the PID and start time recorded.
TEST_F(DownTest, EndsAMachinesInitThatHasNoNamespace) {
  const Sleeper init;
  const Sleeper reused;
  ASSERT_NE(init.start(), 0U);
  Lab lab;
  lab.name = kName;
  lab.dir = dir_.string();
  Machine relay;
  relay.name = "relay";
  relay.anchor = init.pid();
  relay.anchorStart = init.start();
  Machine egress;
  egress.name = "egress";
  egress.anchor = reused.pid();
  egress.anchorStart = reused.start() - 1;
  lab.machines = {relay, egress};
  describe(lab);

  const auto done = down(dir_.string(), kName);
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_FALSE(init.running());
  EXPECT_TRUE(reused.running()) << "a PID that names another process is not signalled";
  ASSERT_EQ(done->size(), 2U);
  EXPECT_EQ((*done)[0], fmt::format("stopped the init of machine relay (pid {})", init.pid()));
  EXPECT_EQ((*done)[1], "removed " + dir_.string());
}

TEST(StopRecorded, SignalsOnlyThePidThatStillHasItsStartTime) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(std::uint64_t real)> recorded;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"its own start time", [](std::uint64_t real) { return real; }, true},
      {"an earlier start time", [](std::uint64_t real) { return real - 1; }, false},
      {"a later start time", [](std::uint64_t real) { return real + 1; }, false},
      {"none recorded", [](std::uint64_t) { return std::uint64_t{0}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sleeper sleeper;
    const std::uint64_t real = sleeper.start();
    ASSERT_NE(real, 0U);
    EXPECT_EQ(sameProcess(sleeper.pid(), c.recorded(real)), c.stopped);
    EXPECT_EQ(stopRecorded(sleeper.pid(), c.recorded(real), 500ms), c.stopped);
    EXPECT_EQ(sleeper.running(), !c.stopped);
  }
}

}  // namespace
}  // namespace mw::lab
