#include "lab/machine.hpp"

#include <fmt/format.h>

#include <chrono>

#include "config/config.hpp"
#include "lab/network.hpp"
#include "lab/process.hpp"

namespace mw::lab {
namespace {

using namespace std::chrono_literals;

std::string sshdConfig(const Lab& lab, const Machine& m) {
  return fmt::format(
      "# sshd of the lab machine {0}\n"
      "Port 22\n"
      "ListenAddress 0.0.0.0\n"
      "HostKey {1}\n"
      "AuthorizedKeysFile {2}\n"
      "PidFile {3}/sshd.pid\n"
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
      m.name, lab.hostKeyPath(), lab.authorizedKeysPath(), lab.machineDir(m));
}

}  // namespace

std::expected<pid_t, Error> startSshd(const Lab& lab, const Machine& m) {
  const std::string dir = lab.machineDir(m);
  auto argv = inMachine(m);
  argv.insert(argv.end(), {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"});
  auto pid = spawnDetached(argv, dir + "/sshd.log");
  if (!pid) {
    return pid;
  }
  if (!waitUntil([&] { return portOpen(m.address, 22) || !processAlive(*pid); }, 10s) ||
      !processAlive(*pid)) {
    const auto log = config::readFile(dir + "/sshd.log");
    return std::unexpected(errorf("sshd of {} did not start: {}", m.name,
                                  log ? trimmed(*log) : std::string("no log")));
  }
  return *pid;
}

// The machine's namespaces, uplink, folders and anchor process.
std::expected<void, Error> createMachine(const Lab& lab, Machine& m) {
  const std::string ns = m.netns();
  const std::string dir = lab.machineDir(m);
  for (const char* sub : {"", "/root", "/wireguard", "/run-wireguard"}) {
    if (auto made = makeDir(dir + sub, 0700); !made) {
      return made;
    }
  }
  const std::string internet = std::string(kInternetAddress) + "/32";
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", ns},
      {"ip", "link", "add", m.hostLink(), "type", "veth", "peer", "name", kUplink, "netns", ns},
      {"ip", "link", "set", m.hostLink(), "master", kBridge, "up"},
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
      {"ip", "-n", ns, "route", "add", internet, "via", kInternetUplink, "dev", kUplink});
  if (auto done = runSteps(steps); !done) {
    return done;
  }
  // The anchor holds a private mount namespace in which /root, /etc/wireguard
  // and /run/wireguard are the machine's own, and a UTS namespace with its name.
  const std::string init = fmt::format(
      "set -e\n"
      "hostname {0}\n"
      "mount --bind {1} /root\n"
      "mount --bind {2} /etc/wireguard\n"
      "mount --bind {3} /run/wireguard\n"
      "exec sleep infinity\n",
      shellQuote(m.name), shellQuote(dir + "/root"), shellQuote(dir + "/wireguard"),
      shellQuote(dir + "/run-wireguard"));
  auto anchor = spawnDetached({"ip", "netns", "exec", ns, "unshare", "--mount", "--uts",
                               "--propagation", "private", "sh", "-c", init},
                              dir + "/anchor.log");
  if (!anchor) {
    return std::unexpected(anchor.error());
  }
  m.anchor = *anchor;
  if (!waitUntil([&] { return processName(m.anchor) == "sleep" || !processAlive(m.anchor); },
                 10s) ||
      processName(m.anchor) != "sleep") {
    const auto log = config::readFile(dir + "/anchor.log");
    return std::unexpected(errorf("machine {} did not start: {}", m.name,
                                  log ? trimmed(*log) : std::string("no log")));
  }
  if (auto written = writeSecret(dir + "/sshd_config", sshdConfig(lab, m)); !written) {
    return written;
  }
  auto sshd = startSshd(lab, m);
  if (!sshd) {
    return std::unexpected(sshd.error());
  }
  m.sshd = *sshd;
  if (m.role == Role::Mesh) {
    auto argv = inMachine(m);
    argv.insert(argv.end(), {"wireguard-go", kInterface});
    if (auto started = checkCommand(argv); !started) {
      return std::unexpected(started.error());
    }
  }
  return {};
}

std::vector<std::string> inMachine(const Machine& machine) {
  return {"nsenter", "-t", std::to_string(machine.anchor), "-m", "-n", "-u"};
}

}  // namespace mw::lab
