#include "lab/machine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "lab/network.hpp"
#include "lab/process.hpp"

namespace mw::lab {
namespace {

using namespace std::chrono_literals;

// Paths as the machine sees them: the init binds the lab's files there.
constexpr const char* kMachineFiles = "/run/lab";

std::string sshdConfig(const Machine& m) {
  return fmt::format(
      "# sshd of the lab machine {0}\n"
      "Port 22\n"
      "ListenAddress 0.0.0.0\n"
      "HostKey {1}/host_ed25519\n"
      "AuthorizedKeysFile {1}/authorized_keys\n"
      "PidFile /run/sshd.pid\n"
      "PermitRootLogin prohibit-password\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "UseDNS no\n"
      "MaxStartups 100:30:200\n"
      "MaxSessions 100\n"
      "LogLevel ERROR\n"
      "Subsystem sftp internal-sftp\n",
      m.name, kMachineFiles);
}

// The first process of the machine's PID namespace, before it becomes the
// machine's init. It runs in the machine's own mount namespace with the
// machine's folder as working directory, and makes the machine's file
// system: /proc of its own processes, its own /root and /etc/wireguard (on a
// host without /etc/wireguard, in an overlay of /etc made in the machine's
// folder, so that nothing is created on the host's /etc), the
// host's root read-only, and its own empty /tmp, /var/tmp, /run and
// /var/log. The files sshd reads are bound into the new /run before the
// host's /run (where the lab's folder may be) is hidden. Then tini, as PID
// 1, reaps whatever the machine's daemons leave behind.
std::string initScript(const Lab& lab, const Machine& m) {
  return fmt::format(
      "set -e\n"
      "hostname {name}\n"
      "mount -n -t proc proc /proc\n"
      "mount -n --bind root /root\n"
      "if [ -d /etc/wireguard ]; then\n"
      "  mount -n --bind wireguard /etc/wireguard\n"
      "else\n"
      "  mkdir -p etc-upper etc-work\n"
      "  mount -n -t overlay overlay -o lowerdir=/etc,upperdir=etc-upper,workdir=etc-work /etc\n"
      "  mkdir /etc/wireguard\n"
      "  mount -n --bind wireguard /etc/wireguard\n"
      "  mount -n -o remount,ro /etc\n"
      "fi\n"
      "mount -n -o remount,bind,ro /\n"
      "mount -n -t tmpfs -o mode=755 tmpfs run\n"
      "mkdir -m 755 run/sshd run/wireguard\n"
      "mkdir -m 700 run/lab\n"
      "touch run/lab/sshd_config run/lab/host_ed25519 run/lab/authorized_keys\n"
      "mount -n --bind sshd_config run/lab/sshd_config\n"
      "mount -n --bind {hostKey} run/lab/host_ed25519\n"
      "mount -n --bind {authorized} run/lab/authorized_keys\n"
      "mount -n --move run /run\n"
      "mount -n -t tmpfs -o mode=1777 tmpfs /tmp\n"
      "mount -n -t tmpfs -o mode=1777 tmpfs /var/tmp\n"
      "mount -n -t tmpfs -o mode=755 tmpfs /var/log\n"
      "cd /\n"
      "exec tini -- sleep infinity\n",
      fmt::arg("name", shellQuote(m.name)), fmt::arg("hostKey", shellQuote(lab.hostKeyPath())),
      fmt::arg("authorized", shellQuote(lab.authorizedKeysPath())));
}

// The host's PID of the machine's sshd: the child of its init named sshd.
pid_t findSshd(const Machine& m) {
  for (const pid_t child : childrenOf(m.anchor)) {
    if (processName(child) == "sshd") {
      return child;
    }
  }
  return 0;
}

}  // namespace

std::expected<pid_t, Error> startSshd(const Machine& m, const MachineHandle& handle) {
  // sshd puts itself in the background once it listens, as a child of the
  // machine's init.
  auto argv = handle.enter();
  argv.insert(argv.end(), {"/usr/sbin/sshd", "-f", std::string(kMachineFiles) + "/sshd_config"});
  if (auto started = checkCommand(argv); !started) {
    return std::unexpected(errorf("sshd of {} did not start: {}", m.name, started.error().text));
  }
  pid_t sshd = 0;
  if (!waitUntil([&] { return (sshd = findSshd(m)) != 0 && portOpen(m.address, 22); }, 10s)) {
    return std::unexpected(errorf("sshd of {} did not start", m.name));
  }
  return sshd;
}

// The machine's namespaces, uplink, folders and anchor process.
std::expected<void, Error> createMachine(const Lab& lab, const LabDir& labDir, Machine& m) {
  const std::string ns = m.netns();
  const std::string dir = lab.machineDir(m);  // for the programs that take paths
  const std::string folder = machineFolder(m);
  for (const char* sub : {"", "/root", "/wireguard", "/run"}) {
    if (auto made = labDir.makeDir(folder + sub, 0700); !made) {
      return made;
    }
  }
  const std::string internet = std::string(kInternetAddress) + "/32";
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", ns},
      {"ip", "link", "add", m.hostLink(), "type", "veth", "peer", "name", kUplink, "netns", ns},
      {"ip", "link", "set", m.hostLink(), "master", lab.bridge(), "up"},
      {"ip", "-n", ns, "link", "set", "lo", "up"},
      {"ip", "-n", ns, "addr", "add", m.address + kSubnetPrefix, "dev", kUplink},
      {"ip", "-n", ns, "link", "set", kUplink, "up"},
  };
  if (m.role == Role::Internet) {
    // The internet machine runs nothing but the echo service.
    steps.push_back({"ip", "-n", ns, "addr", "add", internet, "dev", "lo"});
    return runSteps(steps);
  }
  // A connection that gets no answer gives up after about 15 s, not two minutes.
  steps.push_back({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.tcp_syn_retries=3"});
  steps.push_back(
      {"ip", "-n", ns, "route", "add", internet, "via", lab.internetUplink(), "dev", kUplink});
  if (auto done = runSteps(steps); !done) {
    return done;
  }
  if (auto written = labDir.writeSecret(folder + "/sshd_config", sshdConfig(m)); !written) {
    return written;
  }
  const std::string logName = folder + "/init.log";
  auto log = labDir.openLog(logName);
  if (!log) {
    return std::unexpected(log.error());
  }
  // The anchor is the machine's init: PID 1 of its PID namespace, holding its
  // mount and UTS namespaces too. unshare stays behind as its parent.
  auto unshare =
      spawnDetached({"ip", "netns", "exec", ns, "unshare", "--mount", "--pid", "--uts", "--fork",
                     "--propagation", "private", "--wd", dir, "sh", "-c", initScript(lab, m)},
                    log->get());
  if (!unshare) {
    return std::unexpected(unshare.error());
  }
  const auto init = [&] {
    for (const pid_t child : childrenOf(*unshare)) {
      if (processName(child) == "tini") {
        return child;
      }
    }
    return pid_t{0};
  };
  if (!waitUntil([&] { return init() != 0 || !processAlive(*unshare); }, 10s) || init() == 0) {
    const auto text = labDir.readFile(logName);
    return std::unexpected(errorf("machine {} did not start: {}", m.name,
                                  text ? trimmed(*text) : std::string("no log")));
  }
  m.anchor = init();
  m.anchorStart = processStart(m.anchor);
  auto handle = MachineHandle::open(m);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  auto sshd = startSshd(m, *handle);
  if (!sshd) {
    return std::unexpected(sshd.error());
  }
  m.sshd = *sshd;
  if (m.role == Role::Mesh) {
    auto argv = handle->enter();
    argv.insert(argv.end(), {"wireguard-go", kInterface});
    if (auto started = checkCommand(argv); !started) {
      return std::unexpected(started.error());
    }
  }
  return {};
}

std::expected<MachineHandle, Error> MachineHandle::open(const Machine& m) {
  const auto same = [&m] { return m.anchorStart != 0 && processStart(m.anchor) == m.anchorStart; };
  if (!same()) {
    return std::unexpected(errorf("machine {} is not running", m.name));
  }
  MachineHandle handle;
  for (const char* kind : {"net", "mnt", "uts", "pid"}) {
    const std::string path = fmt::format("/proc/{}/ns/{}", m.anchor, kind);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(systemError("open", path, errno));
    }
    handle.fds_.push_back(fd);
  }
  // Still the same process: the descriptors are its namespaces.
  if (!same()) {
    return std::unexpected(errorf("machine {} is not running", m.name));
  }
  // And its network namespace is the machine's by name.
  struct stat held {};
  struct stat named {};
  const std::string netns = "/run/netns/" + m.netns();
  if (fstat(handle.fds_[0], &held) != 0 || stat(netns.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    return std::unexpected(errorf("machine {} is not in its namespace {}", m.name, m.netns()));
  }
  return handle;
}

MachineHandle::MachineHandle(MachineHandle&& other) noexcept : fds_(std::move(other.fds_)) {
  other.fds_.clear();
}

MachineHandle& MachineHandle::operator=(MachineHandle&& other) noexcept {
  if (this != &other) {
    close();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

MachineHandle::~MachineHandle() {
  close();
}

void MachineHandle::close() {
  for (const int fd : fds_) {
    ::close(fd);
  }
  fds_.clear();
}

std::vector<std::string> MachineHandle::enter() const {
  // nsenter opens our descriptors through /proc: the namespaces we hold,
  // whatever became of the PID.
  const auto fd = [this](std::size_t i) {
    return fmt::format("/proc/{}/fd/{}", getpid(), fds_.at(i));
  };
  return {"nsenter", "--net=" + fd(0), "--mount=" + fd(1), "--uts=" + fd(2), "--pid=" + fd(3)};
}

bool machineRunning(const Machine& m) {
  return m.anchorStart != 0 && processStart(m.anchor) == m.anchorStart && processAlive(m.anchor);
}

bool sshdRunning(const Machine& m) {
  if (!machineRunning(m) || !ours(m.sshd, "sshd")) {
    return false;
  }
  const auto children = childrenOf(m.anchor);
  return std::find(children.begin(), children.end(), m.sshd) != children.end();
}

}  // namespace mw::lab
