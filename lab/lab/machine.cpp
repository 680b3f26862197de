#include "lab/machine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "lab/cgroup.hpp"
#include "lab/network.hpp"
#include "lab/process.hpp"
#include "lab/text.hpp"
#include "lab/user_namespace.hpp"

namespace mw::lab {
namespace {

using namespace std::chrono_literals;

// Paths as the machine sees them: the init binds the lab's files there.
constexpr const char* kMachineFiles = "/run/lab";

// A tmpfs size as mount takes it: "32m", "64k".
std::string tmpfsSize(std::string_view target) {
  for (const auto& tmpfs : kMachineTmpfs) {
    if (tmpfs.target == target) {
      return tmpfs.size % kMiB == 0 ? fmt::format("{}m", tmpfs.size / kMiB)
                                    : fmt::format("{}k", tmpfs.size / 1024);
    }
  }
  return "none";  // no such tmpfs: mount refuses the size
}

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

// What the host's root prepares in the machine's mount namespace before the
// machine starts, run with the machine's folder as working directory (and
// the machine's network namespace, for its /sys). Root inside the machine
// holds no capability over this mount namespace: it can neither mount nor
// unmount anything, so what is made here stays.
//
// - Every mount the host had is read-only here; the machine's own state
//   (/root, with what the lab left in the machine's root folder, and
//   /etc/wireguard) is on tmpfs mounts of its own, owned by the machine's
//   root.
// - Its own empty /run, /tmp, /var/tmp, /var/log, and a /dev of its own:
//   null, zero, full, random, urandom, tty, net/tun (its own node), shm,
//   pts, nothing else (no block device).
// - Every tmpfs has a size (kMachineTmpfs): a full one says "No space left
//   on device" to the machine alone.
// - The files sshd reads (its configuration, the host key, the authorized
//   key, an /etc/shadow whose passwords are all "*", so root logs in by key
//   only) are the machine's own copies on a read-only tmpfs in /run/lab.
// - /sys is the machine's network namespace's, read-only.
// - The lab's folder, wherever it is, shows as an empty read-only folder.
}  // namespace

std::string prepareScript(const Lab& lab, const Machine& m, std::uint32_t root) {
  const std::string owner = fmt::format("{0}:{0}", root);
  std::string sshdFiles;
  if (m.role != Role::Internet) {
    sshdFiles = fmt::format(
        "cp sshd_config run/lab/sshd_config\n"
        "cp {} run/lab/host_ed25519\n"
        "cp {} run/lab/authorized_keys\n",
        shellQuote(lab.hostKeyPath(m)), shellQuote(lab.authorizedKeysPath()));
  }
  return fmt::format(
      "set -e\n"
      "hostMounts=$(awk '{{print $5}}' /proc/self/mountinfo | grep -v '\\\\' | sort -u)\n"
      // The machine's /run, made aside and moved into place at the end.
      "mount -n -t tmpfs -o mode=755,uid={root},gid={root},nosuid,nodev,size={run} tmpfs run\n"
      "mkdir -m 755 run/sshd run/wireguard run/lab\n"
      "chown {owner} run/sshd run/wireguard\n"
      "mount -n -t tmpfs -o mode=755,uid={root},gid={root},nosuid,nodev,size={runLab} tmpfs "
      "run/lab\n"
      "{sshdFiles}"
      "sed -E 's/^([^:]*):[^:]*:/\\1:*:/' /etc/shadow > run/lab/shadow\n"
      "chown {owner} run/lab/*\n"
      "chmod 600 run/lab/*\n"
      "mount -n -o remount,ro run/lab\n"
      "chown -R {owner} root\n"
      // A host without /etc/wireguard gets one in an overlay of /etc made in
      // the machine's folder: nothing is created on the host's /etc.
      "etcOverlay=\n"
      "if [ ! -d /etc/wireguard ]; then\n"
      "  mkdir -p etc-upper etc-work\n"
      "  mount -n -t overlay overlay -o lowerdir=/etc,upperdir=etc-upper,workdir=etc-work /etc\n"
      "  mkdir /etc/wireguard\n"
      "  etcOverlay=yes\n"
      "fi\n"
      "mount -n -o remount,bind,ro /\n"
      "for point in $hostMounts; do\n"
      "  mount -n -o remount,bind,ro \"$point\" 2>/dev/null || echo \"left $point as it was\"\n"
      "done\n"
      "mount -n -t tmpfs -o mode=700,uid={root},gid={root},nosuid,nodev,size={wireguard} tmpfs "
      "/etc/wireguard\n"
      "if [ -n \"$etcOverlay\" ]; then mount -n -o remount,ro /etc; fi\n"
      "mount -n -t tmpfs -o mode=700,uid={root},gid={root},nosuid,nodev,size={home} tmpfs /root\n"
      "cp -a root/. /root/\n"
      "mount -n --bind run/lab/shadow /etc/shadow\n"
      "mount -n -t tmpfs -o mode=755,nosuid,noexec,size={dev} tmpfs /dev\n"
      "mknod -m 666 /dev/null c 1 3\n"
      "mknod -m 666 /dev/zero c 1 5\n"
      "mknod -m 666 /dev/full c 1 7\n"
      "mknod -m 666 /dev/random c 1 8\n"
      "mknod -m 666 /dev/urandom c 1 9\n"
      "mknod -m 666 /dev/tty c 5 0\n"
      "mkdir -m 755 /dev/net /dev/shm /dev/pts\n"
      "mknod -m 600 /dev/net/tun c 10 200\n"
      "chown {owner} /dev/net/tun\n"
      "ln -s /proc/self/fd /dev/fd\n"
      "ln -s /proc/self/fd/0 /dev/stdin\n"
      "ln -s /proc/self/fd/1 /dev/stdout\n"
      "ln -s /proc/self/fd/2 /dev/stderr\n"
      "ln -s pts/ptmx /dev/ptmx\n"
      "mount -n -o remount,ro /dev\n"
      "mount -n -t tmpfs -o mode=1777,uid={root},gid={root},nosuid,nodev,size={shm} tmpfs "
      "/dev/shm\n"
      "mount -n -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid={tty} devpts /dev/pts\n"
      "mount -n -t tmpfs -o mode=1777,uid={root},gid={root},nosuid,nodev,size={tmp} tmpfs /tmp\n"
      "mount -n -t tmpfs -o mode=1777,uid={root},gid={root},nosuid,nodev,size={varTmp} tmpfs "
      "/var/tmp\n"
      "mount -n -t tmpfs -o mode=755,uid={root},gid={root},nosuid,nodev,size={varLog} tmpfs "
      "/var/log\n"
      "mount -n -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys\n"
      "mount -n --move run /run\n"
      "if [ -d {labDir} ]; then\n"
      "  mount -n -t tmpfs -o ro,mode=755,size=4k tmpfs {labDir}\n"
      "fi\n",
      fmt::arg("root", root), fmt::arg("owner", owner), fmt::arg("tty", root + 5),
      fmt::arg("sshdFiles", sshdFiles), fmt::arg("labDir", shellQuote(lab.dir)),
      fmt::arg("run", tmpfsSize("/run")), fmt::arg("runLab", tmpfsSize("/run/lab")),
      fmt::arg("wireguard", tmpfsSize("/etc/wireguard")), fmt::arg("home", tmpfsSize("/root")),
      fmt::arg("dev", tmpfsSize("/dev")), fmt::arg("shm", tmpfsSize("/dev/shm")),
      fmt::arg("tmp", tmpfsSize("/tmp")), fmt::arg("varTmp", tmpfsSize("/var/tmp")),
      fmt::arg("varLog", tmpfsSize("/var/log")));
}

namespace {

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

namespace {

// The machine's folders in the lab's, and its sshd's configuration.
std::expected<void, Error> makeMachineFolders(const LabDir& labDir, const Machine& m) {
  const std::string folder = machineFolder(m);
  for (const char* sub : {"", "/root", "/run"}) {
    if (auto made = labDir.makeDir(folder + sub, 0700); !made) {
      return made;
    }
  }
  if (m.role != Role::Internet) {
    return labDir.writeSecret(folder + "/sshd_config", sshdConfig(m));
  }
  return {};
}

// Makes the machine's namespaces and starts its init (recorded in m): a
// holder makes the namespaces and waits while the host's root maps the
// machine's IDs to root and prepares its mounts; then the holder starts the
// init. A failure names the machine and ends with what its init.log says.
std::expected<void, Error> startInit(const Lab& lab, const LabDir& labDir, Machine& m,
                                     std::uint32_t root) {
  const std::string logName = machineFolder(m) + "/init.log";
  auto log = labDir.openLog(logName);
  if (!log) {
    return std::unexpected(log.error());
  }
  const auto failed = [&](const Error& error) {
    const auto text = labDir.readFile(logName);
    return std::unexpected(errorf("machine {} did not start: {}{}", m.name, error.text,
                                  text && !trimmed(*text).empty() ? "; " + trimmed(*text) : ""));
  };
  auto held = HeldStart::begin(m.name, log->get());
  if (!held) {
    return failed(held.error());
  }
  // Everything the init starts, as everything entered later, is in the
  // machine's cgroup.
  if (auto moved = moveToCgroups(m.cgroups, held->pid()); !moved) {
    return failed(moved.error());
  }
  if (auto mapped = held->mapIds(root, kMachineIds); !mapped) {
    return failed(mapped.error());
  }
  const std::string holderNs = fmt::format("/proc/{}/ns/", held->pid());
  const std::string dir = lab.machineDir(m);  // for the programs that take paths
  if (auto prepared =
          checkCommand({"nsenter", "--mount=" + holderNs + "mnt", "--net=" + holderNs + "net", "sh",
                        "-c", "cd " + shellQuote(dir) + " && " + prepareScript(lab, m, root)});
      !prepared) {
    return failed(prepared.error());
  }
  const pid_t holder = held->pid();
  if (auto released = held->release(); !released) {
    return failed(released.error());
  }
  const auto init = [&] {
    for (const pid_t child : childrenOf(holder)) {
      if (processName(child) == "tini") {
        return child;
      }
    }
    return pid_t{0};
  };
  if (!waitUntil([&] { return init() != 0 || !processAlive(holder); }, 10s) || init() == 0) {
    return failed(Error{"its init did not start"});
  }
  m.anchor = init();
  m.anchorStart = processStart(m.anchor);
  return {};
}

// The commands that give the running machine its /proc, its name in the
// lab's network namespaces, its uplink on the lab's bridge and its routes.
std::vector<std::vector<std::string>> uplinkSteps(const Lab& lab, const Machine& m) {
  const std::string ns = m.netns();
  const std::string initNs = fmt::format("/proc/{}/ns/", m.anchor);
  const std::string internet = std::string(kInternetAddress) + "/32";
  std::vector<std::vector<std::string>> steps = {
      // /proc of the machine's own processes, mounted by the host's root.
      {"nsenter", "--mount=" + initNs + "mnt", "--pid=" + initNs + "pid", "mount", "-n", "-t",
       "proc", "-o", "nosuid,nodev,noexec", "proc", "/proc"},
      // The lab reaches the network namespace by name.
      {"ip", "netns", "attach", ns, std::to_string(m.anchor)},
      {"ip", "link", "add", m.hostLink(), "type", "veth", "peer", "name", kUplink, "address",
       uplinkMac(lab, m), "netns", ns},
      {"ip", "link", "set", m.hostLink(), "master", lab.bridge(), "up"},
      {"ip", "-n", ns, "link", "set", "lo", "up"},
      {"ip", "-n", ns, "addr", "add", m.address + kSubnetPrefix, "dev", kUplink},
      {"ip", "-n", ns, "link", "set", kUplink, "up"},
  };
  if (m.role == Role::Internet) {
    // The internet machine runs nothing but the echo service.
    steps.push_back({"ip", "-n", ns, "addr", "add", internet, "dev", "lo"});
    return steps;
  }
  // A connection that gets no answer gives up after about 15 s, not two minutes.
  steps.push_back({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.tcp_syn_retries=3"});
  steps.push_back(
      {"ip", "-n", ns, "route", "add", internet, "via", lab.internetUplink(), "dev", kUplink});
  return steps;
}

// Starts the machine's sshd (recorded in m) and, on a mesh machine, wireguard-go.
std::expected<void, Error> startMachineServices(Machine& m) {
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

}  // namespace

// The machine's namespaces, uplink, folders and init.
std::expected<void, Error> createMachine(const Lab& lab, const LabDir& labDir, Machine& m) {
  const std::uint32_t root = machineRootId(lab.block, m.index);
  if (root == 0) {
    return std::unexpected(errorf("machine {} has no ID range of its own", m.name));
  }
  if (auto made = makeMachineFolders(labDir, m); !made) {
    return made;
  }
  if (!lab.cgroup.empty()) {
    if (auto limited = makeMachineCgroup(lab.cgroup, m.name, lab.limits); !limited) {
      return std::unexpected(errorf("machine {} did not start: {}", m.name, limited.error().text));
    }
  }
  if (auto started = startInit(lab, labDir, m, root); !started) {
    return started;
  }
  if (auto linked = runSteps(uplinkSteps(lab, m)); !linked || m.role == Role::Internet) {
    return linked;
  }
  return startMachineServices(m);
}

std::expected<MachineHandle, Error> MachineHandle::open(const Machine& m) {
  const auto same = [&m] { return m.anchorStart != 0 && processStart(m.anchor) == m.anchorStart; };
  if (!same()) {
    return std::unexpected(errorf("machine {} is not running", m.name));
  }
  MachineHandle handle;
  handle.cgroups_ = m.cgroups;
  for (const char* kind : {"net", "mnt", "uts", "pid", "user", "ipc"}) {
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

MachineHandle::MachineHandle(MachineHandle&& other) noexcept
    : fds_(std::move(other.fds_)), cgroups_(std::move(other.cgroups_)) {
  other.fds_.clear();
}

MachineHandle& MachineHandle::operator=(MachineHandle&& other) noexcept {
  if (this != &other) {
    close();
    fds_ = std::move(other.fds_);
    cgroups_ = std::move(other.cgroups_);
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
  // First into the machine's cgroup (a shell that moves itself there, then
  // becomes nsenter), so that what runs in the machine, and all it starts,
  // is under the machine's limits.
  std::vector<std::string> argv;
  if (!cgroups_.empty()) {
    argv = {"sh", "-c",
            "while [ \"$1\" != -- ]; do echo $$ > \"$1\" || exit 125; shift; done; shift; "
            "exec \"$@\"",
            "meshward-lab-enter"};
    for (const auto& cgroup : cgroups_) {
      argv.push_back(cgroup + "/cgroup.procs");
    }
    argv.emplace_back("--");
  }
  // Entering its user namespace makes the command the machine's root, not
  // the host's: what it makes (wireguard-go's socket, sshd's files) is the
  // machine's own.
  argv.insert(argv.end(), {"nsenter", "--net=" + fd(0), "--mount=" + fd(1), "--uts=" + fd(2),
                           "--pid=" + fd(3), "--user=" + fd(4), "--ipc=" + fd(5)});
  return argv;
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
