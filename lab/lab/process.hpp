#pragma once
// Running the system tools the lab is made of (ip, nsenter, wg, nft, sshd,
// ssh-keygen): one command at a time with its output collected, or a process
// left running on its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/error.hpp"

namespace mw::lab {

struct CommandOutput {
  int status = 0;  // the exit status; 128 + N when killed by signal N
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up in PATH) in a session of its own (no
// controlling terminal) with input on its standard input and waits for it. A command still running
// after limit is killed and reported as an error, as is one that cannot be started.
std::expected<CommandOutput, Error> runCommand(
    const std::vector<std::string>& argv, std::string_view input = {},
    std::chrono::seconds limit = std::chrono::seconds(60));

// Like runCommand, but a non-zero exit status is an error too, with the
// command and what it printed on standard error.
std::expected<std::string, Error> checkCommand(
    const std::vector<std::string>& argv, std::string_view input = {},
    std::chrono::seconds limit = std::chrono::seconds(60));

// Starts argv in a session of its own, standard input from /dev/null and both
// output streams appended to logPath, and returns its PID without waiting.
std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& argv,
                                          const std::string& logPath);
// The same with both output streams going to logFd, a descriptor open for
// appending (the caller keeps and closes it).
std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& argv, int logFd);
// The same, with program (a descriptor open on an executable, kept and
// closed by the caller) handed on as descriptor kProgramFd: a command that
// enters another mount namespace runs it there as /proc/self/fd/3, also
// where its path does not show.
inline constexpr int kProgramFd = 3;
std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& argv, int logFd,
                                          int program);

// The command as a shell would show it, for messages.
std::string commandText(const std::vector<std::string>& argv);

// Whether a process with this PID exists.
bool processAlive(pid_t pid);

// Sends SIGTERM, waits up to grace for the process to go, then SIGKILL.
// Each process is held by a PID file descriptor from the call on: should it
// end meanwhile, no later process that is given its PID gets a signal.
void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
// The same for several processes at once.
void stopProcesses(const std::vector<pid_t>& pids,
                   std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Whether pid is alive and is the process that started at start (ticks after
// boot, as processStart gives it). A start of 0 (not recorded) never matches.
bool sameProcess(pid_t pid, std::uint64_t start);

// Stops pid as stopProcess does, but only while it is the process that
// started at start; true when it was (and so was stopped). Another process
// that was given the PID since is left alone.
bool stopRecorded(pid_t pid, std::uint64_t start,
                  std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// The name the kernel shows for the process (/proc/PID/comm), or empty.
std::string processName(pid_t pid);

// Whether pid is alive and still the program we started (PIDs are reused).
bool ours(pid_t pid, std::string_view name);

// When the process started, in clock ticks after boot; 0 when there is no
// such process.
std::uint64_t processStart(pid_t pid);

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid);

// Raises this process's soft limit of open files to its hard limit, which
// the processes it starts inherit; an error when the hard limit is below
// needed. A lab holds a few descriptors per machine, in up and in the daemon.
std::expected<void, Error> raiseOpenFileLimit(std::uint64_t needed);

// This program's own path, to start its other commands with.
std::string selfPath();

// Runs the commands in turn; the first failure ends it.
std::expected<void, Error> runSteps(const std::vector<std::vector<std::string>>& steps);

// Asks ready every 20 ms until it says yes or limit has passed; returns its
// last answer.
template <typename Ready>
bool waitUntil(Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

}  // namespace mw::lab
