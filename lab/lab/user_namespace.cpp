/*
 * Starts a machine's holder process in two stages, with the lab's own work in between. begin()
 * forks the holder, which makes its namespaces, reports its PID through one pipe and blocks on a
 * second. The caller then has to call mapIds() before release(), whose single byte lets the holder
 * become root of its user namespace and start the init. The write end of the second pipe is the
 * object's hold on the process: closed without that byte, it makes the waiting holder exit.
 */
#include "lab/user_namespace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace mw::lab {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr std::uint32_t kNobody = 65534;

// Everything the holder uses after the fork, made before it: between fork
// and exec the child of a threaded process may only make system calls.
struct HolderPlan {
  const char* hostname = nullptr;
  std::size_t hostnameLength = 0;
  const char* init = nullptr;
  // Four words and the null pointer that ends the list for execve.
  std::array<char*, 5> argv{};
  std::array<char*, 2> env{};
  int log = -1;
  int ready = -1;  // the holder writes its PID here once in its namespaces
  int go = -1;     // and waits for a byte here
};

void put(int fd, const char* text) {
  (void)!::write(fd, text, std::strlen(text));
}

[[noreturn]] void fail(const HolderPlan& plan, const char* what) {
  // errno is saved first because the writes below may change it. The number is built by hand, from
  // the last digit back, as formatting could allocate memory after the fork: 13 stores '3', then
  // '1' before it, and prints from there.
  const int error = errno;
  char digits[16];
  int at = sizeof digits;
  digits[--at] = '\0';
  unsigned value = static_cast<unsigned>(error);
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  put(plan.log, "machine holder: ");
  put(plan.log, what);
  put(plan.log, " failed, errno ");
  put(plan.log, digits + at);
  put(plan.log, "\n");
  _exit(1);
}

// Closes every descriptor from 3 up but the two pipe ends the holder keeps.
void closeOthers(int keepA, int keepB) {
  const int low = keepA < keepB ? keepA : keepB;
  const int high = keepA < keepB ? keepB : keepA;
  // With 5 and 8 kept, this closes 3 to 4, then 6 to 7, then 9 and up. The checks skip ranges that
  // would be empty.
  if (low > 3) {
    syscall(SYS_close_range, 3U, static_cast<unsigned>(low - 1), 0U);
  }
  if (high > low + 1) {
    syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0U);
  }
  syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0U, 0U);
}

[[noreturn]] void hold(const HolderPlan& plan) {
  if (dup2(plan.log, 1) < 0 || dup2(plan.log, 2) < 0) {
    _exit(1);
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0) {
    fail(plan, "opening /dev/null");
  }
  // This also closes the holder's inherited copy of the go pipe's write end. With that copy open,
  // the read below would never see end of file and the holder would outlive a lab that gave up.
  closeOthers(plan.ready, plan.go);
  // A signal mask and ignored signals survive exec, so both are reset here or the init would
  // inherit the lab's.
  sigset_t none;
  sigemptyset(&none);
  // In the child after clone: one thread.
  sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
  signal(SIGPIPE, SIG_DFL);

  // The mount namespace belongs to the host's root, not to the machine's.
  if (unshare(CLONE_NEWNS) != 0) {
    fail(plan, "unshare of the mount namespace");
  }
  // A new mount namespace can still share mount events with the one it was copied from; private
  // mounts keep the machine's from showing up on the host.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail(plan, "making the mounts private");
  }
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
    fail(plan, "unshare of the user namespace");
  }
  // The new PID namespace takes in only later children, so this is still the PID by which the lab
  // can find the holder under /proc.
  const pid_t self = getpid();
  if (::write(plan.ready, &self, sizeof self) != sizeof self) {
    _exit(1);
  }
  ::close(plan.ready);
  char go = 0;
  // Blocks until release() sends its byte; a closed pipe gives 0 instead. The ID maps must be
  // written by then, since an ID without a mapping cannot be taken on below.
  if (::read(plan.go, &go, 1) != 1) {
    _exit(1);  // the lab gave up on this machine
  }
  ::close(plan.go);
  // Root of the user namespace: the host ID range's first ID. The raw calls
  // change this (only) thread's credentials.
  if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, 0, 0, 0) != 0 ||
      syscall(SYS_setresuid, 0, 0, 0) != 0) {
    fail(plan, "becoming the machine's root");
  }
  if (sethostname(plan.hostname, plan.hostnameLength) != 0) {
    fail(plan, "sethostname");
  }
  if (chdir("/") != 0) {
    fail(plan, "chdir /");
  }
  const pid_t init = fork();
  if (init < 0) {
    fail(plan, "fork of the init");
  }
  if (init == 0) {
    execve(plan.init, plan.argv.data(), plan.env.data());
    fail(plan, "exec of tini");
  }
  // The holder stays for as long as the init runs. The init is PID 1 of its namespace, so its end
  // also ends every other process there.
  int status = 0;
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// Gives the full path, which execve needs as it does not search PATH, or an empty string when no
// folder has the program.
std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
    std::string path = fmt::format("{}/{}", dir, name);
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

// With first 100000 and count 65536 the lines are "0 100000 65534" and "65534 165534 2". A larger
// count would make the two ranges overlap, which the kernel refuses.
std::expected<void, Error> writeMap(pid_t pid, const char* file, std::uint32_t first,
                                    std::uint32_t count) {
  const std::string path = fmt::format("/proc/{}/{}", pid, file);
  // IDs from 0 up, then nobody and nogroup (65534), which sshd's
  // unprivileged process runs as: the last two host IDs of the range.
  const std::string map =
      fmt::format("0 {} {}\n{} {} 2\n", first, count - 2, kNobody, first + count - 2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(systemError("open", path, errno));
  }
  // Both lines go in one write because the kernel lets a map be written only once.
  const auto written = ::write(fd, map.data(), map.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(map.size())) {
    return std::unexpected(systemError("write", path, error));
  }
  return {};
}

}  // namespace

std::expected<HeldStart, Error> HeldStart::begin(const std::string& hostname, int logFd) {
  std::string init = findProgram("tini");
  if (init.empty()) {
    return std::unexpected(Error{"tini is not installed (scripts/setup.sh installs it)"});
  }
  // The plan only points into these strings; the fork copies them along with it, so they stay
  // valid in the holder.
  std::string tini = "tini";
  std::string dashes = "--";
  std::string sleep = "sleep";
  std::string infinity = "infinity";
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  HolderPlan plan;
  plan.hostname = hostname.c_str();
  plan.hostnameLength = hostname.size();
  plan.init = init.c_str();
  plan.argv = {tini.data(), dashes.data(), sleep.data(), infinity.data(), nullptr};
  plan.env = {path.data(), nullptr};
  plan.log = logFd;

  int ready[2];
  int go[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return std::unexpected(systemError("pipe", "", errno));
  }
  if (pipe2(go, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return std::unexpected(systemError("pipe", "", error));
  }
  plan.ready = ready[1];
  plan.go = go[0];
  // Forked twice, so that the holder is nobody's child to wait for.
  const pid_t middle = fork();
  if (middle == 0) {
    // A session of its own keeps the terminal's signals, such as Ctrl-C, from the holder.
    setsid();
    const pid_t holder = fork();
    if (holder == 0) {
      hold(plan);
    }
    _exit(holder < 0 ? 1 : 0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  HeldStart start;
  start.go_ = go[1];
  if (middle < 0) {
    const int error = errno;
    ::close(ready[0]);
    return std::unexpected(systemError("fork", "", error));
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The lab's copy of the write end is closed by now, so a holder that dies early wakes poll at
  // once and read gives 0. On failure the return destroys start, which closes the go pipe and lets
  // a slow holder exit.
  pollfd waiting{ready[0], POLLIN, 0};
  pid_t pid = 0;
  const bool answered = poll(&waiting, 1, kStartTimeoutMs) == 1 &&
                        ::read(ready[0], &pid, sizeof pid) == sizeof pid && pid > 0;
  ::close(ready[0]);
  if (!answered) {
    return std::unexpected(Error{"the machine's namespaces could not be made"});
  }
  start.pid_ = pid;
  return start;
}

std::expected<void, Error> HeldStart::mapIds(std::uint32_t first, std::uint32_t count) const {
  if (auto users = writeMap(pid_, "uid_map", first, count); !users) {
    return users;
  }
  return writeMap(pid_, "gid_map", first, count);
}

std::expected<void, Error> HeldStart::release() {
  const char go = 'g';
  const bool sent = ::write(go_, &go, 1) == 1;
  const int error = errno;
  // The pipe is closed whether or not the byte went out, so release() can succeed only once.
  close();
  if (!sent) {
    return std::unexpected(systemError("write", "the machine holder's pipe", error));
  }
  return {};
}

HeldStart::HeldStart(HeldStart&& other) noexcept : pid_(other.pid_), go_(other.go_) {
  // Without this the moved-from object's destructor would close the pipe that the new owner still
  // needs.
  other.go_ = -1;
  other.pid_ = 0;
}

HeldStart& HeldStart::operator=(HeldStart&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = other.pid_;
    go_ = other.go_;
    other.go_ = -1;
    other.pid_ = 0;
  }
  return *this;
}

HeldStart::~HeldStart() {
  close();
}

void HeldStart::close() {
  if (go_ >= 0) {
    ::close(go_);
    go_ = -1;
  }
}

}  // namespace mw::lab
