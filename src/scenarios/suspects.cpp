#include "scenarios/suspects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "log/logger.hpp"
#include "meshward/ip.hpp"
#include "remote/runner.hpp"
#include "scenarios/context.hpp"
#include "scenarios/output_checks.hpp"

namespace mw::scenarios {
namespace {

// The machines as the scenario reaches them, with every failed call
// counted against the machine it was made to.
class SuspectingRunner final : public remote::Runner {
 public:
  SuspectingRunner(remote::Runner& inner, Suspects& suspects)
      : inner_(inner), suspects_(suspects) {}

  std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                        const std::string& command) override {
    return noted(host, inner_.run(key, host, command));
  }
  std::expected<remote::CommandResult, Error> runWithStatus(const std::string& key,
                                                            const std::string& host,
                                                            const std::string& command) override {
    return noted(host, inner_.runWithStatus(key, host, command));
  }
  std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                    const remote::Upload& file,
                                    const std::string& remotePath) override {
    return noted(host, inner_.copyTo(key, host, file, remotePath));
  }
  std::expected<std::unique_ptr<remote::Login>, Error> login(const std::string& key,
                                                             const std::string& host) override {
    auto opened = inner_.login(key, host);
    if (!opened) {
      note(host, opened.error());
      return std::unexpected(opened.error());
    }
    return std::make_unique<NotedLogin>(std::move(*opened), *this, host);
  }

 private:
  // A login whose failed commands count as the runner's calls do: a batch
  // that fails counts once, as the one call that stopped it.
  class NotedLogin final : public remote::Login {
   public:
    NotedLogin(std::unique_ptr<remote::Login> inner, SuspectingRunner& runner, std::string host)
        : inner_(std::move(inner)), runner_(runner), host_(std::move(host)) {}
    std::expected<std::string, Error> run(const std::string& command) override {
      return runner_.noted(host_, inner_->run(command));
    }
    std::vector<std::expected<std::string, Error>> runAll(
        const std::vector<std::string>& commands) override {
      auto results = inner_->runAll(commands);
      if (const auto failed = std::ranges::find_if(results, [](const auto& r) { return !r; });
          failed != results.end()) {
        runner_.note(host_, failed->error());
      }
      return results;
    }

   private:
    std::unique_ptr<remote::Login> inner_;
    SuspectingRunner& runner_;
    std::string host_;
  };

  void note(const std::string& host, const Error& error) {
    suspects_.point(host, kUnreachable, "its SSH call failed: " + error.text);
  }
  template <typename T>
  T noted(const std::string& host, T result) {
    if (!result) {
      note(host, result.error());
    }
    return result;
  }

  remote::Runner& inner_;
  Suspects& suspects_;
};

void writeRecord(std::string_view test, const std::string& top, const std::string& reason,
                 const std::string& operation, const std::vector<std::string>& lines) {
  std::vector<log::Attr> attrs = {{"test", test}, {"top", top}, {"reason", reason}};
  // An empty operation leaves the attribute out altogether; log() passes one only when the server
  // is the single top suspect.
  if (!operation.empty()) {
    attrs.emplace_back("operation", operation);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    attrs.emplace_back(fmt::format("suspect{}", i + 1), lines[i]);
  }
  log::errorRecord("suspects", attrs);
}

}  // namespace

void Suspects::point(const std::string& who, int weight, const std::string& reason) {
  const std::lock_guard lock(mutex_);
  // Server entries are skipped, so a machine that happens to be called "server" gets an entry of
  // its own.
  const auto it = std::find_if(suspects_.begin(), suspects_.end(),
                               [&](const Suspect& s) { return !s.isServer && s.who == who; });
  if (it == suspects_.end()) {
    suspects_.push_back({who, weight, reason, {}, false});
    return;
  }
  // The reason shown is the heaviest single observation's.
  const bool heavier = weight > it->weight - weight;
  it->weight += weight;
  // An entry that has no reason yet takes one even from a lighter observation.
  if (heavier || it->reason.empty()) {
    it->reason = reason;
  }
}

void Suspects::pointServer(const std::string& operation, int weight, const std::string& reason) {
  const std::lock_guard lock(mutex_);
  // All evidence against the server shares one entry, whatever the operation. Reason and operation
  // are replaced together, so the record does not pair one operation with another's reason.
  const auto it =
      std::find_if(suspects_.begin(), suspects_.end(), [](const Suspect& s) { return s.isServer; });
  if (it == suspects_.end()) {
    suspects_.push_back({std::string(kServerSuspect), weight, reason, operation, true});
    return;
  }
  const bool heavier = weight > it->weight - weight;
  it->weight += weight;
  if (heavier) {
    it->reason = reason;
    it->operation = operation;
  }
}

void Suspects::name(const std::string& address, const std::string& machine) {
  // An empty machine name would wipe out whom the evidence is about, so a pair with either half
  // empty is dropped.
  if (address.empty() || machine.empty()) {
    return;
  }
  const std::lock_guard lock(mutex_);
  names_[address] = machine;
}

// name() takes the lock for each agent, so this method must not hold it: std::mutex is not
// recursive.
void Suspects::nameAll(const std::vector<meshward::Wardagent>& inventory) {
  for (const auto& agent : inventory) {
    name(agent.Host.EndpointIP, agent.Host.Name);
  }
}

void Suspects::spread(const std::string& why) {
  const std::lock_guard lock(mutex_);
  // The last text set wins, and log() uses it only when no single suspect stands out.
  spread_ = why;
}

// The caller must hold mutex_. The merge works on copies, so suspects_ keeps the names and
// addresses as they were pointed to, and an address named later still joins its machine in the
// next ranking.
std::vector<Suspect> Suspects::rankingLocked() const {
  // Observations made by address join those made by name.
  std::vector<Suspect> merged;
  for (const auto& suspect : suspects_) {
    Suspect named = suspect;
    if (const auto it = names_.find(suspect.who); it != names_.end() && !suspect.isServer) {
      named.who = it->second;
    }
    // A machine pointed to by address with 1000 and by name with 3 becomes one entry of 1003.
    // Comparing isServer too keeps the server apart from a machine of the same name.
    const auto same = std::find_if(merged.begin(), merged.end(), [&](const Suspect& s) {
      return s.isServer == named.isServer && s.who == named.who;
    });
    if (same == merged.end()) {
      merged.push_back(std::move(named));
    } else {
      // The heavier of the two entries supplies the reason; on equal weights the earlier one keeps
      // it.
      if (named.weight > same->weight) {
        same->reason = named.reason;
        same->operation = named.operation;
      }
      same->weight += named.weight;
    }
  }
  // The sort must be stable: it is what keeps equal weights in the order they were first pointed
  // to.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Suspect& a, const Suspect& b) { return a.weight > b.weight; });
  return merged;
}

std::vector<Suspect> Suspects::ranking() const {
  const std::lock_guard lock(mutex_);
  return rankingLocked();
}

std::string Suspects::top() const {
  const auto ranked = ranking();
  // A tie for first place names nobody: weights 3, 3, 1 give none, while 3, 2, 2 give the first.
  if (ranked.empty() || (ranked.size() > 1 && ranked[1].weight >= ranked[0].weight)) {
    return std::string(kNoSuspect);
  }
  return ranked.front().who;
}

void Suspects::log(std::string_view test) const {
  std::vector<Suspect> ranked;
  std::string spread;
  {
    // Ranking and spread text are copied under one lock, so they belong to the same moment. The
    // record is written after the lock is released, so other threads need not wait for the
    // logging.
    const std::lock_guard lock(mutex_);
    ranked = rankingLocked();
    spread = spread_;
  }
  const bool single =
      !ranked.empty() && (ranked.size() == 1 || ranked[1].weight < ranked[0].weight);
  std::string reason;
  // A clear leader comes before the spread text: evidence added elsewhere may have singled out a
  // machine although the failing pairs share none.
  if (single) {
    reason = ranked.front().reason;
  } else if (!spread.empty()) {
    reason = "no single suspect: " + spread;
  } else if (ranked.empty()) {
    reason = "no single suspect: no check pointed to a machine or to the server";
  } else {
    std::vector<std::string> alike;
    // Here at least two suspects share the top weight, so the list names two or more.
    for (const auto& suspect : ranked) {
      if (suspect.weight == ranked.front().weight) {
        alike.push_back(suspect.who);
      }
    }
    reason =
        fmt::format("no single suspect: the evidence points to {} alike", fmt::join(alike, ", "));
  }
  const std::string top = single ? ranked.front().who : std::string(kNoSuspect);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < ranked.size() && i < kMaxSuspects; ++i) {
    const auto& suspect = ranked[i];
    lines.push_back(suspect.who + ": " + suspect.reason);
  }
  std::string operation;
  if (single && ranked.front().isServer) {
    // Present for the server whatever it is: it tells it from a machine named "server".
    operation = ranked.front().operation.empty() ? "unknown" : ranked.front().operation;
  }
  writeRecord(test, top, reason, operation, lines);
}

namespace {

// With 6 peers, in 6 and out 0 read "reached by none of its 6 peers", while in 2 and out 1 fall
// through to the last sentence with its partial counts.
std::string pairsReason(std::size_t in, std::size_t out, std::size_t peers) {
  if (in == peers && out == peers) {
    return fmt::format("reached by none of its {} peers and reaches none of them", peers);
  }
  if (in == peers && out == 0) {
    return fmt::format("reached by none of its {} peers", peers);
  }
  if (out == peers && in == 0) {
    return fmt::format("reaches none of its {} peers", peers);
  }
  return fmt::format("not reached by {} of its {} peers, and does not reach {}", in, peers, out);
}

// A machine's mesh address as the others' WireGuard carries it (IPv4 first).
std::string meshAddressOf(const meshward::Wardagent& agent) {
  // A text that does not parse is skipped, so a machine with only an IPv6 address yields that one,
  // and a machine with neither yields an empty string. The prefix length is dropped, since the
  // lookup is for a single address.
  for (const std::string* text : {&agent.Node.Address, &agent.Node.Address6}) {
    if (const auto cidr = meshward::parseCidr(*text)) {
      return cidr->address.toString();
    }
  }
  return "";
}

// Whether a peer of the machine's WireGuard carries the address; none when
// the machine could not be asked.
std::optional<bool> carries(const config::Config& config, Context& context,
                            const meshward::Wardagent& machine, const std::string& address) {
  // Under judgeWithSuspects this runner is the SuspectingRunner, so a failed call here also scores
  // the machine as unreachable.
  const auto allowed =
      context.runner.run(config.Key, machine.Host.EndpointIP, "wg show meshward allowed-ips");
  if (!allowed) {
    return std::nullopt;
  }
  return !peerCarrying(*allowed, address).empty();
}

}  // namespace

void pointPairs(const config::Config& config, Context& context,
                const std::vector<meshward::Wardagent>& inventory,
                const std::vector<PairFailure>& failures) {
  // Nothing to point to (a scenario run on its own): no machine is asked more.
  if (failures.empty() || inventory.empty() || context.suspects == nullptr) {
    return;
  }
  // The inventory is not empty at this point, so the unsigned subtraction cannot wrap.
  const std::size_t peers = inventory.size() - 1;
  std::map<std::string, std::size_t> in;
  std::map<std::string, std::size_t> out;
  std::map<std::string, std::size_t> pairs;  // failing pairs a machine is an end of
  for (const auto& failure : failures) {
    ++out[failure.source];
    ++pairs[failure.source];
    // A failure with an unknown destination, or from a machine to itself, counts once, for its
    // source. No machine's count in pairs can therefore exceed the number of failures, which the
    // inEvery test below relies on.
    if (!failure.destination.empty() && failure.destination != failure.source) {
      ++in[failure.destination];
      ++pairs[failure.destination];
    }
  }
  const meshward::Wardagent* heaviest = nullptr;
  std::size_t most = 0;
  for (const auto& agent : inventory) {
    const std::string& name = agent.Host.Name;
    const auto count = pairs.find(name);
    if (count == pairs.end()) {
      continue;
    }
    // A machine in 4 failing pairs gets weight 4. The lookups in the two maps yield 0 for a
    // direction without failures.
    suspect(context, name, static_cast<int>(count->second) * kExchange,
            pairsReason(in[name], out[name], peers));
    // The strict comparison keeps the first machine in inventory order on a tie; the tie itself is
    // handled through alike below.
    if (count->second > most) {
      most = count->second;
      heaviest = &agent;
    }
  }
  std::size_t inEvery = 0;  // machines that are an end of every failing pair
  // Failures A to B and A to C give A 2 of 2, so one machine explains them all. A to B, B to C and
  // C to A give each machine 2 of 3, so none does and the evidence is called spread.
  for (const auto& [name, count] : pairs) {
    inEvery += count == failures.size() ? 1 : 0;
  }
  if (failures.size() == 1) {
    const auto& only = failures.front();
    // Both ends of a single pair weigh the same, so this text is what the record shows unless
    // other evidence breaks the tie.
    spreadSuspects(context,
                   fmt::format("only the pair {} to {} fails", only.source,
                               only.destination.empty() ? "an unknown address" : only.destination));
  } else if (inEvery == 0) {
    spreadSuspects(context, fmt::format("{} failing pairs share no machine", failures.size()));
  }
  // The pointer refers into inventory and is null for a name that is not in it.
  const auto byName = [&](const std::string& name) -> const meshward::Wardagent* {
    const auto it = std::ranges::find_if(
        inventory, [&](const meshward::Wardagent& agent) { return agent.Host.Name == name; });
    return it == inventory.end() ? nullptr : &*it;
  };
  // Machines alike in the pairs (the two ends of the only failing pairs):
  // the one whose WireGuard carries the other's address to no peer is the
  // one to look at.
  std::vector<const meshward::Wardagent*> alike;
  // When no inventory machine is in a failing pair, most is still 0 while each count in pairs is
  // at least 1, so alike stays empty.
  for (const auto& agent : inventory) {
    if (const auto count = pairs.find(agent.Host.Name);
        count != pairs.end() && count->second == most) {
      alike.push_back(&agent);
    }
  }
  if (alike.size() > 1 && alike.size() <= kMaxAlikeAsked) {
    for (const auto* machine : alike) {
      for (const auto& failure : failures) {
        // The other end of the failure, or empty when this machine is not part of it.
        const std::string& other = failure.source == machine->Host.Name        ? failure.destination
                                   : failure.destination == machine->Host.Name ? failure.source
                                                                               : std::string();
        const auto* peer = other.empty() ? nullptr : byName(other);
        const std::string address = peer == nullptr ? std::string() : meshAddressOf(*peer);
        // A failure without a usable address does not use up the machine's one look; the next
        // failure is tried.
        if (address.empty()) {
          continue;
        }
        // Only a definite "no peer carries it" counts. A machine that could not be asked gives no
        // value and is not blamed for its own state.
        if (const auto carried = carries(config, context, *machine, address);
            carried && !*carried) {
          // This breaks the tie: two ends at 1 and 1 become 11 and 1.
          suspect(context, machine->Host.Name, kOwnState,
                  fmt::format("no peer of its WireGuard carries {}'s address {}", other, address));
        }
        break;  // one look per machine
      }
    }
    // Machines that were compared with each other end the analysis here, whether or not one was
    // singled out, so the relay step is not reached for them.
    return;
  }
  // A relayed machine reaches everyone through its relay: when the relay
  // carries its address to no peer, the relay is the one to look at first.
  if (heaviest == nullptr || !heaviest->Node.IsRelayed) {
    return;
  }
  // Comparing addresses is enough to exclude the machine itself, because heaviest points into this
  // same inventory.
  const auto relay = std::ranges::find_if(inventory, [&](const meshward::Wardagent& agent) {
    return agent.Node.ID == heaviest->Node.RelayedBy && &agent != heaviest;
  });
  const std::string address = meshAddressOf(*heaviest);
  if (relay == inventory.end() || address.empty()) {
    return;
  }
  if (const auto carried = carries(config, context, *relay, address); carried && !*carried) {
    // Adding the relayed machine's own pair weight puts the relay above it: with 6 failing pairs
    // the machine has 6 from them and the relay gets 16, on top of what its own pairs gave.
    suspect(context, relay->Host.Name, static_cast<int>(most) * kExchange + kOwnState,
            fmt::format("relays {} and no peer of its WireGuard carries its address: every pair "
                        "of {} goes through it",
                        heaviest->Host.Name, heaviest->Host.Name));
  }
}

bool judgeWithSuspects(std::string_view test, config::Config& config, Context& context,
                       const std::function<bool(config::Config&, Context&)>& verdict) {
  if (context.suspects != nullptr) {
    return verdict(config, context);  // a test inside another keeps the outer board
  }
  // The board is declared before the runner that refers to it, so it is destroyed after it.
  Suspects suspects;
  SuspectingRunner runner(context.runner, suspects);
  // The values are positional and must follow the order of Context's fields. Apart from the
  // runner, the board and the watch's runner, they are handed on from the outer context.
  Context inner{runner, context.sleeper, context.echoService, context.extClientConfigPath,
                context.pingObserver, context.dataplaneObserver, context.throughputObserver,
                context.startTask, context.watcher, &suspects,
                // The watch's calls may outlast this function and its runner.
                context.watchRunner != nullptr ? context.watchRunner : &context.runner};
  bool passed = false;
  // An exception leaves no verdict, so the evidence gathered so far is recorded before it is
  // passed on unchanged to the caller.
  try {
    passed = verdict(config, inner);
  } catch (...) {
    suspects.log(test);
    throw;
  }
  // A passed test writes no record, even if some SSH calls failed on the way and left evidence on
  // the board.
  if (!passed) {
    suspects.log(test);
  }
  return passed;
}

// The context is const, but the board is reached through a pointer and can still be changed, so
// helpers that only read the context can add evidence.
void suspect(const Context& context, const std::string& who, int weight,
             const std::string& reason) {
  if (context.suspects != nullptr) {
    context.suspects->point(who, weight, reason);
  }
}

void suspectServer(const Context& context, const std::string& operation, int weight,
                   const std::string& reason) {
  if (context.suspects != nullptr) {
    context.suspects->pointServer(operation, weight, reason);
  }
}

void nameMachines(const Context& context, const std::vector<meshward::Wardagent>& inventory) {
  if (context.suspects != nullptr) {
    context.suspects->nameAll(inventory);
  }
}

void nameMachine(const Context& context, const std::string& address, const std::string& machine) {
  if (context.suspects != nullptr) {
    context.suspects->name(address, machine);
  }
}

void spreadSuspects(const Context& context, const std::string& why) {
  if (context.suspects != nullptr) {
    context.suspects->spread(why);
  }
}

}  // namespace mw::scenarios
