/*
 * Turns the lab's description into text for its users. One path gathers the services' addresses
 * and the secrets from the lab's folder and gives nothing but an error when one of them cannot be
 * read. The other builds a report that cannot fail: it asks for the state of each process as it
 * goes and leaves out the addresses it cannot load. Both work from a Lab already loaded and change
 * nothing in it.
 */
#include "lab/environment.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "lab/lab_dir.hpp"
#include "lab/machine.hpp"
#include "lab/process.hpp"
#include "lab/text.hpp"

namespace mw::lab {
namespace {

// Makes a YAML double-quoted scalar: a"b becomes "a\"b". Line feeds pass through as they are, so
// this is for values of one line; the key, which may have several, goes through indent instead.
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

// Ends each line with a line feed even where the last had none: "a\nb" with two spaces becomes "
// a\n  b\n". An empty text stays empty.
std::string indent(const std::string& text, const std::string& prefix) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    out += prefix + line + "\n";
  }
  return out;
}

}  // namespace

std::expected<std::string, Error> environment(const Lab& lab, EnvFormat format) {
  auto services = loadServices(lab);
  if (!services) {
    return std::unexpected(services.error());
  }
  const auto dir = LabDir::open(lab.dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  // All three are read first, then checked in this order, so the error returned is that of the
  // first one that failed.
  auto key = dir->readFile(kKeyFile);
  auto masterKey = dir->readFile(kMasterKeyFile);
  auto token = dir->readFile(kTokenFile);
  for (const auto* read : {&key, &masterKey, &token}) {
    if (!*read) {
      return std::unexpected(read->error());
    }
  }
  const std::string echo = kInternetAddress;
  const std::string knownHosts = lab.knownHostsPath();
  if (format == EnvFormat::Json) {
    // An ordered_json keeps the names in the order written here; a plain json object would sort
    // them. KEY is passed on exactly as read, while the master key and the token are trimmed.
    const nlohmann::ordered_json json = {{"API", services->api},
                                         {"MASTERKEY", trimmed(*masterKey)},
                                         {"KEY", *key},
                                         {"DIGITALOCEAN_TOKEN", trimmed(*token)},
                                         {"TAG", lab.tag},
                                         {"NETWORK", lab.network},
                                         {"DIGITALOCEAN_API_URL", services->cloud},
                                         {"ECHO_SERVICE", echo},
                                         {"KNOWNHOSTS", knownHosts}};
    return json.dump(2) + "\n";
  }
  if (format == EnvFormat::Config) {
    // The cloud's URL and the echo address appear only in the comments at the top, for the user to
    // export. The key is a YAML block, so its lines must be indented below "key:"; {9} needs no
    // line feed after it, as indent ends with one.
    return fmt::format(
        "# meshward-test configuration for the local lab in {0}\n"
        "# Also export DIGITALOCEAN_API_URL={1} and ECHO_SERVICE={2}\n"
        "api: {3}\n"
        "masterkey: {4}\n"
        "digitalocean_token: {5}\n"
        "tag: {6}\n"
        "network: {7}\n"
        "knownhosts: {8}\n"
        "key: |\n{9}",
        lab.dir, services->cloud, echo, yamlQuote(services->api), yamlQuote(trimmed(*masterKey)),
        yamlQuote(trimmed(*token)), yamlQuote(lab.tag), yamlQuote(lab.network),
        yamlQuote(knownHosts), indent(*key, "  "));
  }
  // The placeholders are filled by position, so the values below must stay in the order of the
  // names. Each is quoted for the shell, the key's line feeds included.
  return fmt::format(
      "export API={}\n"
      "export MASTERKEY={}\n"
      "export KEY={}\n"
      "export DIGITALOCEAN_TOKEN={}\n"
      "export TAG={}\n"
      "export NETWORK={}\n"
      "export DIGITALOCEAN_API_URL={}\n"
      "export ECHO_SERVICE={}\n"
      "export KNOWNHOSTS={}\n",
      shellQuote(services->api), shellQuote(trimmed(*masterKey)), shellQuote(*key),
      shellQuote(trimmed(*token)), shellQuote(lab.tag), shellQuote(lab.network),
      shellQuote(services->cloud), shellQuote(echo), shellQuote(knownHosts));
}

std::string status(const Lab& lab) {
  std::string text = fmt::format(
      "lab {}in {}, network {} ({}{}{}), Is_EE {}", lab.name.empty() ? "" : lab.name + " ", lab.dir,
      lab.network, lab.range, lab.range6.empty() ? "" : ", ", lab.range6, lab.enterprise);
  if (lab.delay > 0) {
    text += fmt::format(", changes reach the machines after {} s", lab.delay);
  }
  text += "\n";
  // A failure here only leaves the addresses out; whether the servers run is judged by the PID
  // together with its recorded start time, since a PID alone may have gone to another process.
  const auto services = loadServices(lab);
  text += fmt::format("servers: {} (pid {})",
                      sameProcess(lab.daemon, lab.daemonStart) ? "running" : "DOWN", lab.daemon);
  if (services) {
    text += fmt::format(", api {}, cloud {}", services->api, services->cloud);
  }
  text += "\n";
  if (lab.cgroup.empty()) {
    text += "limits: none (the lab was made without them)\n";
  } else {
    // The folder's size is worked out again from the number of machines, not read from the mount.
    text += fmt::format(
        "limits: {}; each machine {} of memory, {} processes; the lab's folder a tmpfs of {}\n",
        describe(lab.cgroup), memoryText(lab.limits.memory), lab.limits.pids,
        memoryText(labDirSize(lab.machines.size())));
  }
  for (const auto& m : lab.machines) {
    std::string state;
    if (m.role == Role::Internet) {
      state = sameProcess(lab.echo, lab.echoStart) ? "echo service running" : "echo service DOWN";
    } else {
      state = machineRunning(m) ? "up" : "DOWN";
      state += sshdRunning(m) ? ", sshd running" : ", sshd stopped";
    }
    // Names are padded to 14 columns and addresses to 12; longer ones are not cut but push the
    // rest to the right.
    text += fmt::format("{:<14} {:<12} {}\n", m.name, m.address, state);
  }
  const Faults faults = loadFaults(lab);
  // Adds to text by reference, one line per name, and nothing for an empty list: "a" in
  // interfaceDown gives "fault: a interface-down".
  const auto list = [&text](const char* kind, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      text += fmt::format("fault: {} {}\n", name, kind);
    }
  };
  list("interface-down", faults.interfaceDown);
  list("sshd-stop", faults.sshdStopped);
  list("no-forward", faults.noForwarding);
  list("no-nat", faults.noNat);
  list("agent-stop", faults.agentStopped);
  // These faults carry a value, which follows the kind: the pair (a, b) gives "fault: a drop-peer
  // b".
  for (const auto& [name, peer] : faults.droppedPeers) {
    text += fmt::format("fault: {} drop-peer {}\n", name, peer);
  }
  for (const auto& [name, percent] : faults.loss) {
    text += fmt::format("fault: {} loss {}\n", name, percent);
  }
  for (const auto& [name, bytes] : faults.mtu) {
    text += fmt::format("fault: {} mtu {}\n", name, bytes);
  }
  for (const auto& [name, peer] : faults.leaks) {
    text += fmt::format("fault: {} leak {}\n", name, peer);
  }
  for (const auto& [name, peer] : faults.icmpLeaks) {
    text += fmt::format("fault: {} icmp-leak {}\n", name, peer);
  }
  return text;
}

}  // namespace mw::lab
