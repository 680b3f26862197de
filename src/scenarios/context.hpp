#pragma once
// What a scenario reaches the outside through besides the server: the
// machines (a command runner) and time (a sleeper). Tests put scripted
// machines and a sleeper that does not sleep in their place.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/error.hpp"
#include "meshward/extclients.hpp"
#include "remote/runner.hpp"
#include "scenarios/worker_pool.hpp"

namespace mw::scenarios {

struct Watcher;
class Suspects;

class Sleeper {
 public:
  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::seconds duration) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::seconds duration) override;
};

// The public-address echo service used by the internet gateway test when the
// environment variable ECHO_SERVICE does not name another.
inline constexpr const char* kDefaultEchoService = "icanhazip.com";

// ECHO_SERVICE, or the default. The value goes into a shell command on a
// machine: only a host name, an IPv4 address or a bracketed IPv6 address,
// each with an optional ":port", is accepted; anything else is an error.
std::expected<std::string, Error> echoServiceFromEnvironment();

// Whether text is such a host with an optional port.
bool isEchoService(std::string_view text);

// One pair of the ping test as it ended: the source host, the destination's
// address and name, and the loss the ping summary reported ("N% packet
// loss"), or why there was none.
struct PingObservation {
  std::string source;
  std::string address;
  std::string destination;
  std::optional<int> lossPercent;
  bool passed = false;  // within the loss the test accepts
  std::string failure;  // empty when the summary line was read
};

// One ordered pair of the data plane test as it ended: what the source's
// routing named for the destination's mesh address, whether WireGuard
// counted the probes, whether packets of the tunnel's MTU arrived, and the
// age of the latest handshake with the peer that carries the pair.
struct DataplaneObservation {
  std::string source;
  std::string destination;
  std::string address;    // the destination's IPv4 mesh address (else its IPv6 one)
  std::string device;     // what "ip route get" named; empty when it gave no route
  std::string via;        // the peer that carries the pair, when it is not the destination
  bool tunnel = false;    // every address of the destination routes through the mesh interface
  bool counted = false;   // the bytes sent to the carrying peer rose by the probes' bytes
  bool fullSize = false;  // probes of the tunnel's MTU arrived
  std::optional<bool> smallArrives;  // asked only when full-size probes did not arrive
  std::optional<int> mtu;            // the source's mesh interface MTU
  // Seconds since the latest handshake with the carrying peer; none: never,
  // or it could not be read.
  std::optional<long long> handshakeAge;
  bool passed = false;
  std::string failure;  // what failed, in words; empty when it passed
};

// A TCP throughput measurement of one pair of the data plane test, each way,
// in bits per second as iperf3 reported them; failure says why a way has none.
struct ThroughputObservation {
  std::string source;
  std::string destination;
  std::string path;                            // "direct" or "through <relay>"
  std::optional<double> sendBitsPerSecond;     // source to destination
  std::optional<double> receiveBitsPerSecond;  // destination to source
  std::string failure;
};

struct Context {
  remote::Runner& runner;
  Sleeper& sleeper;
  std::string echoService = kDefaultEchoService;
  // Where the external client's configuration is downloaded to.
  std::string extClientConfigPath = std::string(meshward::kExtClientConfigPath);
  // Told every ping pair's outcome, from the ping test's tasks (so from
  // several threads at once); may be empty.
  std::function<void(const PingObservation&)> pingObserver = nullptr;
  // Told every pair of the data plane test and every throughput figure, from
  // several threads at once; may be empty.
  std::function<void(const DataplaneObservation&)> dataplaneObserver = nullptr;
  std::function<void(const ThroughputObservation&)> throughputObserver = nullptr;
  // Starts the worker threads of the fan-outs (see runBounded).
  TaskStarter startTask = startThread;
  // meshward-suite's way of waiting and measuring (see watch.hpp); none:
  // every wait is the scenario's fixed pause and nothing is measured.
  Watcher* watcher = nullptr;
  // Where the checks say whom their failure points to (see suspects.hpp);
  // set by the registry's verdicts, none when a scenario is run directly.
  Suspects* suspects = nullptr;
  // The runner the convergence watch's calls go through, which may run on
  // after the scenario ended (Watcher::keep): one that outlives the
  // scenario. None: runner itself.
  remote::Runner* watchRunner = nullptr;
};

}  // namespace mw::scenarios
