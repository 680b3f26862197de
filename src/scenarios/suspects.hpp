#pragma once
// Who a failed test's evidence points to. A scenario adds what each failed
// check says of a machine or of the server, with a weight; when the test is
// false, the ranking becomes one ERROR record "suspects" (see logSuspects):
// the top suspect and its reason first, the rest after, so that a reader of
// a red run on many machines knows which one to look at first.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "meshward/inventory.hpp"

namespace mw::scenarios {

struct Context;

// The suspect's name when the evidence points to the management server; the
// record tells it from a machine of that name by its operation attribute.
inline constexpr std::string_view kServerSuspect = "server";
// The record's top when nobody is singled out.
inline constexpr std::string_view kNoSuspect = "none";

// How strongly one observation points. A machine that cannot be asked at
// all outweighs what the others' checks say of it; a check that reads one
// machine's own state (its routes, its counters, its peers) outweighs a
// failed exchange between two machines, which points to both ends alike.
inline constexpr int kUnreachable = 1000;  // SSH to the machine failed
inline constexpr int kServerAnswer = 500;  // the server refused, or accepted and did not do it
inline constexpr int kOwnState = 10;       // the machine's own state is wrong
inline constexpr int kExchange = 1;        // an exchange with the machine failed

struct Suspect {
  std::string who;        // a machine's name, or "server"
  int weight = 0;         // the sum of what pointed to it
  std::string reason;     // the reason of its heaviest observation, in words
  std::string operation;  // the server's operation, for the server
  // The management server, not a machine that happens to be named "server".
  bool isServer = false;
};

// Thread-safe: the fan-outs add from several threads.
class Suspects {
 public:
  // Evidence against a machine, by its name or its address (see name()).
  void point(const std::string& who, int weight, const std::string& reason);
  // Evidence against the server's answer to an operation ("createrelay").
  void pointServer(const std::string& operation, int weight, const std::string& reason);
  // What an address stands for: observations made by address (an SSH
  // failure) are counted under the machine's name.
  void name(const std::string& address, const std::string& machine);
  void nameAll(const std::vector<meshward::Wardagent>& inventory);
  // Why nobody is singled out when the evidence spreads, e.g. "3
  // failing pairs share no machine"; otherwise the record says whom it points to alike.
  void spread(const std::string& why);

  // Heaviest first (ties: in the order they were first pointed to).
  [[nodiscard]] std::vector<Suspect> ranking() const;
  // The top suspect when it outweighs the next; none otherwise.
  [[nodiscard]] std::string top() const;
  // The one ERROR record "suspects" of a false test: test, top (a machine,
  // "server" or "none"), reason, operation (the server's), suspect1..5
  // ("who: reason").
  void log(std::string_view test) const;

 private:
  [[nodiscard]] std::vector<Suspect> rankingLocked() const;

  mutable std::mutex mutex_;
  std::vector<Suspect> suspects_;  // in the order first pointed to
  std::map<std::string, std::string> names_;
  std::string spread_;
};

// The most suspects the record lists.
inline constexpr std::size_t kMaxSuspects = 5;
// The most machines alike in the pairs that are asked for their peers.
inline constexpr std::size_t kMaxAlikeAsked = 4;

// A scenario's way to the board: nothing happens when the context has none
// (a scenario run directly, as unit tests do).
void suspect(const Context& context, const std::string& who, int weight, const std::string& reason);
void suspectServer(const Context& context, const std::string& operation, int weight,
                   const std::string& reason);
void nameMachines(const Context& context, const std::vector<meshward::Wardagent>& inventory);
void nameMachine(const Context& context, const std::string& address, const std::string& machine);
void spreadSuspects(const Context& context, const std::string& why);

// One failed exchange between two machines of the mesh (a ping, a probe),
// by their names. What the source's own state showed (its route, its
// counters) is pointed to apart, with suspect().
struct PairFailure {
  std::string source;
  std::string destination;  // "" when the address belongs to no machine
};

// The pairs' evidence: each machine is weighed by the failing pairs it is an
// end of, with its reason in words ("reached by none of its 6 peers and
// reaches none of them"). Then, over SSH ("wg show meshward allowed-ips"):
// when up to 4 machines are alike in the pairs, each whose WireGuard
// carries a failing partner's address to no peer is pointed to; when the
// heaviest alone is relayed and its relay carries its address to no peer,
// the relay outweighs it (every pair of the relayed machine goes through
// its relay). When nobody stands out, the record says so ("3 failing pairs
// share no machine").
void pointPairs(const config::Config& config, Context& context,
                const std::vector<meshward::Wardagent>& inventory,
                const std::vector<PairFailure>& failures);

// Runs a test with a board of its own: every SSH call that fails points to
// its machine, the scenario's checks add the rest, and a false verdict (or
// an exception) ends with the "suspects" record.
bool judgeWithSuspects(std::string_view test, config::Config& config, Context& context,
                       const std::function<bool(config::Config&, Context&)>& verdict);

}  // namespace mw::scenarios
