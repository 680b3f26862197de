#include "lab/daemon.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_cloud/fake_cloud.hpp"
#include "fake_server/fake_server.hpp"
#include "lab/api_faults.hpp"
#include "lab/journal.hpp"
#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"
#include "lab/process.hpp"
#include "lab/reconciler.hpp"
#include "lab/secrets.hpp"
#include "lab/text.hpp"
#include "service/guarded_server.hpp"

namespace mw::lab {
namespace {

// Lays 32 hex digits out as a UUID. The digits at positions 12 and 16 are left out in favour of a
// fixed 4 and a, which mark a random (version 4) UUID.
std::string uuid() {
  const std::string hex = randomHex(16);
  return fmt::format("{}-{}-4{}-a{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3),
                     hex.substr(17, 3), hex.substr(20, 12));
}

// Builds the state the API starts from: the network first, then a host and a connected node for
// each mesh machine. The host is added before its node, which refers to it by ID. The first
// refusal ends the seeding.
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
  // Goes up only for machines that get a droplet, so the numbers have no gaps and depend only on
  // the order of the lab's machines: the same lab gets the same IDs at each start.
  std::int64_t id = 100001;
  for (const auto& m : lab.machines) {
    if (m.role == Role::Internet) {
      continue;
    }
    droplets.push_back(makeDroplet(id++, m.name, {lab.tag}, {{"public", m.address}}));
  }
  nlohmann::json snapshots = nlohmann::json::array();
  // With the tag "a1" the snapshot is named "egresssnapshota1".
  snapshots.push_back(makeSnapshot("200001", "egresssnapshot" + lab.tag));
  return {{"droplets", droplets}, {"snapshots", snapshots}};
}

// Becomes the unprivileged user "nobody", supplementary groups included.
std::expected<void, Error> dropRoot() {
  // Without root there is nothing to give up, and the calls below would fail, so this is a
  // success.
  if (::geteuid() != 0) {
    return {};
  }
  const passwd* nobody = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe): one thread yet
  if (nobody == nullptr) {
    return std::unexpected(Error{"there is no user nobody to run as"});
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // The uid goes last.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    return std::unexpected(systemError("give up root for", "nobody", errno));
  }
  // Tests that the change is final: if root can be had again, the caller gets an error rather than
  // a process that is still able to become root.
  if (::setuid(0) == 0) {
    return std::unexpected(Error{"root could be taken back after giving it up"});
  }
  return {};
}

// The daemon's signals to stop on, blocked in every thread so that sigwait
// takes them.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit the mask, so this has to run before any is started. A thread without it
  // could take SIGTERM by its default action, ending the process before the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

int failed(std::string_view text) {
  say("error: {}", text);
  return 1;
}

// The secrets the daemon serves with, as read from the lab's folder.
struct DaemonKeys {
  std::string masterKey;     // the management server's
  std::string cloudToken;    // the cloud API's
  std::string controlToken;  // the daemon's own control service's
};

std::expected<DaemonKeys, Error> readKeys(const LabDir& dir) {
  const auto masterKey = dir.readFile(kMasterKeyFile);
  const auto token = dir.readFile(kTokenFile);
  const auto controlToken = dir.readFile(kControlTokenFile);
  // The pointers are never null: !*read asks whether that file's read failed. The error names the
  // first failure in this order.
  for (const auto* read : {&masterKey, &token, &controlToken}) {
    if (!*read) {
      return std::unexpected(errorf("the lab's keys cannot be read: {}", read->error().text));
    }
  }
  return DaemonKeys{trimmed(*masterKey), trimmed(*token), trimmed(*controlToken)};
}

// Serves the control routes in a thread of its own until stopped; the
// thread is joined on the way out.
class ControlService {
 public:
  ControlService() { server_.set_tcp_nodelay(true); }
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;
  ~ControlService() { stop(); }

  GuardedServer& server() { return server_; }

  // Listens on a free port of 127.0.0.1; returns the port, or 0.
  int start() {
    // Binding here rather than in the thread means the port is known, and a failure seen, before
    // start returns. Routes should be set before this call.
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      return 0;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port;
  }

  void stop() {
    // False before start and again after the first stop, so the call in serve and the one from the
    // destructor can both happen.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  GuardedServer server_;
  std::thread thread_;
};

}  // namespace

// The routes keep references to dir, server and reconciler, so these must outlive the control
// server. The token is copied into the gate.
void routeControl(GuardedServer& control, const std::string& controlToken, const LabDir& dir,
                  FakeServer& server, Reconciler& reconciler) {
  control.setGate(
      [expected = "Bearer " + controlToken](const httplib::Request& req, httplib::Response& res) {
        if (sameSecret(req.get_header_value("Authorization"), expected)) {
          return true;
        }
        res.status = 401;
        res.set_content("unauthorized\n", "text/plain");
        return false;
      });
  // The edition is set and the faults are loaded before reapply, so that it works with the new
  // ones. When the lab's file cannot be read the edition stays as it was, and the faults are still
  // applied.
  control.Post("/reconcile", [&](const httplib::Request& /*req*/, httplib::Response& res) {
    // The command line changed the faults or the settings.
    if (const auto reread = loadLab(dir)) {
      server.withState([&](MeshState& st) { st.setIsEE(reread->enterprise); });
    }
    reconciler.setFaults(loadFaults(dir));
    // Failures go back to the command line as a 500 with one error per line.
    const auto errors = reconciler.reapply();
    if (errors.empty()) {
      res.set_content("ok\n", "text/plain");
    } else {
      res.status = 500;
      res.set_content(fmt::format("{}\n", fmt::join(errors, "\n")), "text/plain");
    }
  });
  control.Post("/api-faults", [&](const httplib::Request& /*req*/, httplib::Response& res) {
    const auto faults = loadApiFaults(dir);
    // The whole list is handed over, not a difference; an empty one is logged as "none".
    server.apiFaults().set(faults);
    std::vector<std::string> names;
    names.reserve(faults.size());
    for (const auto& fault : faults) {
      names.push_back(apiFaultText(fault));
    }
    say("api faults: {}", names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", ")));
    res.set_content("ok\n", "text/plain");
  });
}

int serve(const std::string& dir) {
  const sigset_t stopSignals = blockStopSignals();

  // Every file of the lab is read through its folder, checked once and held.
  const auto labDir = LabDir::open(dir);
  if (!labDir) {
    return failed(labDir.error().text);
  }
  auto lab = loadLab(*labDir);
  if (!lab) {
    return failed(lab.error().text);
  }
  const auto keys = readKeys(*labDir);
  if (!keys) {
    return failed(keys.error().text);
  }
  auto state = seedState(*lab);
  if (!state) {
    return failed(state.error().text);
  }

  Reconciler reconciler(*lab, *labDir);
  // Set before the first apply below, so saved faults are there from the start.
  reconciler.setFaults(loadFaults(*labDir));
  // With no delay, changes reach the machines before the server answers the
  // request that made them; with one, the server answers first.
  Agents agents(reconciler, std::chrono::seconds(lab->delay));
  // The state is moved into the server; from here on it is read through server.snapshot().
  FakeServer server(keys->masterKey, std::move(*state));
  server.apiFaults().set(loadApiFaults(*labDir));
  server.addChangeListener([&](const Change& change) {
    say("change: {} {} {}", changeKindName(change.kind), change.network, change.id);
    agents.changed(server.snapshot());
  });
  // Called directly and not through Agents, so the configured delay does not hold back the first
  // set-up. The API starts only when it has succeeded.
  if (const auto errors = reconciler.apply(server.snapshot()); !errors.empty()) {
    return failed("the machines could not be set up");
  }
  // Port 0 lets the system choose a free one; baseUrl() below gives the resulting address.
  const auto apiPort = server.start("127.0.0.1", 0);
  if (!apiPort) {
    return failed(apiPort.error().text);
  }

  FakeCloud cloud(keys->cloudToken);
  cloud.load(cloudSeed(*lab));
  const auto cloudPort = cloud.start("127.0.0.1", 0);
  if (!cloudPort) {
    return failed(cloudPort.error());
  }

  ControlService control;
  routeControl(control.server(), keys->controlToken, *labDir, server, reconciler);
  const int controlPort = control.start();
  if (controlPort <= 0) {
    return failed("the control service cannot listen");
  }

  const Services services{server.baseUrl(), cloud.url(),
                          fmt::format("http://127.0.0.1:{}", controlPort)};
  // Written only now that all three services listen, so the addresses in it can be used as soon as
  // they are read.
  if (auto written = labDir->writeSecret(kServicesFile, toJson(services).dump(2) + "\n");
      !written) {
    return failed(written.error().text);
  }
  say("serving: api {}, cloud {}, control {}", services.api, services.cloud, services.control);

  int received = 0;
  sigwait(&stopSignals, &received);
  say("stopping");
  // The control service stops first, because its routes call into the server and the reconciler.
  // On an early return the destructors keep that order too, since control is declared last.
  control.stop();
  cloud.stop();
  server.stop();
  return 0;
}

int echoService(const std::string& address, int port, const MachineAddresses& machines) {
  const sigset_t stopSignals = blockStopSignals();

  GuardedServer echo;
  echo.set_tcp_nodelay(true);
  echo.setMachines(machines);
  // Answers a GET for any path with the address the connection came from as seen here, after any
  // translation on the way.
  echo.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  // Bound while still root, since a low port may need it; dropRoot follows.
  if (!echo.bind_to_port(address, port)) {
    say("error: cannot listen on {}:{}", address, port);
    return 1;
  }
  // The port is bound: root is needed no more.
  if (auto dropped = dropRoot(); !dropped) {
    say("error: {}", dropped.error().text);
    return 1;
  }
  // Started only after root is given up, so no request is handled as root.
  std::thread thread([&echo] { echo.listen_after_bind(); });
  int received = 0;
  sigwait(&stopSignals, &received);
  echo.stop();
  thread.join();
  return 0;
}

}  // namespace mw::lab
