#include "lab/daemon_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "config/fd.hpp"
#include "http/client.hpp"
#include "lab/machine.hpp"
#include "lab/network.hpp"
#include "lab/process.hpp"
#include "lab/text.hpp"

namespace mw::lab {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDaemonLog = "daemon.log";
constexpr const char* kEchoLog = "echo.log";

// The host's PID of the machine's echo service: the child of its init
// that runs program (this one, held open).
pid_t echoOf(const Machine& m, const config::Fd& program) {
  struct stat self {};
  if (fstat(program.get(), &self) != 0) {
    return 0;
  }
  for (const pid_t child : childrenOf(m.anchor)) {
    struct stat running {};
    const std::string exe = fmt::format("/proc/{}/exe", child);
    if (stat(exe.c_str(), &running) == 0 && running.st_dev == self.st_dev &&
        running.st_ino == self.st_ino) {
      return child;
    }
  }
  return 0;
}

}  // namespace

std::expected<Services, Error> startDaemon(Lab& lab, const LabDir& dir) {
  auto log = dir.openLog(kDaemonLog);
  if (!log) {
    return std::unexpected(log.error());
  }
  auto daemon = spawnDetached({selfPath(), "serve", "--dir", lab.dir}, log->get());
  if (!daemon) {
    return std::unexpected(daemon.error());
  }
  lab.daemon = *daemon;
  // Our child, not yet reaped: the PID cannot have gone to another process.
  lab.daemonStart = processStart(lab.daemon);
  // Saved before the wait, so that down can find and stop the daemon even if it never becomes
  // ready.
  if (auto saved = saveLab(dir, lab); !saved) {
    return std::unexpected(saved.error());
  }
  std::expected<Services, Error> services = std::unexpected(Error{});
  waitUntil(
      [&] {
        services = loadServices(lab);
        // A daemon that has exited will not write its services file, so the wait ends early
        // instead of lasting the full minute.
        return services.has_value() || !processAlive(lab.daemon);
      },
      60s);
  if (!services) {
    // The daemon logs why it gave up, which says more than the missing services file; that error
    // is used only when the log cannot be read.
    const auto text = dir.readFile(kDaemonLog);
    return std::unexpected(errorf("the lab's servers did not start: {}",
                                  text ? trimmed(*text) : services.error().text));
  }
  return services;
}

std::expected<void, Error> startEcho(Lab& lab, const LabDir& dir) {
  const Machine* internet = lab.machine("internet");
  if (internet == nullptr) {
    return {};
  }
  auto log = dir.openLog(kEchoLog);
  if (!log) {
    return std::unexpected(log.error());
  }
  auto handle = MachineHandle::open(*internet);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  // Entered into all of the machine's namespaces as its root, the service
  // sees the machine's read-only view of the file system and holds no
  // capability of the host's; it drops even that root once its port is
  // bound. setsid --fork leaves it a child of the machine's init, in a
  // session of its own, as sshd is; only its output still goes to its log.
  // This program is handed on open, since its path may be in a folder the
  // machine has its own of (/tmp, /run).
  const config::Fd program(::open(selfPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (program.get() < 0) {
    return std::unexpected(systemError("open", selfPath(), errno));
  }
  auto argv = handle->enter();
  argv.insert(argv.end(), {"setsid", "--fork", fmt::format("/proc/self/fd/{}", kProgramFd), "echo",
                           "--address", "0.0.0.0", "--port", "80"});
  // The bridge lets each machine send only from its own uplink address.
  for (const auto& machine : lab.machines) {
    argv.insert(argv.end(), {"--machine", machine.name + "=" + machine.address});
  }
  auto entered = spawnDetached(argv, log->get(), program.get());
  if (!entered) {
    return std::unexpected(entered.error());
  }
  pid_t echo = 0;
  const bool listening = waitUntil(
      [&] { return (echo = echoOf(*internet, program)) != 0 && portOpen(internet->address, 80); },
      10s);
  // nsenter ends as soon as setsid has forked: reap it.
  waitUntil([&] { return !processAlive(*entered); }, 2s);
  if (!listening) {
    const auto text = dir.readFile(kEchoLog);
    return std::unexpected(errorf("the echo service did not start{}",
                                  text && !trimmed(*text).empty() ? ": " + trimmed(*text) : ""));
  }
  lab.echo = echo;
  lab.echoStart = processStart(lab.echo);
  return {};
}

std::expected<void, Error> askDaemon(const Lab& lab, std::string_view route,
                                     std::chrono::milliseconds timeout) {
  const auto services = loadServices(lab);
  if (!services) {
    return std::unexpected(services.error());
  }
  const auto dir = LabDir::open(lab.dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  const auto token = dir->readFile(kControlTokenFile);
  if (!token) {
    return std::unexpected(token.error());
  }
  http::Request request;
  request.method = "POST";
  request.url = services->control + std::string(route);
  request.headers = {{"Authorization", "Bearer " + trimmed(*token)}};
  request.body = "";
  request.timeout = timeout;
  auto response = http::perform(request);
  if (!response) {
    return std::unexpected(
        errorf("the lab's servers did not answer: {}", response.error().error.text));
  }
  if (response->status != 200) {
    // The body carries the daemon's reasons, for a reconcile one line per error, and goes into the
    // message.
    return std::unexpected(
        errorf("the lab could not apply the change: {}", trimmed(response->body)));
  }
  return {};
}

std::expected<void, Error> requestReconcile(const Lab& lab) {
  // A reconcile works on the machines before it answers, so it gets the request's default timeout
  // instead of one chosen here.
  return askDaemon(lab, "/reconcile", http::Request{}.timeout);
}

}  // namespace mw::lab
