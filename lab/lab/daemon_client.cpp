#include "lab/daemon_client.hpp"

#include <chrono>

#include "http/client.hpp"
#include "lab/network.hpp"
#include "lab/process.hpp"
#include "lab/text.hpp"

namespace mw::lab {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDaemonLog = "daemon.log";
constexpr const char* kEchoLog = "echo.log";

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
  if (auto saved = saveLab(dir, lab); !saved) {
    return std::unexpected(saved.error());
  }
  std::expected<Services, Error> services = std::unexpected(Error{});
  waitUntil(
      [&] {
        services = loadServices(lab);
        return services.has_value() || !processAlive(lab.daemon);
      },
      60s);
  if (!services) {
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
  std::vector<std::string> command = {"ip",   "netns",     "exec",    internet->netns(), selfPath(),
                                      "echo", "--address", "0.0.0.0", "--port",          "80"};
  // The bridge lets each machine send only from its own uplink address.
  for (const auto& machine : lab.machines) {
    command.insert(command.end(), {"--machine", machine.name + "=" + machine.address});
  }
  auto echo = spawnDetached(command, log->get());
  if (!echo) {
    return std::unexpected(echo.error());
  }
  lab.echo = *echo;
  lab.echoStart = processStart(lab.echo);
  if (!waitUntil([&] { return portOpen(internet->address, 80) || !processAlive(lab.echo); }, 10s) ||
      !processAlive(lab.echo)) {
    return std::unexpected(Error{"the echo service did not start"});
  }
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
    return std::unexpected(
        errorf("the lab could not apply the change: {}", trimmed(response->body)));
  }
  return {};
}

std::expected<void, Error> requestReconcile(const Lab& lab) {
  return askDaemon(lab, "/reconcile", http::Request{}.timeout);
}

}  // namespace mw::lab
