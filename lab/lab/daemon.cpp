#include "lab/daemon.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grp.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "fake_server/fake_server.hpp"
#include "lab/layout.hpp"
#include "lab/machine.hpp"
#include "lab/plan.hpp"
#include "lab/process.hpp"
#include "lab/secrets.hpp"
#include "lab/server_faults.hpp"
#include "service/guarded_server.hpp"

namespace mw::lab {
namespace {

std::mutex outputMutex;

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  const std::scoped_lock lock(outputMutex);
  std::cerr << fmt::format("{:%FT%T} ", fmt::localtime(std::time(nullptr)))
            << fmt::format(format, std::forward<Args>(args)...) << std::endl;
}

std::string uuid() {
  const std::string hex = randomHex(16);
  return fmt::format("{}-{}-4{}-a{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3),
                     hex.substr(17, 3), hex.substr(20, 12));
}

// Keeps every mesh machine's interface in step with the server's state.
class Reconciler {
 public:
  explicit Reconciler(Lab lab) : lab_(std::move(lab)) {}

  // Brings every machine whose plan changed in line; with fresh set, every
  // machine is set up from scratch. Returns the failures, one per machine.
  std::vector<std::string> run(const MeshState& state, bool fresh) {
    const std::scoped_lock lock(mutex_);
    if (fresh) {
      applied_.clear();
    }
    const auto plans = planMesh(state, lab_.network, faults_);
    std::vector<std::pair<const Machine*, const MachinePlan*>> work;
    for (const auto& [name, plan] : plans) {
      const Machine* machine = lab_.machine(name);
      if (machine == nullptr) {
        continue;
      }
      const auto it = applied_.find(name);
      if (it == applied_.end() || !(it->second == plan)) {
        work.emplace_back(machine, &plan);
      }
    }
    std::vector<std::string> failures(work.size());
    {
      std::vector<std::jthread> workers;
      for (std::size_t i = 0; i < work.size(); ++i) {
        workers.emplace_back([&, i] { failures[i] = apply(*work[i].first, *work[i].second); });
      }
    }
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < work.size(); ++i) {
      const std::string& name = work[i].first->name;
      if (failures[i].empty()) {
        applied_[name] = *work[i].second;
      } else {
        applied_.erase(name);  // set up from scratch next time
        errors.push_back(fmt::format("{}: {}", name, failures[i]));
      }
    }
    if (!work.empty()) {
      say("reconciled {} machine(s), {} failed", work.size(), errors.size());
    }
    for (const auto& error : errors) {
      say("error: {}", error);
    }
    return errors;
  }

  void setFaults(Faults faults) {
    const std::scoped_lock lock(mutex_);
    faults_ = std::move(faults);
  }

 private:
  std::string apply(const Machine& machine, const MachinePlan& plan) {
    const std::string configPath = lab_.machineDir(machine) + "/meshward.conf";
    if (auto written = writeSecret(configPath, wireGuardConfig(plan)); !written) {
      return written.error().text;
    }
    const auto it = applied_.find(machine.name);
    // The lab's folder may be hidden inside the machine: the configuration
    // reaches wg on standard input (the file stays for a look).
    const std::string script =
        applyScript(it == applied_.end() ? nullptr : &it->second, plan, "/dev/stdin");
    const MachineHandle* handle = nullptr;
    {
      // Each machine is opened once and held: the handles never lead into
      // another process's namespaces, whatever becomes of the PIDs.
      const std::scoped_lock lock(handlesMutex_);
      auto found = handles_.find(machine.name);
      if (found == handles_.end()) {
        auto opened = MachineHandle::open(machine);
        if (!opened) {
          return opened.error().text;
        }
        found = handles_.emplace(machine.name, std::move(*opened)).first;
      }
      handle = &found->second;
    }
    auto argv = handle->enter();
    argv.insert(argv.end(), {"sh", "-c", script});
    auto done = checkCommand(argv, wireGuardConfig(plan), std::chrono::seconds(30));
    return done ? std::string() : done.error().text;
  }

  std::mutex mutex_;
  Lab lab_;
  Faults faults_;
  std::map<std::string, MachinePlan> applied_;
  std::mutex handlesMutex_;  // apply runs for several machines at once
  std::map<std::string, MachineHandle> handles_;
};

std::expected<MeshState, Error> seedState(const Lab& lab) {
  MeshState state;
  if (auto added = state.addNetwork({lab.network, lab.range, lab.range6}); !added) {
    return std::unexpected(added.error());
  }
  for (const auto& m : lab.machines) {
    if (m.role != Role::Mesh) {
      continue;
    }
    models::ApiHost host;
    host.ID = uuid();
    host.Name = m.name;
    host.Version = "lab";
    host.OS = "linux";
    host.FirewallInUse = "nftables";
    host.ListenPort = kListenPort;
    host.WgPublicListenPort = kListenPort;
    host.MTU = 1420;
    host.DefaultInterface = kUplink;
    host.EndpointIP = m.address;
    host.Verbosity = 1;
    if (auto added = state.addHost(host); !added) {
      return std::unexpected(added.error());
    }
    models::ApiNode node;
    node.HostID = host.ID;
    node.Network = lab.network;
    node.Connected = true;
    if (auto added = state.addNode(node); !added) {
      return std::unexpected(added.error());
    }
  }
  models::ServerConfig info;
  info.Is_EE = lab.enterprise;
  state.setServerInfo(info);
  return state;
}

nlohmann::json cloudSeed(const Lab& lab) {
  nlohmann::json droplets = nlohmann::json::array();
  std::int64_t id = 100001;
  for (const auto& m : lab.machines) {
    if (m.role == Role::Internet) {
      continue;
    }
    droplets.push_back(makeDroplet(id++, m.name, {lab.tag}, {{"public", m.address}}));
  }
  nlohmann::json snapshots = nlohmann::json::array();
  snapshots.push_back(makeSnapshot("200001", "egresssnapshot" + lab.tag));
  return {{"droplets", droplets}, {"snapshots", snapshots}};
}

// Becomes the unprivileged user "nobody", supplementary groups included.
std::expected<void, Error> dropRoot() {
  if (::geteuid() != 0) {
    return {};
  }
  const passwd* nobody = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe): one thread yet
  if (nobody == nullptr) {
    return std::unexpected(Error{"there is no user nobody to run as"});
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    return std::unexpected(systemError("give up root for", "nobody", errno));
  }
  if (::setuid(0) == 0) {
    return std::unexpected(Error{"root could be taken back after giving it up"});
  }
  return {};
}

}  // namespace

int serve(const std::string& dir) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto lab = loadLab(dir);
  if (!lab) {
    say("error: {}", lab.error().text);
    return 1;
  }
  const auto masterKey = config::readFile(lab->masterKeyPath());
  const auto token = config::readFile(lab->tokenPath());
  const auto controlToken = config::readFile(lab->controlTokenPath());
  if (!masterKey || !token || !controlToken) {
    say("error: the lab's keys are missing");
    return 1;
  }
  auto state = seedState(*lab);
  if (!state) {
    say("error: {}", state.error().text);
    return 1;
  }

  Reconciler reconciler(*lab);
  reconciler.setFaults(loadFaults(*lab));
  FakeServer server(trimmed(*masterKey), std::move(*state));
  server.apiFaults().set(loadApiFaults(*lab));
  // Changes reach the machines before the server answers the request that made them.
  server.addChangeListener([&](const Change& change) {
    say("change: {} {} {}", changeKindName(change.kind), change.network, change.id);
    reconciler.run(server.snapshot(), false);
  });
  if (const auto errors = reconciler.run(server.snapshot(), true); !errors.empty()) {
    say("error: the machines could not be set up");
    return 1;
  }
  const auto apiPort = server.start("127.0.0.1", 0);
  if (!apiPort) {
    say("error: {}", apiPort.error().text);
    return 1;
  }

  FakeCloud cloud(trimmed(*token));
  cloud.load(cloudSeed(*lab));
  const auto cloudPort = cloud.start("127.0.0.1", 0);
  if (!cloudPort) {
    say("error: {}", cloudPort.error());
    return 1;
  }

  GuardedServer control;
  control.set_tcp_nodelay(true);
  const std::string expected = "Bearer " + trimmed(*controlToken);
  control.setGate([&expected](const httplib::Request& req, httplib::Response& res) {
    if (sameSecret(req.get_header_value("Authorization"), expected)) {
      return true;
    }
    res.status = 401;
    res.set_content("unauthorized\n", "text/plain");
    return false;
  });
  control.Post("/reconcile", [&](const httplib::Request& /*req*/, httplib::Response& res) {
    // The command line changed the faults or the settings.
    if (const auto reread = loadLab(dir)) {
      server.withState([&](MeshState& st) { st.setIsEE(reread->enterprise); });
    }
    reconciler.setFaults(loadFaults(*lab));
    const auto errors = reconciler.run(server.snapshot(), true);
    if (errors.empty()) {
      res.set_content("ok\n", "text/plain");
    } else {
      res.status = 500;
      res.set_content(fmt::format("{}\n", fmt::join(errors, "\n")), "text/plain");
    }
  });
  control.Post("/api-faults", [&](const httplib::Request& /*req*/, httplib::Response& res) {
    const auto refused = loadApiFaults(*lab);
    server.apiFaults().set(refused);
    std::vector<std::string_view> names;
    for (const auto operation : refused) {
      names.push_back(apiOperationName(operation));
    }
    say("api faults: refuse {}",
        names.empty() ? "nothing" : fmt::format("{}", fmt::join(names, " ")));
    res.set_content("ok\n", "text/plain");
  });
  const int controlPort = control.bind_to_any_port("127.0.0.1");
  if (controlPort <= 0) {
    say("error: the control service cannot listen");
    return 1;
  }
  std::thread controlThread([&control] { control.listen_after_bind(); });

  const Services services{server.baseUrl(), cloud.url(),
                          fmt::format("http://127.0.0.1:{}", controlPort)};
  if (auto written = writeSecret(lab->servicesPath(), toJson(services).dump(2) + "\n"); !written) {
    say("error: {}", written.error().text);
    control.stop();
    controlThread.join();
    return 1;
  }
  say("serving: api {}, cloud {}, control {}", services.api, services.cloud, services.control);

  int received = 0;
  sigwait(&stopSignals, &received);
  say("stopping");
  control.stop();
  controlThread.join();
  cloud.stop();
  server.stop();
  return 0;
}

int echoService(const std::string& address, int port) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  GuardedServer echo;
  echo.set_tcp_nodelay(true);
  echo.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  if (!echo.bind_to_port(address, port)) {
    say("error: cannot listen on {}:{}", address, port);
    return 1;
  }
  // The port is bound: root is needed no more.
  if (auto dropped = dropRoot(); !dropped) {
    say("error: {}", dropped.error().text);
    return 1;
  }
  std::thread thread([&echo] { echo.listen_after_bind(); });
  int received = 0;
  sigwait(&stopSignals, &received);
  echo.stop();
  thread.join();
  return 0;
}

}  // namespace mw::lab
