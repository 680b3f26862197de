#include "lab/deploy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "http/client.hpp"
#include "lab/process.hpp"

namespace mw::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMarker = ".meshward-lab";
constexpr const char* kDomain = "lab.meshward.test";

std::string selfPath() {
  std::error_code error;
  const auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("meshward-lab") : path.string();
}

std::string processName(pid_t pid) {
  auto text = config::readFile(fmt::format("/proc/{}/comm", pid));
  return text ? trimmed(*text) : std::string();
}

// Whether pid is alive and still the program we started (PIDs are reused).
bool ours(pid_t pid, std::string_view name) {
  return pid > 0 && processAlive(pid) && processName(pid) == name;
}

std::expected<void, Error> makeDir(const std::string& path, mode_t mode) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) {
    return std::unexpected(errorf("mkdir {}: {}", path, error.message()));
  }
  if (chmod(path.c_str(), mode) != 0) {
    return std::unexpected(systemError("chmod", path, errno));
  }
  return {};
}

std::vector<std::string> labNamespaces() {
  std::vector<std::string> names;
  const auto listed = runCommand({"ip", "netns", "list"});
  if (!listed) {
    return names;
  }
  std::istringstream lines(listed->out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.starts_with(kNamespacePrefix)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<pid_t> namespacePids(const std::string& netns) {
  std::vector<pid_t> pids;
  const auto listed = runCommand({"ip", "netns", "pids", netns});
  if (!listed) {
    return pids;
  }
  std::istringstream words(listed->out);
  pid_t pid = 0;
  while (words >> pid) {
    pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> labLinks() {
  std::vector<std::string> links;
  const auto listed = runCommand({"ip", "-o", "link", "show"});
  if (!listed) {
    return links;
  }
  std::istringstream lines(listed->out);
  std::string line;
  while (std::getline(lines, line)) {
    // "12: mwlv3@if2: <...>"
    const auto start = line.find(": ");
    if (start == std::string::npos) {
      continue;
    }
    std::string name = line.substr(start + 2);
    name = name.substr(0, name.find_first_of("@:"));
    if (name == kBridge || name.starts_with(kLinkPrefix)) {
      links.push_back(name);
    }
  }
  return links;
}

bool portOpen(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  close(fd);
  return open;
}

template <typename Ready>
bool waitUntil(Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// Runs the commands in turn; the first failure ends it.
std::expected<void, Error> runSteps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    if (auto done = checkCommand(step); !done) {
      return std::unexpected(done.error());
    }
  }
  return {};
}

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

std::expected<void, Error> makeKeys(const Lab& lab) {
  if (auto made = makeDir(lab.path("ssh"), 0700); !made) {
    return made;
  }
  for (const auto& path : {lab.keyPath(), lab.hostKeyPath()}) {
    if (auto made = checkCommand(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "meshward-lab", "-f", path});
        !made) {
      return std::unexpected(made.error());
    }
  }
  auto pub = config::readFile(lab.keyPath() + ".pub");
  if (!pub) {
    return std::unexpected(pub.error());
  }
  if (auto written = writeSecret(lab.authorizedKeysPath(), *pub); !written) {
    return written;
  }
  for (const auto& [path, bytes] :
       {std::pair{lab.masterKeyPath(), 24}, {lab.tokenPath(), 32}, {lab.controlTokenPath(), 24}}) {
    if (auto written = writeSecret(path, randomHex(static_cast<std::size_t>(bytes)) + "\n");
        !written) {
      return written;
    }
  }
  return {};
}

std::expected<void, Error> makeNetwork() {
  if (auto done = runSteps({
          {"ip", "link", "add", kBridge, "type", "bridge"},
          {"ip", "addr", "add", std::string(kHostAddress) + kSubnetPrefix, "dev", kBridge},
          {"ip", "link", "set", kBridge, "up"},
      });
      !done) {
    return done;
  }
  // Nothing is forwarded between the lab's bridge and any other link of the
  // host, whatever the host's own forwarding settings are.
  const std::string rules = fmt::format(
      "table inet {0} {{\n"
      "  chain forward {{\n"
      "    type filter hook forward priority -10; policy accept;\n"
      "    iifname \"{1}\" oifname != \"{1}\" drop\n"
      "    oifname \"{1}\" iifname != \"{1}\" drop\n"
      "  }}\n"
      "}}\n",
      kNftTable, kBridge);
  if (auto done = checkCommand({"nft", "-f", "-"}, rules); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

std::expected<Services, Error> startDaemon(Lab& lab) {
  auto daemon = spawnDetached({selfPath(), "serve", "--dir", lab.dir}, lab.path("daemon.log"));
  if (!daemon) {
    return std::unexpected(daemon.error());
  }
  lab.daemon = *daemon;
  if (auto saved = saveLab(lab); !saved) {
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
    const auto log = config::readFile(lab.path("daemon.log"));
    return std::unexpected(
        errorf("the lab's servers did not start: {}", log ? trimmed(*log) : services.error().text));
  }
  return services;
}

std::expected<void, Error> startEcho(Lab& lab) {
  const Machine* internet = lab.machine("internet");
  if (internet == nullptr) {
    return {};
  }
  auto echo = spawnDetached({"ip", "netns", "exec", internet->netns(), selfPath(), "echo",
                             "--address", "0.0.0.0", "--port", "80"},
                            lab.path("echo.log"));
  if (!echo) {
    return std::unexpected(echo.error());
  }
  lab.echo = *echo;
  if (!waitUntil([&] { return portOpen(internet->address, 80) || !processAlive(lab.echo); }, 10s) ||
      !processAlive(lab.echo)) {
    return std::unexpected(Error{"the echo service did not start"});
  }
  return {};
}

std::string yamlQuote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string indent(const std::string& text, const std::string& prefix) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    out += prefix + line + "\n";
  }
  return out;
}

const std::vector<std::string> kFaultKinds = {"interface-down", "sshd-stop",  "drop-peer",
                                              "loss",           "no-forward", "no-nat"};

std::expected<void, Error> setLoss(const Machine& m, int percent) {
  const std::string rules = fmt::format(
      "table inet {0} {{\n"
      "  chain input {{\n"
      "    type filter hook input priority -5; policy accept;\n"
      "    iifname \"{1}\" meta l4proto udp numgen random mod 100 < {2} drop\n"
      "  }}\n"
      "}}\n",
      kFaultNftTable, kUplink, percent);
  auto done = checkCommand({"ip", "netns", "exec", m.netns(), "nft", "-f", "-"}, rules);
  return done ? std::expected<void, Error>{} : std::unexpected(done.error());
}

void clearLoss(const Machine& m) {
  (void)runCommand(
      {"ip", "netns", "exec", m.netns(), "nft", "delete", "table", "inet", kFaultNftTable});
}

template <typename List, typename Pred>
void removeIf(List& list, Pred pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  while (fd >= 0 && got < bytes) {
    const ssize_t n = read(fd, raw.data() + got, bytes - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    close(fd);
  }
  if (got < bytes) {
    throw std::runtime_error("cannot read /dev/urandom");
  }
  std::string out;
  for (const unsigned char c : raw) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

std::vector<std::string> inMachine(const Machine& machine) {
  return {"nsenter", "-t", std::to_string(machine.anchor), "-m", "-n", "-u"};
}

std::vector<std::string> down(const std::string& dir) {
  std::vector<std::string> done;
  auto lab = loadLab(dir);
  if (lab) {
    if (ours(lab->daemon, "meshward-lab")) {
      stopProcess(lab->daemon);
      done.push_back(fmt::format("stopped the lab's servers (pid {})", lab->daemon));
    }
    if (ours(lab->echo, "meshward-lab")) {
      stopProcess(lab->echo);
      done.push_back(fmt::format("stopped the echo service (pid {})", lab->echo));
    }
  }
  // Every process in every namespace of the lab stops at once.
  const auto namespaces = labNamespaces();
  std::map<std::string, std::vector<pid_t>> pidsOf;
  std::vector<pid_t> all;
  for (const auto& ns : namespaces) {
    pidsOf[ns] = namespacePids(ns);
    all.insert(all.end(), pidsOf[ns].begin(), pidsOf[ns].end());
  }
  stopProcesses(all);
  for (const auto& ns : namespaces) {
    const auto& pids = pidsOf[ns];
    if (runCommand({"ip", "netns", "del", ns}).value_or(CommandOutput{1, {}, {}}).status == 0) {
      done.push_back(fmt::format("removed namespace {} and {} process(es)", ns, pids.size()));
    } else {
      done.push_back(fmt::format("could not remove namespace {}", ns));
    }
  }
  for (const auto& link : labLinks()) {
    if (runCommand({"ip", "link", "del", link}).value_or(CommandOutput{1, {}, {}}).status == 0) {
      done.push_back("removed link " + link);
    }
  }
  if (runCommand({"nft", "delete", "table", "inet", kNftTable})
          .value_or(CommandOutput{1, {}, {}})
          .status == 0) {
    done.push_back(fmt::format("removed nftables table inet {}", kNftTable));
  }
  // Only a folder that a lab made is removed, never one that merely was named.
  std::error_code error;
  if (fs::exists(fs::path(dir) / kMarker, error)) {
    fs::remove_all(dir, error);
    done.push_back(error ? fmt::format("could not remove {}: {}", dir, error.message())
                         : "removed " + dir);
  }
  return done;
}

std::expected<Lab, Error> up(const UpOptions& options) {
  if (options.extraHosts < 0 || options.extraHosts > 200) {
    return std::unexpected(errorf("--hosts must be between 0 and 200, not {}", options.extraHosts));
  }
  // The folder is made root-only and removed by down: it must be the lab's
  // own, or new.
  std::error_code error;
  if (fs::exists(options.dir, error) && !fs::is_empty(options.dir, error) &&
      !fs::exists(fs::path(options.dir) / kMarker, error)) {
    return std::unexpected(
        errorf("{} exists and is not a lab's folder; choose another --dir", options.dir));
  }
  down(options.dir);

  Lab lab;
  lab.dir = options.dir;
  lab.network = options.network;
  lab.enterprise = options.enterprise;
  assignRanges(lab);
  if (auto made = makeDir(lab.dir, 0700); !made) {
    return std::unexpected(made.error());
  }
  if (auto marked = writeSecret(lab.path(kMarker), "meshward lab\n"); !marked) {
    return std::unexpected(marked.error());
  }
  for (const char* shared : {"/run/sshd", "/etc/wireguard", "/run/wireguard"}) {
    fs::create_directories(shared, error);
  }
  if (auto keys = makeKeys(lab); !keys) {
    return std::unexpected(keys.error());
  }

  int index = 0;
  lab.machines.push_back(Machine{"internet", Role::Internet, kInternetUplink, index++, 0, 0});
  int octet = 10;
  for (const auto& name : meshHostNames(options.extraHosts)) {
    lab.machines.push_back(
        Machine{name, Role::Mesh, fmt::format("198.18.0.{}", octet++), index++, 0, 0});
  }
  lab.machines.push_back(
      Machine{"extclient", Role::Outside, fmt::format("198.18.0.{}", octet++), index++, 0, 0});
  if (auto saved = saveLab(lab); !saved) {
    return std::unexpected(saved.error());
  }

  if (auto network = makeNetwork(); !network) {
    return std::unexpected(network.error());
  }
  // Machines start in parallel; each one's steps are its own.
  std::vector<std::expected<void, Error>> results(lab.machines.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < lab.machines.size(); ++i) {
      workers.emplace_back([&, i] { results[i] = createMachine(lab, lab.machines[i]); });
    }
  }
  if (auto saved = saveLab(lab); !saved) {
    return std::unexpected(saved.error());
  }
  for (const auto& result : results) {
    if (!result) {
      return std::unexpected(result.error());
    }
  }

  const auto masterKey = config::readFile(lab.masterKeyPath());
  if (!masterKey) {
    return std::unexpected(masterKey.error());
  }
  const Machine* server = lab.machine("server");
  if (auto written =
          writeSecret(lab.machineDir(*server) + "/root/meshward.env",
                      fmt::format("MW_DOMAIN={}\nMASTER_KEY={}\n", kDomain, trimmed(*masterKey)));
      !written) {
    return std::unexpected(written.error());
  }

  if (auto echo = startEcho(lab); !echo) {
    return std::unexpected(echo.error());
  }
  if (auto services = startDaemon(lab); !services) {
    return std::unexpected(services.error());
  }
  if (auto saved = saveLab(lab); !saved) {
    return std::unexpected(saved.error());
  }
  return lab;
}

std::expected<std::string, Error> environment(const Lab& lab, EnvFormat format) {
  auto services = loadServices(lab);
  if (!services) {
    return std::unexpected(services.error());
  }
  auto key = config::readFile(lab.keyPath());
  auto masterKey = config::readFile(lab.masterKeyPath());
  auto token = config::readFile(lab.tokenPath());
  for (const auto* read : {&key, &masterKey, &token}) {
    if (!*read) {
      return std::unexpected(read->error());
    }
  }
  const std::string echo = kInternetAddress;
  if (format == EnvFormat::Json) {
    const nlohmann::ordered_json json = {{"API", services->api},
                                         {"MASTERKEY", trimmed(*masterKey)},
                                         {"KEY", *key},
                                         {"DIGITALOCEAN_TOKEN", trimmed(*token)},
                                         {"TAG", lab.tag},
                                         {"NETWORK", lab.network},
                                         {"DIGITALOCEAN_API_URL", services->cloud},
                                         {"ECHO_SERVICE", echo}};
    return json.dump(2) + "\n";
  }
  if (format == EnvFormat::Config) {
    return fmt::format(
        "# meshward-test configuration for the local lab in {0}\n"
        "# Also export DIGITALOCEAN_API_URL={1} and ECHO_SERVICE={2}\n"
        "api: {3}\n"
        "masterkey: {4}\n"
        "digitalocean_token: {5}\n"
        "tag: {6}\n"
        "network: {7}\n"
        "key: |\n{8}",
        lab.dir, services->cloud, echo, yamlQuote(services->api), yamlQuote(trimmed(*masterKey)),
        yamlQuote(trimmed(*token)), yamlQuote(lab.tag), yamlQuote(lab.network), indent(*key, "  "));
  }
  return fmt::format(
      "export API={}\n"
      "export MASTERKEY={}\n"
      "export KEY={}\n"
      "export DIGITALOCEAN_TOKEN={}\n"
      "export TAG={}\n"
      "export NETWORK={}\n"
      "export DIGITALOCEAN_API_URL={}\n"
      "export ECHO_SERVICE={}\n",
      shellQuote(services->api), shellQuote(trimmed(*masterKey)), shellQuote(*key),
      shellQuote(trimmed(*token)), shellQuote(lab.tag), shellQuote(lab.network),
      shellQuote(services->cloud), shellQuote(echo));
}

std::string status(const Lab& lab) {
  std::string text =
      fmt::format("lab in {}, network {} ({}{}{}), Is_EE {}\n", lab.dir, lab.network, lab.range,
                  lab.range6.empty() ? "" : ", ", lab.range6, lab.enterprise);
  const auto services = loadServices(lab);
  text += fmt::format("servers: {} (pid {})", ours(lab.daemon, "meshward-lab") ? "running" : "DOWN",
                      lab.daemon);
  if (services) {
    text += fmt::format(", api {}, cloud {}", services->api, services->cloud);
  }
  text += "\n";
  for (const auto& m : lab.machines) {
    std::string state;
    if (m.role == Role::Internet) {
      state = ours(lab.echo, "meshward-lab") ? "echo service running" : "echo service DOWN";
    } else {
      state = ours(m.anchor, "sleep") ? "up" : "DOWN";
      state += ours(m.sshd, "sshd") ? ", sshd running" : ", sshd stopped";
    }
    text += fmt::format("{:<14} {:<12} {}\n", m.name, m.address, state);
  }
  const Faults faults = loadFaults(lab);
  const auto list = [&text](const char* kind, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      text += fmt::format("fault: {} {}\n", name, kind);
    }
  };
  list("interface-down", faults.interfaceDown);
  list("sshd-stop", faults.sshdStopped);
  list("no-forward", faults.noForwarding);
  list("no-nat", faults.noNat);
  for (const auto& [name, peer] : faults.droppedPeers) {
    text += fmt::format("fault: {} drop-peer {}\n", name, peer);
  }
  for (const auto& [name, percent] : faults.loss) {
    text += fmt::format("fault: {} loss {}\n", name, percent);
  }
  return text;
}

std::expected<void, Error> requestReconcile(const Lab& lab) {
  const auto services = loadServices(lab);
  if (!services) {
    return std::unexpected(services.error());
  }
  const auto token = config::readFile(lab.controlTokenPath());
  if (!token) {
    return std::unexpected(token.error());
  }
  http::Request request;
  request.method = "POST";
  request.url = services->control + "/reconcile";
  request.headers = {{"Authorization", "Bearer " + trimmed(*token)}};
  request.body = "";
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

std::expected<void, Error> fault(Lab& lab, const std::string& machine, const std::string& kind,
                                 const std::string& argument) {
  Machine* m = lab.machine(machine);
  if (m == nullptr || m->role == Role::Internet) {
    return std::unexpected(errorf("no lab machine named {}", machine));
  }
  if (std::find(kFaultKinds.begin(), kFaultKinds.end(), kind) == kFaultKinds.end()) {
    return std::unexpected(
        errorf("unknown fault {}; known: {}", kind, fmt::join(kFaultKinds, ", ")));
  }
  const bool meshOnly =
      kind == "interface-down" || kind == "drop-peer" || kind == "no-forward" || kind == "no-nat";
  if (meshOnly && m->role != Role::Mesh) {
    return std::unexpected(errorf("{} is not a mesh machine", machine));
  }
  Faults faults = loadFaults(lab);
  if (kind == "interface-down") {
    faults.interfaceDown.push_back(machine);
  } else if (kind == "no-forward") {
    faults.noForwarding.push_back(machine);
  } else if (kind == "no-nat") {
    faults.noNat.push_back(machine);
  } else if (kind == "drop-peer") {
    const Machine* peer = lab.machine(argument);
    if (peer == nullptr || peer->role != Role::Mesh || argument == machine) {
      return std::unexpected(errorf("drop-peer needs another mesh machine, not \"{}\"", argument));
    }
    faults.droppedPeers.emplace_back(machine, argument);
  } else if (kind == "loss") {
    int percent = 40;
    if (!argument.empty()) {
      try {
        std::size_t used = 0;
        percent = std::stoi(argument, &used);
        if (used != argument.size()) {
          throw std::invalid_argument(argument);
        }
      } catch (const std::exception&) {
        percent = -1;
      }
    }
    if (percent < 1 || percent > 100) {
      return std::unexpected(errorf("loss needs a percentage from 1 to 100, not \"{}\"", argument));
    }
    if (auto set = setLoss(*m, percent); !set) {
      return set;
    }
    removeIf(faults.loss, [&](const auto& item) { return item.first == machine; });
    faults.loss.emplace_back(machine, percent);
  } else if (kind == "sshd-stop") {
    if (ours(m->sshd, "sshd")) {
      stopProcess(m->sshd);
    }
    faults.sshdStopped.push_back(machine);
  }
  if (auto saved = saveFaults(lab, faults); !saved) {
    return saved;
  }
  return meshOnly ? requestReconcile(lab) : std::expected<void, Error>{};
}

std::expected<void, Error> heal(Lab& lab, const std::string& machine) {
  Machine* m = lab.machine(machine);
  if (m == nullptr || m->role == Role::Internet) {
    return std::unexpected(errorf("no lab machine named {}", machine));
  }
  Faults faults = loadFaults(lab);
  const auto named = [&machine](const std::string& name) { return name == machine; };
  removeIf(faults.interfaceDown, named);
  removeIf(faults.noForwarding, named);
  removeIf(faults.noNat, named);
  removeIf(faults.sshdStopped, named);
  removeIf(faults.droppedPeers, [&](const auto& item) { return item.first == machine; });
  removeIf(faults.loss, [&](const auto& item) { return item.first == machine; });
  clearLoss(*m);
  if (!ours(m->sshd, "sshd")) {
    auto sshd = startSshd(lab, *m);
    if (!sshd) {
      return std::unexpected(sshd.error());
    }
    m->sshd = *sshd;
    if (auto saved = saveLab(lab); !saved) {
      return saved;
    }
  }
  if (auto saved = saveFaults(lab, faults); !saved) {
    return saved;
  }
  return m->role == Role::Mesh ? requestReconcile(lab) : std::expected<void, Error>{};
}

std::expected<void, Error> setEnterprise(Lab& lab, bool value) {
  lab.enterprise = value;
  if (auto saved = saveLab(lab); !saved) {
    return saved;
  }
  return requestReconcile(lab);
}

}  // namespace mw::lab
