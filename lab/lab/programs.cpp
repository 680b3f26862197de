/*
 * Holds one fixed table of programs and their packages, and tests it against a fixed list of
 * folders. The check looks up each entry through the same search that callers can use for a single
 * name, and gathers the misses into one error. Nothing here changes after start-up, so no call has
 * to come before another.
 */
#include "lab/programs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace mw::lab {
namespace {

// The size must match the rows: an extra row does not compile, while too large a size leaves
// entries with empty names.
constexpr std::array<Program, 18> kPrograms = {{
    // On the host.
    {"ip", "iproute2", "namespaces, links, addresses and routes"},
    {"nft", "nftables", "the bridge's firewall and the machines' faults"},
    {"nsenter", "util-linux", "entering a machine's namespaces"},
    {"mount", "mount", "a machine's own mounts"},
    {"sysctl", "procps", "a machine's TCP and forwarding settings"},
    {"sshd", "openssh-server", "each machine's SSH server"},
    {"ssh-keygen", "openssh-client", "the lab's key and the machines' host keys"},
    {"wireguard-go", "wireguard-go", "each machine's WireGuard interface"},
    {"tini", "tini", "the first process of each machine"},
    {"sleep", "coreutils", "what a machine's first process holds"},
    {"sh", "dash", "the reconciler's and the machines' scripts"},
    // In the machines: the reconciler's and the harness's commands.
    {"wg", "wireguard-tools", "a machine's WireGuard settings"},
    {"wg-quick", "wireguard-tools", "the external client's tunnel"},
    {"ping", "iputils-ping", "the harness's reachability checks"},
    {"curl", "curl", "the internet gateway test's echo requests"},
    {"grep", "grep", "the harness's commands on a machine"},
    {"sed", "sed", "the harness's commands on a machine"},
    {"timeout", "coreutils", "the harness's commands on a machine"},
}};

// The folders of the PATH the lab gives its machines, in its order.
constexpr std::array<const char*, 6> kFolders = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                 "/usr/bin",        "/sbin",          "/bin"};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const Program> labPrograms() {
  return kPrograms;
}

// The first folder with a match wins, whatever the caller's own PATH says: ip in both /usr/sbin
// and /sbin gives /usr/sbin/ip.
std::string findProgram(std::string_view name) {
  for (const char* folder : kFolders) {
    std::string path = fmt::format("{}/{}", folder, name);
    // access tests with the real user ID, not the effective one.
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

std::expected<void, Error> checkPrograms() {
  // Collected rather than returned at the first miss, so one error names them all, as in "wg
  // (package wireguard-tools)".
  std::vector<std::string> missing;
  for (const auto& program : kPrograms) {
    if (findProgram(program.name).empty()) {
      missing.push_back(fmt::format("{} (package {})", program.name, program.package));
    }
  }
  if (missing.empty()) {
    return {};
  }
  return std::unexpected(
      errorf("the lab needs programs that are not installed: {} (scripts/setup.sh installs them)",
             fmt::join(missing, ", ")));
}

}  // namespace mw::lab
