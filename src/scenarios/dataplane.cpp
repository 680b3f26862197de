/*
 * Tests whether each ordered pair of mesh machines can exchange packets through the tunnel. The
 * inventory becomes a list of machines, and from it a list of pairs, each with the peer expected
 * to carry it. Source machines are probed in parallel: a source's WireGuard counters are read, its
 * pairs are checked for route and full-size packets, and the counters are read again and compared.
 * The tasks record failures in the pairs under one mutex; a pair without failures has passed.
 * Verdicts, suspects and throughput follow after the tasks have ended. The parsers near the end
 * turn command output into values and answer nothing when it is unusable.
 */
#include "scenarios/dataplane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "log/logger.hpp"
#include "meshward/inventory.hpp"
#include "meshward/ip.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/ping.hpp"
#include "scenarios/suspects.hpp"
#include "scenarios/worker_pool.hpp"

namespace mw::scenarios {
namespace {

constexpr const char* kTest = "dataplane";
constexpr const char* kMeshInterface = "meshward";
// Also a factor in the byte count that checkCounters expects, so the ping command and that check
// must keep using the same number.
constexpr int kProbes = 3;
// An MTU outside these bounds is treated as unreadable by linkMtu. The lower bound also keeps the
// ping payload positive: 576 less 48 bytes of headers leaves 528.
constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 9000;
// IPv4 and ICMP headers (20 + 8), IPv6 and ICMPv6 headers (40 + 8).
constexpr int kIpv4Overhead = 28;
constexpr int kIpv6Overhead = 48;
constexpr int kIperfPort = 5201;
// Direct pairs whose throughput is measured besides every pair through a relay.
constexpr std::size_t kDirectThroughputPairs = 8;

// Accepts a text only when all of it is a number that fits the type: "12" gives 12, while "12x",
// an empty text and an overflowing value give none. Signs are refused up front because from_chars
// would take a minus for signed types.
template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
  Number value{};
  if (text.empty() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool containsNoCase(std::string_view text, std::string_view needle) {
  // The cast is needed because tolower is undefined for negative char values, which bytes above
  // 127 can be.
  const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// A mesh machine as the test needs it: parsed addresses only.
struct Machine {
  std::string name;
  std::string endpoint;
  std::string key;  // its WireGuard public key
  // At least one of the two addresses is set in a machine that reaches the run; machinesOf rejects
  // the inventory otherwise.
  std::optional<meshward::IpAddress> v4;
  std::optional<meshward::IpAddress> v6;
  // Filled in by probeFrom on the machine's own task and read by measureThroughput after all tasks
  // have ended.
  bool iperf = false;
};

// One direction between two machines, which are given as indexes into machines_. A direct pair has
// via equal to destination.
struct Pair {
  std::size_t source = 0;
  std::size_t destination = 0;
  std::size_t via = 0;  // the machine whose key carries the pair on the source
  DataplaneObservation seen;
  // An empty list means the pair passed, so work that could not be done must leave an entry here
  // too.
  std::vector<std::string> failed;  // "tunnel", "counted", "full-size", "unable to connect"
};

// Keeps a reason from being listed twice, for instance when a probe could not connect and the
// whole source is then failed for the same reason. It does not lock: callers hold mutex_.
void addFailure(Pair& pair, const std::string& what) {
  if (std::find(pair.failed.begin(), pair.failed.end(), what) == pair.failed.end()) {
    pair.failed.push_back(what);
  }
}

// Holds the state of one test run. pairs_ is filled in the constructor and not resized afterwards,
// so tasks may keep pointers into it. Tasks write to their own machine or pair; the failure lists
// are changed under mutex_.
class DataplaneRun {
 public:
  // The machines must stand in the order of the inventory, one for each entry, because relay
  // positions found in one are used as indexes into the other. Config, context and inventory are
  // kept as references and must outlive the object.
  DataplaneRun(const config::Config& config, Context& context, std::vector<Machine> machines,
               const std::vector<meshward::Wardagent>& inventory)
      : config_(config), context_(context), inventory_(inventory), machines_(std::move(machines)) {
    std::map<std::string, std::size_t> byNode;
    for (std::size_t i = 0; i < inventory.size(); ++i) {
      byNode[inventory[i].Node.ID] = i;
    }
    const auto relayOf = [&](std::size_t i) -> std::optional<std::size_t> {
      const auto& node = inventory[i].Node;
      if (!node.IsRelayed) {
        return std::nullopt;
      }
      const auto it = byNode.find(node.RelayedBy);
      // A relay that is not in the inventory, or a node that names itself, counts as no relay, and
      // the pair is then treated as direct.
      if (it == byNode.end() || it->second == i) {
        return std::nullopt;
      }
      return it->second;
    };
    // Pairs are stored grouped by source, which pairsFrom relies on. Three machines give six
    // pairs: 0-1, 0-2, 1-0, 1-2, 2-0, 2-1.
    pairs_.reserve(machines_.size() * (machines_.size() - 1));
    for (std::size_t s = 0; s < machines_.size(); ++s) {
      for (std::size_t d = 0; d < machines_.size(); ++d) {
        if (s == d) {
          continue;
        }
        Pair pair;
        pair.source = s;
        pair.destination = d;
        pair.via = d;
        // A relayed node sends everything to its relay; the others reach a
        // relayed node through its relay.
        const auto sourceRelay = relayOf(s);
        const auto destinationRelay = relayOf(d);
        // Example: A is relayed by R, and B is a plain node. A to B and B to A both go via R,
        // while A to R and R to A stay direct, because a relay is not reached through itself. When
        // both ends are relayed by different third machines, the source's relay is the one whose
        // key carries the pair.
        if (sourceRelay && *sourceRelay != d) {
          pair.via = *sourceRelay;
        } else if (destinationRelay && *destinationRelay != s) {
          pair.via = *destinationRelay;
        }
        pair.seen.source = machines_[s].name;
        pair.seen.destination = machines_[d].name;
        const auto& address = machines_[d].v4 ? machines_[d].v4 : machines_[d].v6;
        pair.seen.address = address ? address->toString() : std::string();
        pair.seen.via = pair.via == d ? std::string() : machines_[pair.via].name;
        pairs_.push_back(std::move(pair));
      }
    }
  }

  [[nodiscard]] std::size_t pairCount() const { return pairs_.size(); }

  // Probes all sources, then judges them on the calling thread once the tasks are done, so the
  // verdict loop needs no lock.
  bool run() {
    const auto outcome = runBounded(
        machines_.size(), kDataplaneWorkers, [this](std::size_t s) { probeFrom(s); },
        context_.startTask);
    for (const auto& why : outcome.startErrors) {
      log::warn("could not start a probe worker", {{"test", kTest}, {"err", Error{why}}});
    }
    // A source that did not run has pairs with empty failure lists, which would count as passed.
    // They are therefore failed here, as are those of a source that ended with an exception.
    for (const std::size_t s : outcome.notRun) {
      log::error("could not start the probes of a host",
                 {{"host", machines_[s].name}, {"test", kTest}});
      failAllFrom(s, "unable to start");
    }
    for (const auto& [s, why] : outcome.failed) {
      log::error("the probes of a host ended with an exception",
                 {{"host", machines_[s].name}, {"test", kTest}, {"err", Error{why}}});
      failAllFrom(s, "unable to finish");
    }

    bool passed = true;
    for (std::size_t s = 0; s < machines_.size(); ++s) {
      std::string failure;
      for (Pair* each : pairsFrom(s)) {
        Pair& pair = *each;
        pair.seen.passed = pair.failed.empty();
        pair.seen.failure = fmt::format("{}", fmt::join(pair.failed, ", "));
        if (context_.dataplaneObserver) {
          context_.dataplaneObserver(pair.seen);
        }
        if (!pair.failed.empty()) {
          // Builds one line for each source, such as "node-b (tunnel, counted) node-c
          // (full-size)".
          failure += fmt::format("{}{} ({})", failure.empty() ? "" : " ", pair.seen.destination,
                                 pair.seen.failure);
        }
      }
      if (!failure.empty()) {
        log::error("dataplane failures", {{"host", machines_[s].name}, {"failure", failure}});
        passed = false;
      }
    }
    if (!passed) {
      pointSuspects();
    }
    // Runs after a failed test too, and does not change the result. It comes after the probes so
    // that its load cannot disturb them.
    measureThroughput();
    if (passed) {
      log::info("every pair carries full-size packets through the tunnel",
                {{"pairs", pairs_.size()}});
    }
    return passed;
  }

 private:
  std::expected<std::string, Error> on(std::size_t machine, const std::string& command) {
    return context_.runner.run(config_.Key, machines_[machine].endpoint, command);
  }
  std::expected<remote::CommandResult, Error> withStatus(std::size_t machine,
                                                         const std::string& command) {
    // Used where the output matters even if the command fails: ping exits with a non-zero status
    // when no reply comes, yet its summary line is what the loss is read from.
    return context_.runner.runWithStatus(config_.Key, machines_[machine].endpoint, command);
  }

  // What the failed checks say of each machine: a route or a count is the
  // source's own state; lost full-size packets point to both ends.
  void pointSuspects() {
    // Full-size losses are collected and handed over together, since one lost pair does not tell
    // which end is at fault. Failures to connect add nothing here.
    std::vector<PairFailure> exchanges;
    for (const Pair& pair : pairs_) {
      const std::string& source = machines_[pair.source].name;
      const auto has = [&](std::string_view what) {
        return std::ranges::find(pair.failed, what) != pair.failed.end();
      };
      if (has("tunnel")) {
        suspect(context_, source, kOwnState,
                fmt::format("its route to {} leaves outside the tunnel", pair.seen.destination));
      }
      if (has("counted")) {
        suspect(context_, source, kOwnState,
                fmt::format("its WireGuard did not count the probes to {} (through {})",
                            pair.seen.destination, machines_[pair.via].name));
      }
      if (has("mtu unknown")) {
        suspect(context_, source, kOwnState, "its mesh interface's MTU cannot be read");
      }
      if (has("full-size")) {
        exchanges.push_back({source, pair.seen.destination});
      }
    }
    pointPairs(config_, context_, inventory_, exchanges);
  }

  void connectError(std::size_t machine, const Error& error) {
    log::error("error connecting to host", {{"host", machines_[machine].name},
                                            {"ip", machines_[machine].endpoint},
                                            {"test", kTest},
                                            {"err", error}});
  }

  void failAllFrom(std::size_t s, const std::string& why) {
    // Takes the lock itself, and std::mutex is not recursive, so a caller must not already hold
    // it.
    const std::lock_guard lock(mutex_);
    for (Pair* pair : pairsFrom(s)) {
      addFailure(*pair, why);
    }
  }

  // The pairs are made source by source: each source's are one run of them.
  std::vector<Pair*> pairsFrom(std::size_t s) {
    // With four machines each source has three pairs, so source 2 owns indexes 6 to 8. This
    // depends on the order in which the constructor made them.
    const std::size_t each = machines_.size() - 1;
    std::vector<Pair*> out;
    out.reserve(each);
    for (std::size_t i = s * each; i < (s + 1) * each; ++i) {
      out.push_back(&pairs_[i]);
    }
    return out;
  }

  // The destination's addresses in the families both machines have.
  std::vector<meshward::IpAddress> addressesOf(const Pair& pair) const {
    const Machine& from = machines_[pair.source];
    const Machine& to = machines_[pair.destination];
    std::vector<meshward::IpAddress> out;
    // An address counts only if the source has the same family, as it could not send from it
    // otherwise. The result holds none, one or two addresses, and checkCounters uses their number.
    if (from.v4 && to.v4) {
      out.push_back(*to.v4);
    }
    if (from.v6 && to.v6) {
      out.push_back(*to.v6);
    }
    return out;
  }

  // Runs as one task for each source. The counters must be read before the first probe and again
  // after the last one, because their difference is what proves that the probes used the tunnel.
  void probeFrom(std::size_t s) {
    const Machine& source = machines_[s];
    log::info("probing from", {{"host", source.name}, {"ip", source.endpoint}});
    // This first command also shows whether the machine answers at all; if it does not, all its
    // pairs fail at once.
    const auto link = on(s, fmt::format("ip -o link show {}", kMeshInterface));
    if (!link) {
      connectError(s, link.error());
      failAllFrom(s, "unable to connect");
      return;
    }
    const auto mtu = linkMtu(*link);
    // The work goes on without an MTU: routes can still be checked, and probePair marks each pair
    // it gets that far with.
    if (!mtu) {
      log::error("the mesh interface's MTU cannot be read",
                 {{"host", source.name}, {"test", kTest}, {"output", trimOneNewline(*link)}});
    }
    const auto iperf = on(s, "command -v iperf3");
    // The shell prints a path when the program exists and nothing when it does not. A failed call
    // counts as not installed, since throughput does not affect the verdict.
    machines_[s].iperf = iperf && !iperf->empty();
    const auto before = on(s, fmt::format("wg show {} transfer", kMeshInterface));
    if (!before) {
      connectError(s, before.error());
      failAllFrom(s, "unable to connect");
      return;
    }

    auto mine = pairsFrom(s);
    // A second fan-out inside this task: the pairs of one source are probed side by side, within
    // their own bound.
    const auto outcome = runBounded(
        mine.size(), kDataplaneProbesPerHost, [&](std::size_t i) { probePair(*mine[i], mtu); },
        context_.startTask);
    for (const std::size_t i : outcome.notRun) {
      const std::lock_guard lock(mutex_);
      addFailure(*mine[i], "unable to start");
    }
    for (const auto& [i, why] : outcome.failed) {
      log::error("the probes of a pair ended with an exception",
                 {{"host", source.name},
                  {"destination", mine[i]->seen.destination},
                  {"test", kTest},
                  {"err", Error{why}}});
      const std::lock_guard lock(mutex_);
      addFailure(*mine[i], "unable to finish");
    }

    const auto after = on(s, fmt::format("wg show {} transfer", kMeshInterface));
    // Read after the probes, which may themselves have caused a handshake. The machine's own time
    // is appended in the same command, so ages do not depend on the clock of the machine running
    // the test.
    const auto handshakes =
        on(s, fmt::format("wg show {} latest-handshakes; date +%s", kMeshInterface));
    if (after) {
      checkCounters(s, mine, mtu, sentBytes(*before), sentBytes(*after));
    } else {
      // Not a count that stayed put: a machine that could not be asked.
      connectError(s, after.error());
      failAllFrom(s, "unable to connect");
    }
    // Done even when the second counter reading failed, so that observers still get the MTU and
    // any handshake ages.
    recordProbed(source, mine, mtu,
                 handshakes ? handshakeAges(*handshakes)
                            : std::map<std::string, std::optional<long long>>());
  }

  // Handshake ages are shown, not judged.
  void recordProbed(const Machine& source, const std::vector<Pair*>& mine, std::optional<int> mtu,
                    const std::map<std::string, std::optional<long long>>& ages) {
    for (Pair* pair : mine) {
      // The key is that of the carrying peer, so a pair through a relay shows the handshake with
      // the relay. A peer without an entry leaves the age empty, which is logged as "never".
      const std::string& key = machines_[pair->via].key;
      if (const auto it = ages.find(key); it != ages.end()) {
        pair->seen.handshakeAge = it->second;
      }
      pair->seen.mtu = mtu;
      log::info(
          "pair probed",
          {{"host", source.name},
           {"destination", pair->seen.destination},
           {"device", pair->seen.device},
           {"mtu", mtu ? std::to_string(*mtu) : std::string("unknown")},
           {"handshake", pair->seen.handshakeAge ? fmt::format("{} s ago", *pair->seen.handshakeAge)
                                                 : std::string("never")}});
    }
  }

  // Check 2: what the source's WireGuard sent to each carrying peer rose by
  // at least the bytes of the full-size probes sent through it.
  void checkCounters(std::size_t s, const std::vector<Pair*>& mine, std::optional<int> mtu,
                     const std::map<std::string, unsigned long long>& before,
                     const std::map<std::string, unsigned long long>& after) {
    if (!mtu) {
      return;  // nothing full-size was sent; the MTU error stands for it
    }
    // WireGuard counts by peer, not by destination, so the expected bytes of all pairs that share
    // a peer are added up. Example: with an MTU of 1420 and two IPv4-only destinations behind one
    // relay, 3 * 1420 * 2 = 8520 bytes are expected, and both pairs are held to that sum. Extra
    // pings and second tries only raise the real count, which is why the test is "at least".
    std::map<std::size_t, unsigned long long> expected;
    for (const Pair* pair : mine) {
      expected[pair->via] +=
          static_cast<unsigned long long>(kProbes) * *mtu * addressesOf(*pair).size();
    }
    for (Pair* pair : mine) {
      const std::string& key = machines_[pair->via].key;
      const auto was = before.find(key);
      const auto now = after.find(key);
      // A missing peer or a counter that went down, as after the interface was recreated, counts
      // as nothing sent. The comparison also keeps the unsigned subtraction from wrapping round.
      const unsigned long long sent =
          was != before.end() && now != after.end() && now->second >= was->second
              ? now->second - was->second
              : 0;
      // The peer must still be listed: without that condition a pair that expects zero bytes,
      // having no common address family, would count as proven by an absent peer.
      pair->seen.counted = sent >= expected[pair->via] && now != after.end();
      if (!pair->seen.counted) {
        log::error("the probe did not go through the tunnel",
                   {{"host", machines_[s].name},
                    {"destination", pair->seen.destination},
                    {"via", machines_[pair->via].name},
                    {"sent", sent},
                    {"expected", expected[pair->via]},
                    {"test", kTest}});
        const std::lock_guard lock(mutex_);
        addFailure(*pair, "counted");
      }
    }
  }

  // Probes of the tunnel's MTU to one address: whether they arrived (some
  // loss is warned of), with ping's output; none when the machine could not
  // be asked (logged, and the pair's failure).
  std::optional<std::pair<bool, std::string>> fullSizeProbe(Pair& pair,
                                                            const meshward::IpAddress& address,
                                                            int mtu) {
    const std::string text = address.toString();
    // The size given to ping is the payload without headers. For an MTU of 1420 it is 1392 over
    // IPv4 and 1372 over IPv6, so that the whole packet is exactly 1420 bytes. Fragmentation is
    // forbidden in the command, as split packets would arrive even over a path that is too narrow.
    const int size = mtu - (address.is4() ? kIpv4Overhead : kIpv6Overhead);
    const auto probe =
        withStatus(pair.source, fmt::format("ping -M do -s {} -c {} -W 2 {}", size, kProbes, text));
    if (!probe) {
      connectError(pair.source, probe.error());
      const std::lock_guard lock(mutex_);
      addFailure(pair, "unable to connect");
      return std::nullopt;
    }
    const auto loss = lossPercent(probe->output);
    const bool refused = containsNoCase(probe->output, "message too long") ||
                         containsNoCase(probe->output, "frag needed");
    const std::string output = trimOneNewline(probe->output);
    // A single reply out of three is enough, unless ping also reported that the packet was too
    // big. Output without a readable loss figure counts as not arrived.
    if (!loss || *loss >= 100 || refused) {
      return std::pair(false, output);
    }
    if (*loss > 0) {
      log::warn("full-size packets lost on the way", {{"host", machines_[pair.source].name},
                                                      {"destination", pair.seen.destination},
                                                      {"address", text},
                                                      {"mtu", mtu},
                                                      {"output", output}});
    }
    return std::pair(true, output);
  }

  // Runs the checks of one pair in order. A wrong route does not end them, so a pair can report
  // both a route failure and lost packets; a machine that cannot be asked, or an unknown MTU,
  // does.
  void probePair(Pair& pair, std::optional<int> mtu) {
    const std::string& source = machines_[pair.source].name;
    const std::string& destination = pair.seen.destination;
    const auto addresses = addressesOf(pair);
    if (addresses.empty()) {
      log::error("the pair shares no address family",
                 {{"host", source}, {"destination", destination}, {"test", kTest}});
      // Such a pair must be failed explicitly: with no address to probe, the loops of the later
      // checks would find nothing wrong.
      const std::lock_guard lock(mutex_);
      addFailure(pair, "no common address family");
      return;
    }
    const auto tunnel = routeCheck(pair, addresses);
    if (!tunnel) {
      return;  // the machine could not be asked; that is its failure
    }
    pair.seen.tunnel = *tunnel;
    if (!*tunnel) {
      const std::lock_guard lock(mutex_);
      addFailure(pair, "tunnel");
    }
    if (!mtu) {
      const std::lock_guard lock(mutex_);
      addFailure(pair, "mtu unknown");
      return;
    }
    fullSizeCheck(pair, addresses, *mtu);
  }

  // Check 1: the source's routing sends the destination's addresses into the
  // tunnel. None when the machine could not be asked (logged, and the pair's
  // failure).
  std::optional<bool> routeCheck(Pair& pair, const std::vector<meshward::IpAddress>& addresses) {
    const std::string& source = machines_[pair.source].name;
    const std::string& destination = pair.seen.destination;
    bool tunnel = true;
    for (const auto& address : addresses) {
      const std::string text = address.toString();
      const auto route = withStatus(pair.source, "ip route get " + text);
      if (!route) {
        connectError(pair.source, route.error());
        const std::lock_guard lock(mutex_);
        addFailure(pair, "unable to connect");
        return std::nullopt;
      }
      const auto device = routeDevice(route->output);
      // The first device found is kept for display. The judgement below is made for each address
      // separately.
      if (pair.seen.device.empty() && device) {
        pair.seen.device = *device;
      }
      // An answer that names no device differs from the mesh interface too, so it fails here. The
      // loop goes on after a mismatch so that each stray address is logged.
      if (route->exitStatus != 0 || device != kMeshInterface) {
        tunnel = false;
        log::error("traffic to the peer leaves outside the tunnel",
                   {{"host", source},
                    {"destination", destination},
                    {"address", text},
                    {"device", device ? *device : std::string("none")},
                    {"output", trimOneNewline(route->output)},
                    {"test", kTest}});
      }
    }
    return tunnel;
  }

  // Check 3: packets of the tunnel's MTU arrive, in every family.
  void fullSizeCheck(Pair& pair, const std::vector<meshward::IpAddress>& addresses, int mtu) {
    const std::string& source = machines_[pair.source].name;
    const std::string& destination = pair.seen.destination;
    // Addresses whose first full-size probe failed. They get one more try below, and the pair
    // fails if even one of them remains.
    std::vector<std::pair<meshward::IpAddress, std::string>> lost;  // address, ping's output
    for (const auto& address : addresses) {
      const auto probe = fullSizeProbe(pair, address, mtu);
      if (!probe) {
        return;  // the machine could not be asked; that is its failure
      }
      if (!probe->first) {
        lost.emplace_back(address, probe->second);
      }
    }
    if (lost.empty()) {
      pair.seen.fullSize = true;
      return;
    }
    // A small ping that passes where the full-size one fails tells an MTU
    // fault from a dead path.
    const std::string first = lost.front().first.toString();
    // Sent to the first lost address only and with ping's default payload. It adds a hint to the
    // report and does not change the verdict; if the machine cannot be asked, the answer is
    // recorded as false.
    const auto small = withStatus(pair.source, fmt::format("ping -c {} -W 2 {}", kProbes, first));
    const auto smallLoss = small ? lossPercent(small->output) : std::nullopt;
    const bool smallArrives = smallLoss && *smallLoss < 100;
    pair.seen.smallArrives = smallArrives;
    // Packets to a peer wait for WireGuard's handshake, and a lost handshake
    // is tried again only after 5 s: on a busy network, or when both ends
    // start one at once, the first probes may be lost while the path is
    // sound. The full size is tried once more before it is called lost.
    std::erase_if(lost, [&](const auto& item) {
      // If the machine cannot be asked this time, fullSizeProbe has already recorded that failure
      // and the address stays in the list. The mutex must not be held here, because fullSizeProbe
      // locks it.
      const auto again = fullSizeProbe(pair, item.first, mtu);
      if (again && again->first) {
        log::warn("full-size packets arrived only on a second try",
                  {{"host", source},
                   {"destination", destination},
                   {"address", item.first.toString()},
                   {"mtu", mtu},
                   {"output", item.second}});
        return true;
      }
      return false;
    });
    if (lost.empty()) {
      pair.seen.fullSize = true;
      return;
    }
    for (const auto& [address, output] : lost) {
      log::error("packets of the tunnel's MTU do not arrive",
                 {{"mtu", mtu},
                  {"host", source},
                  {"destination", destination},
                  {"address", address.toString()},
                  {"output", output},
                  {"small", smallArrives ? "small packets arrive: the path drops packets of the "
                                           "tunnel's MTU"
                                         : "small packets do not arrive either"},
                  {"test", kTest}});
    }
    const std::lock_guard lock(mutex_);
    addFailure(pair, "full-size");
  }

  // Measured, never judged: every pair through a relay and a few direct
  // ones, one test at a time so that they do not share the machines' CPU.
  void measureThroughput() {
    std::vector<std::string> missing;
    for (const auto& machine : machines_) {
      if (!machine.iperf) {
        missing.push_back(machine.name);
      }
    }
    if (!missing.empty()) {
      log::info(
          "iperf3 is not installed on every machine; throughput is measured only between "
          "machines that have it",
          {{"missing", fmt::format("{}", fmt::join(missing, " "))}, {"test", kTest}});
    }
    std::vector<const Pair*> relayed;
    std::vector<const Pair*> direct;
    for (const auto& pair : pairs_) {
      // Each two machines are measured once, from the one with the lower index, because measure
      // covers both directions itself. Twelve ordered pairs among four machines thus become six at
      // most.
      if (pair.source > pair.destination || !machines_[pair.source].iperf ||
          !machines_[pair.destination].iperf) {
        continue;
      }
      (pair.via == pair.destination ? direct : relayed).push_back(&pair);
    }
    if (direct.size() > kDirectThroughputPairs) {
      direct.resize(kDirectThroughputPairs);
    }
    // Relayed pairs come first and are all kept; the limit applies to direct pairs alone.
    relayed.insert(relayed.end(), direct.begin(), direct.end());
    for (const Pair* pair : relayed) {
      measure(*pair);
    }
  }

  // Measures one direction. The server is always started on the destination; the reverse option
  // makes it the sender, so the client stays on the source both times.
  std::optional<double> iperfOnce(const Pair& pair, bool reverse, std::string& failure) {
    // The server handles one test and exits, so each direction starts its own, and the timeout
    // ends one that no client reached. Its streams are redirected so that the background process
    // does not keep the remote command's output open. The one-second sleep gives it time to listen
    // before the client connects.
    const std::string server = fmt::format(
        "timeout 30 iperf3 -s -1 -p {} >/dev/null 2>&1 </dev/null & sleep 1", kIperfPort);
    if (auto started = on(pair.destination, server); !started) {
      failure = started.error().text;
      return std::nullopt;
    }
    const auto output =
        on(pair.source, fmt::format("iperf3 -c {} -p {} -t 3 -J{}", pair.seen.address, kIperfPort,
                                    reverse ? " -R" : ""));
    if (!output) {
      failure = output.error().text;
      return std::nullopt;
    }
    const auto bits = iperfBitsPerSecond(*output);
    if (!bits) {
      failure = "iperf3 gave no result";
    }
    return bits;
  }

  void measure(const Pair& pair) {
    ThroughputObservation seen;
    seen.source = pair.seen.source;
    seen.destination = pair.seen.destination;
    seen.path = pair.seen.via.empty() ? "direct" : "through " + pair.seen.via;
    // Shared by both directions, so a reason can stand beside a figure that was measured. That is
    // why the figures and the warning are logged independently.
    std::string failure;
    seen.sendBitsPerSecond = iperfOnce(pair, false, failure);
    seen.receiveBitsPerSecond = iperfOnce(pair, true, failure);
    seen.failure = failure;
    const auto mbit = [](std::optional<double> bits) {
      // Converts to megabits for the log, so 941000000 bits per second becomes "941.0". The
      // observer receives the plain figures.
      return bits ? fmt::format("{:.1f}", *bits / 1e6) : std::string("none");
    };
    if (seen.sendBitsPerSecond || seen.receiveBitsPerSecond) {
      log::info("throughput", {{"host", seen.source},
                               {"destination", seen.destination},
                               {"path", seen.path},
                               {"send_mbit", mbit(seen.sendBitsPerSecond)},
                               {"receive_mbit", mbit(seen.receiveBitsPerSecond)}});
    }
    if (!failure.empty()) {
      log::warn("throughput not measured",
                {{"host", seen.source}, {"destination", seen.destination}, {"err", failure}});
    }
    if (context_.throughputObserver) {
      context_.throughputObserver(seen);
    }
  }

  const config::Config& config_;
  Context& context_;
  const std::vector<meshward::Wardagent>& inventory_;
  // In the same order as inventory_, so one index serves both.
  std::vector<Machine> machines_;
  std::vector<Pair> pairs_;
  // Guards the failure lists of all pairs. It is held just for the change itself, not during a
  // remote command.
  std::mutex mutex_;
};

// The machines of the inventory with addresses that parse; every one that
// does not is logged.
std::optional<std::vector<Machine>> machinesOf(const std::vector<meshward::Wardagent>& inventory) {
  std::vector<Machine> machines;
  // One unusable host rejects the whole inventory, but the loop continues so that all problems are
  // logged in one go. An entry is added for every host, which keeps the positions equal to those
  // in the inventory.
  bool sound = true;
  for (const auto& agent : inventory) {
    Machine machine;
    machine.name = agent.Host.Name;
    machine.endpoint = agent.Host.EndpointIP;
    machine.key = agent.Host.PublicKey;
    // The parsed address decides the family, not the field it came from. Empty fields are skipped
    // without complaint, as a node may have one family only.
    for (const std::string* text : {&agent.Node.Address, &agent.Node.Address6}) {
      if (text->empty()) {
        continue;
      }
      const auto cidr = meshward::parseCidr(*text);
      if (!cidr) {
        log::error("mesh address does not parse",
                   {{"host", machine.name}, {"address", *text}, {"test", kTest}});
        sound = false;
        continue;
      }
      (cidr->address.is4() ? machine.v4 : machine.v6) = cidr->address;
    }
    if (!machine.v4 && !machine.v6) {
      log::error("host has no mesh address", {{"host", machine.name}, {"test", kTest}});
      sound = false;
    }
    if (!meshward::parseAddress(machine.endpoint)) {
      log::error("host has no endpoint address",
                 {{"host", machine.name}, {"ip", machine.endpoint}, {"test", kTest}});
      sound = false;
    }
    machines.push_back(std::move(machine));
  }
  if (!sound) {
    return std::nullopt;
  }
  return machines;
}

}  // namespace

std::optional<std::string> routeDevice(std::string_view output) {
  const auto all = outputEntries(output);
  // The bound leaves room for the word after "dev", so output that ends there gives none, as does
  // empty output. For "dev meshward src" the result is "meshward".
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i] == "dev") {
      return std::string(all[i + 1]);
    }
  }
  return std::nullopt;
}

std::optional<int> linkMtu(std::string_view output) {
  const auto all = outputEntries(output);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i] == "mtu") {
      const auto mtu = wholeNumber<int>(all[i + 1]);
      // The first "mtu" settles the answer: "mtu 1420" gives 1420, while "mtu 65536" gives none
      // without looking further.
      if (mtu && *mtu >= kMinMtu && *mtu <= kMaxMtu) {
        return mtu;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::map<std::string, unsigned long long> sentBytes(std::string_view output) {
  std::map<std::string, unsigned long long> sent;
  for (const auto& peer : wgPeerLines(output)) {
    // A usable line holds a key, the bytes received and the bytes sent. The received figure is
    // parsed merely to confirm the line's shape: values 1200 and 5600 store 5600 for that key.
    // Other lines are skipped, so their peers are absent from the map.
    if (peer.values.size() != 2) {
      continue;
    }
    const auto received = wholeNumber<unsigned long long>(peer.values[0]);
    const auto bytes = wholeNumber<unsigned long long>(peer.values[1]);
    if (received && bytes) {
      sent[peer.key] = *bytes;
    }
  }
  return sent;
}

std::map<std::string, std::optional<long long>> handshakeAges(std::string_view output) {
  std::map<std::string, std::optional<long long>> ages;
  auto lines = wgPeerLines(output);
  // The last line must be the machine's time, which looks like a key without values. Without it no
  // age can be worked out, and the map stays empty.
  if (lines.empty() || !lines.back().values.empty()) {
    return ages;
  }
  const auto now = wholeNumber<long long>(lines.back().key);
  if (!now) {
    return ages;
  }
  lines.pop_back();
  for (const auto& peer : lines) {
    if (peer.values.size() != 1) {
      continue;
    }
    const auto at = wholeNumber<long long>(peer.values[0]);
    if (!at) {
      continue;
    }
    // WireGuard reports 0 for a peer that has had no handshake, and that becomes an entry without
    // a value. Otherwise, a time of 1000 and a handshake at 970 give 30 seconds. A handshake that
    // seems to lie in the future, after a clock change, gives 0 rather than a negative age.
    ages[peer.key] = *at == 0 ? std::nullopt : std::optional<long long>(std::max(0LL, *now - *at));
  }
  return ages;
}

std::optional<double> iperfBitsPerSecond(std::string_view json) {
  // Parsing with exceptions switched off returns a discarded value for broken text, such as the
  // empty output of a failed command.
  const auto document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::nullopt;
  }
  const auto end = document.find("end");
  if (end == document.end() || !end->is_object()) {
    return std::nullopt;
  }
  // The receiver's total is used because it counts data that arrived, not data that was merely
  // sent. A report that lacks it gives no figure instead of zero.
  const auto received = end->find("sum_received");
  if (received == end->end() || !received->is_object()) {
    return std::nullopt;
  }
  const auto bits = received->find("bits_per_second");
  if (bits == received->end() || !bits->is_number()) {
    return std::nullopt;
  }
  return bits->get<double>();
}

bool dataplanetest(const config::Config& config, Context& context) {
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts",
               {{"network", config.Network}, {"test", kTest}, {"err", fetched.error()}});
    return false;
  }
  if (fetched->empty()) {
    log::error("no hosts in network", {{"network", config.Network}, {"test", kTest}});
    return false;
  }
  nameMachines(context, *fetched);
  auto machines = machinesOf(*fetched);
  if (!machines) {
    suspectServer(context, "getnodes", kServerAnswer,
                  "its inventory has hosts without a usable mesh or endpoint address");
    return false;  // the reasons are logged above
  }
  // The run keeps a reference to the fetched inventory, which therefore has to stay in place until
  // run() returns.
  DataplaneRun run(config, context, std::move(*machines), *fetched);
  // A network with one machine has no pairs, and an empty run would otherwise end as passed.
  if (run.pairCount() == 0) {
    log::error("no pair of hosts to probe", {{"network", config.Network}, {"test", kTest}});
    return false;
  }
  return run.run();
}

}  // namespace mw::scenarios
