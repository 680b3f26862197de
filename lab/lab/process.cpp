#include "lab/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "config/fd.hpp"
#include "lab/layout.hpp"
#include "lab/text.hpp"

namespace mw::lab {
namespace {

using config::Fd;

std::vector<char*> pointers(std::vector<std::string>& args) {
  std::vector<char*> out;
  out.reserve(args.size() + 1);
  for (auto& arg : args) {
    out.push_back(arg.data());
  }
  out.push_back(nullptr);
  return out;
}

// Marks every descriptor from first on close-on-exec, so that only the
// standard streams (and a program handed on as descriptor 3) reach the
// program about to run. Whatever started us may have left descriptors open
// (a test runner's pipes among them), and a process that outlives us must
// not hold them.
void closeInherited(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = first; fd < 4096; ++fd) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Forks and runs argv in the child once prepare (which may only make
// system calls) has set up its descriptors; those from firstClosed on do
// not reach it. Returns once the program runs, or the reason it could not
// be started.
std::expected<pid_t, Error> startProcess(const std::vector<std::string>& argv,
                                         const std::function<void()>& prepare,
                                         int firstClosed = 3) {
  std::array<int, 2> status{};
  if (pipe2(status.data(), O_CLOEXEC) != 0) {
    return std::unexpected(systemError("pipe", argv[0], errno));
  }
  Fd statusRead(status[0]);
  Fd statusWrite(status[1]);
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  const pid_t pid = fork();
  if (pid < 0) {
    return std::unexpected(systemError("fork", argv[0], errno));
  }
  if (pid == 0) {
    prepare();
    closeInherited(firstClosed);
    execvp(argp[0], argp.data());
    const int code = errno;
    (void)!write(statusWrite.get(), &code, sizeof code);
    _exit(127);
  }
  statusWrite.reset();
  int code = 0;
  ssize_t n = 0;
  do {
    n = read(statusRead.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof code) {
    waitFor(pid);
    return std::unexpected(systemError("exec", argv[0], code));
  }
  return pid;
}

}  // namespace

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) {
      text += ' ';
    }
    const bool plain =
        !arg.empty() && arg.find_first_of(" \t\n'\"\\$`;&|<>(){}*?") == std::string::npos;
    text += plain ? arg : "'" + arg + "'";
  }
  return text;
}

std::expected<CommandOutput, Error> runCommand(const std::vector<std::string>& argv,
                                               std::string_view input, std::chrono::seconds limit) {
  if (argv.empty()) {
    return std::unexpected(Error{"empty command"});
  }
  std::array<int, 2> in{};
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
      pipe2(err.data(), O_CLOEXEC) != 0) {
    return std::unexpected(systemError("pipe", argv[0], errno));
  }
  Fd inRead(in[0]);
  Fd inWrite(in[1]);
  Fd outRead(out[0]);
  Fd outWrite(out[1]);
  Fd errRead(err[0]);
  Fd errWrite(err[1]);

  const auto started = startProcess(argv, [&] {
    // A session of its own, without the operator's terminal: what the
    // command leaves running (a machine's sshd, wireguard-go) can neither
    // open that terminal nor push input into it.
    setsid();
    dup2(inRead.get(), STDIN_FILENO);
    dup2(outWrite.get(), STDOUT_FILENO);
    dup2(errWrite.get(), STDERR_FILENO);
  });
  if (!started) {
    return std::unexpected(
        errorf("{}: cannot run {}: {}", commandText(argv), argv[0], started.error().text));
  }
  const pid_t pid = *started;
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

  CommandOutput result;
  std::size_t written = 0;
  if (input.empty()) {
    inWrite.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  std::array<char, 65536> buffer{};
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    std::array<pollfd, 3> fds = {pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0},
                                 pollfd{inWrite.get(), POLLOUT, 0}};
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (inWrite.get() >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(inWrite.get(), input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      // All written, or the command does not read its input.
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        inWrite.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      Fd& fd = i == 0 ? outRead : errRead;
      if (fd.get() < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  result.status = waitFor(pid);
  if (timedOut) {
    return std::unexpected(
        errorf("{}: still running after {} s", commandText(argv), limit.count()));
  }
  return result;
}

std::expected<std::string, Error> checkCommand(const std::vector<std::string>& argv,
                                               std::string_view input, std::chrono::seconds limit) {
  auto result = runCommand(argv, input, limit);
  if (!result) {
    return std::unexpected(result.error());
  }
  if (result->status != 0) {
    std::string reason = result->err.empty() ? result->out : result->err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
      reason.pop_back();
    }
    return std::unexpected(
        errorf("{} failed with status {}: {}", commandText(argv), result->status, reason));
  }
  return std::move(result->out);
}

std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& argv,
                                          const std::string& logPath) {
  if (argv.empty()) {
    return std::unexpected(Error{"empty command"});
  }
  Fd log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (log.get() < 0) {
    return std::unexpected(systemError("open", logPath, errno));
  }
  return spawnDetached(argv, log.get());
}

std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& argv, int logFd) {
  return spawnDetached(argv, logFd, -1);
}

std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& argv, int logFd,
                                          int program) {
  if (argv.empty()) {
    return std::unexpected(Error{"empty command"});
  }
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return startProcess(
      argv,
      [&] {
        setsid();
        dup2(null.get(), STDIN_FILENO);
        dup2(logFd, STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        if (program == kProgramFd) {
          fcntl(kProgramFd, F_SETFD, 0);
        } else if (program >= 0) {
          dup2(program, kProgramFd);  // the copy is not close-on-exec
        }
        // The lab's own signal mask must not reach the processes it starts.
        sigset_t none;
        sigemptyset(&none);
        // In the child after fork: one thread.
        sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
      },
      program >= 0 ? kProgramFd + 1 : kProgramFd);
}

bool processAlive(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  // A child of ours that has ended stays a zombie until reaped: reap it here.
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    return false;
  }
  if (kill(pid, 0) != 0 && errno != EPERM) {
    return false;
  }
  // Someone else's zombie has ended too, even if its parent (often PID 1 in
  // a container) is slow to reap it. The state follows the name's ")".
  // Reading the file of a process that ends meanwhile fails with ESRCH (a
  // stream would throw from underflow); it has ended either way.
  const auto stat = config::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) {
    return false;
  }
  const std::string& text = *stat;
  const auto end = text.rfind(')');
  if (end != std::string::npos && end + 2 < text.size()) {
    const char state = text[end + 2];
    return state != 'Z' && state != 'X';
  }
  return true;
}

namespace {

// The C library's declarations of these lack C linkage in C++ (glibc 2.36).
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void pidfdSignal(const Fd& pidfd, int signal) {
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
}

// Whether the process held by pidfd has ended; reaps it when it is a child
// of ours. A process that ended is readable on its PID file descriptor,
// zombie or not.
bool heldEnded(const Fd& pidfd) {
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    return true;
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void stopHeld(const std::vector<Fd>& held, std::chrono::milliseconds grace) {
  const auto anyAlive = [&held] {
    return std::any_of(held.begin(), held.end(), [](const Fd& fd) { return !heldEnded(fd); });
  };
  for (const Fd& fd : held) {
    pidfdSignal(fd, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline && anyAlive()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const Fd& fd : held) {
    if (!heldEnded(fd)) {
      pidfdSignal(fd, SIGKILL);
    }
  }
  for (int i = 0; i < 50 && anyAlive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  stopProcesses({pid}, grace);
}

void stopProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  std::vector<Fd> held;
  for (const pid_t pid : pids) {
    Fd fd(pid > 0 ? pidfdOpen(pid) : -1);
    if (fd.valid() && !heldEnded(fd)) {
      held.push_back(std::move(fd));
    }
  }
  stopHeld(held, grace);
}

bool sameProcess(pid_t pid, std::uint64_t start) {
  return start != 0 && processAlive(pid) && processStart(pid) == start;
}

bool stopRecorded(pid_t pid, std::uint64_t start, std::chrono::milliseconds grace) {
  if (pid <= 0 || start == 0) {
    return false;
  }
  // Held first, checked second: the descriptor names the process whose start
  // time matched, even if the PID is given to another one right after.
  Fd fd(pidfdOpen(pid));
  if (!fd.valid() || heldEnded(fd) || processStart(pid) != start) {
    return false;
  }
  std::vector<Fd> held;
  held.push_back(std::move(fd));
  stopHeld(held, grace);
  return true;
}

std::expected<void, Error> raiseOpenFileLimit(std::uint64_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(systemError("getrlimit", "open files", errno));
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    return std::unexpected(
        errorf("about {} open files are needed, more than the hard limit of {} "
               "(ulimit -Hn)",
               needed, limit.rlim_max));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return std::unexpected(systemError("setrlimit", "open files", errno));
    }
  }
  return {};
}

std::string selfPath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("meshward-lab") : path.string();
}

std::uint64_t processStart(pid_t pid) {
  if (pid <= 0) {
    return 0;
  }
  auto stat = config::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) {
    return 0;
  }
  // The 22nd field; the name (2nd) may hold blanks and parentheses.
  const auto end = stat->rfind(')');
  if (end == std::string::npos) {
    return 0;
  }
  std::istringstream rest(stat->substr(end + 1));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  std::uint64_t start = 0;
  rest >> start;
  return start;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    auto stat = config::readFile(entry.path().string() + "/stat");
    if (!stat) {
      continue;
    }
    // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses.
    const auto end = stat->rfind(')');
    if (end == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat->substr(end + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

std::string processName(pid_t pid) {
  auto text = config::readFile(fmt::format("/proc/{}/comm", pid));
  return text ? trimmed(*text) : std::string();
}

bool ours(pid_t pid, std::string_view name) {
  return pid > 0 && processAlive(pid) && processName(pid) == name;
}

std::expected<void, Error> runSteps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    if (auto done = checkCommand(step); !done) {
      return std::unexpected(done.error());
    }
  }
  return {};
}

}  // namespace mw::lab
