#pragma once
// The state of every machine after a scenario printed false: read-only
// commands on each mesh host and on the external client, one file per
// machine. And what the network still carries when the suite ends.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "meshward/inventory.hpp"
#include "remote/runner.hpp"
#include "suite/run_folder.hpp"

namespace mw::suite {

// None of these prints a private or a preshared key ("wg show meshward dump"
// prints both).
inline constexpr std::array<const char*, 9> kDiagnosticCommands = {
    "wg show meshward public-key",
    "wg show meshward listen-port",
    "wg show meshward endpoints",
    "wg show meshward allowed-ips",
    "wg show meshward latest-handshakes",
    "wg show meshward transfer",
    "ip -br addr",
    "ip route",
    "ip -6 route"};

// What one machine's file keeps at most; the rest is cut with its size noted.
inline constexpr std::size_t kDiagnosticsLimit = std::size_t{256} * 1024;
// What all the diagnostics of one run keep at most, over every scenario
// and machine: 64 machines' files at their own limit. Past it, a machine's
// file keeps what still fits and says how much was left out; once nothing
// fits, the machine is not asked and its file says it was left out.
inline constexpr std::size_t kDiagnosticsRunLimit = std::size_t{16} * 1024 * 1024;
// Machines asked at the same time.
inline constexpr int kDiagnosticWorkers = 4;
// Bytes of a machine name kept in its file name.
inline constexpr std::size_t kFileNameLimit = 100;

struct Machine {
  std::string name;
  std::string address;  // where SSH reaches it; empty when it could not be found
  std::string missing;  // why there is no address
};

// The bytes of diagnostics a run may still write, shared by its workers.
class DiagnosticsBudget {
 public:
  explicit DiagnosticsBudget(std::size_t total = kDiagnosticsRunLimit)
      : total_(total), left_(total) {}
  // Takes up to bytes of what is left; returns how many it took.
  std::size_t take(std::size_t bytes);
  [[nodiscard]] bool spent() const { return left_.load() == 0; }
  // The total in words, as the files and messages give it ("16 MiB").
  [[nodiscard]] std::string totalText() const;

 private:
  std::size_t total_;
  std::atomic<std::size_t> left_;
};

struct Diagnostics {
  std::vector<std::string> files;    // the files written, in the machines' order
  std::vector<std::string> leftOut;  // machines of which the run's total left something out
};

// The mesh hosts of the inventory, then the droplet "extclient" of the tag.
std::vector<Machine> diagnosticMachines(const config::Config& config);

// Writes <machine>.txt in dir for every machine (a name already there gets
// "-2", "-3", ...), kDiagnosticWorkers machines at a time; returns the names
// of the files written, in the machines' order, and the machines the
// budget cut. An unreachable machine's file says so. Once stop() says so, no
// further machine is started.
Diagnostics collectDiagnostics(const config::Config& config, remote::Runner& runner,
                               const std::vector<Machine>& machines, const RunFolder& dir,
                               DiagnosticsBudget& budget, const std::function<bool()>& stop = {});

// A machine name as a file name: anything but letters, digits, '.', '-' and
// '_' becomes '_', and a leading '.' too; cut to kFileNameLimit bytes.
std::string fileName(const std::string& name);

// The egress, ingress, relay and internet gateways still set, one line each.
std::vector<std::string> leftBehind(const std::vector<meshward::Wardagent>& inventory);

}  // namespace mw::suite
