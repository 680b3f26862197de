#pragma once
// What a suite run leaves for the reports: every scenario run with its result,
// time, ERROR records and ping pairs, and what the network still carried at
// the end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scenarios/context.hpp"
#include "scenarios/convergence.hpp"

namespace mw::suite {

// One record of a scenario's log, as the reports show it.
struct LogEntry {
  std::string level;
  std::string msg;
  nlohmann::ordered_json attrs = nlohmann::ordered_json::object();  // the call's attributes
};

// The pairs of a ping run as they were observed, kept compactly (a
// thousand machines make a million pairs): each name, address and failure
// text once in a table, each destination (address and name) and each
// outcome (loss, verdict, failure) once in a table of its own, and each pair
// three indices, 12 bytes. Iterating gives the observations as they were
// added, in that order.
class PingPairs {
 public:
  // One pair; the names index text(), whose entry 0 is "".
  struct Pair {
    std::uint32_t source = 0;
    std::uint32_t address = 0;
    std::uint32_t destination = 0;  // 0: the address had no host name
    std::uint32_t failure = 0;      // 0: the summary line was read
    std::int32_t loss = 0;          // the loss in percent, when hasLoss
    bool hasLoss = false;
    bool passed = false;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = scenarios::PingObservation;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = scenarios::PingObservation;
    const_iterator() = default;
    const_iterator(const PingPairs* pairs, std::size_t at) : pairs_(pairs), at_(at) {}
    scenarios::PingObservation operator*() const { return pairs_->observation(at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const PingPairs* pairs_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = scenarios::PingObservation;
  using size_type = std::size_t;

  PingPairs();
  PingPairs(std::initializer_list<scenarios::PingObservation> pairs);
  PingPairs(const PingPairs& other);
  PingPairs& operator=(const PingPairs& other);
  PingPairs(PingPairs&&) noexcept = default;
  PingPairs& operator=(PingPairs&&) noexcept = default;
  ~PingPairs() = default;

  void add(const scenarios::PingObservation& pair);
  [[nodiscard]] std::size_t size() const { return pairs_.size(); }
  [[nodiscard]] bool empty() const { return pairs_.empty(); }
  // The pair at (in the order added), as indices into text().
  [[nodiscard]] Pair pair(std::size_t at) const;
  // The entries of the text table; their number is texts().
  [[nodiscard]] const std::string& text(std::uint32_t id) const { return texts_[id]; }
  [[nodiscard]] std::size_t texts() const { return texts_.size(); }
  // The observation at (in the order added), whole again.
  [[nodiscard]] scenarios::PingObservation observation(std::size_t at) const;
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, pairs_.size()}; }

 private:
  struct Target {
    std::uint32_t address = 0;
    std::uint32_t destination = 0;
  };
  struct Outcome {
    std::uint32_t failure = 0;
    std::int32_t loss = 0;
    bool hasLoss = false;
    bool passed = false;
    auto operator<=>(const Outcome&) const = default;
  };
  struct Stored {
    std::uint32_t source = 0;
    std::uint32_t target = 0;   // into targets_
    std::uint32_t outcome = 0;  // into outcomes_
  };

  std::uint32_t intern(const std::string& text);
  void index();

  std::deque<std::string> texts_;  // a deque: the views in ids_ stay valid as it grows
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<Target> targets_;
  std::unordered_map<std::uint64_t, std::uint32_t> targetIds_;  // address << 32 | destination
  std::vector<Outcome> outcomes_;
  std::map<Outcome, std::uint32_t> outcomeIds_;
  std::deque<Stored> pairs_;  // a deque: growing never holds two copies at once
};

struct ScenarioRun {
  std::string scenario;  // the scenario's name, e.g. "ping"
  std::string label;     // unique within the run: "ping", then "ping-2", ...
  bool passed = false;
  double seconds = 0;
  std::string logFile;                   // relative to the run folder
  std::vector<LogEntry> errors;          // the ERROR records, in order
  PingPairs pings;                       // ping runs only
  std::vector<std::string> diagnostics;  // files relative to the run folder
  int position = -1;                     // its entry in the list, from 0; -1 when unknown
  bool notRun = false;                   // never started: the run's time limit had passed
  int errorsDropped = 0;                 // ERROR records beyond kMaxStoredErrors, counted only
  // Every change the scenario made and where it arrived, in the order the
  // changes ended.
  std::vector<scenarios::ChangeConvergence> convergence = {};
  // dataplane runs only: every pair, and the throughput where it was measured
  std::vector<scenarios::DataplaneObservation> dataplane = {};
  std::vector<scenarios::ThroughputObservation> throughput = {};
  // The run's "suspects" record (a failing test's last ERROR record: who the
  // evidence points at), kept whatever the cap on ERROR records dropped.
  std::optional<LogEntry> suspects = {};
};

// The message of the record a failing test ends with: the top suspect
// ("top", "reason", "operation" for the server) and the ranking
// ("suspect1", "suspect2", ...), each "<who>: <reason>".
inline constexpr std::string_view kSuspectsMsg = "suspects";
// Entries of the ranking a suspects record holds at most.
inline constexpr int kMaxSuspects = 5;

// One suspect of the ranking: a machine's name, "server".
struct Suspect {
  std::string who;
  std::string reason;
};

// ERROR records kept per scenario run for the reports; the log file has them all.
inline constexpr int kMaxStoredErrors = 100;
// Bytes kept of one attribute of a stored ERROR record.
inline constexpr std::size_t kMaxStoredAttr = 4096;

struct RunReport {
  std::string started;  // UTC, e.g. "2026-12-17T05:47:01Z"
  double seconds = 0;
  std::vector<ScenarioRun> runs;
  std::vector<std::string> leftBehind;  // gateways and relays still set at the end
  std::string leftBehindError;          // why the network could not be read at the end
};

// Results of one entry of the list over all its runs (the opening and the
// closing clean of the default list are two entries). Runs marked not run
// are counted apart: they are in none of the other figures, whatever their
// result field holds.
struct ScenarioStats {
  std::string scenario;  // the label of the entry's first run: "clean", then "clean-2"
  int runs = 0;          // the runs that ran
  int passed = 0;        // of those, the ones that printed true
  double min = 0;        // the times of the runs that ran; 0 when none ran
  double median = 0;
  double max = 0;
  int notRun = 0;  // runs marked not run (--timeout)
  [[nodiscard]] bool flaky() const { return passed > 0 && passed < runs; }
};

// The pass count as the reports show it: "2/3", "2/3, 1 not run", or
// "2 not run" when no run of the entry ran.
std::string passedText(const ScenarioStats& stats);

// One of the entry's times ("12.3 s"), or "-" when no run of it ran.
std::string statsSeconds(const ScenarioStats& stats, double seconds);

// The runs of each entry of the list (one per position; runs without a
// position: per scenario), the entries in the order of their first run.
std::vector<std::vector<const ScenarioRun*>> runsByEntry(const RunReport& report);

// One entry per position in the list, as runsByEntry.
std::vector<ScenarioStats> statistics(const RunReport& report);

// "msg (key=value, key=value)" of the first ERROR record; a false result
// without any gives "false without an ERROR record", one never started
// "not run: ..."; a passed run without ERROR records gives "".
std::string firstCause(const ScenarioRun& run);

// "msg (key=value, key=value)" of one record.
std::string entryText(const LogEntry& entry);

// The suspects record as one line: "suspect: relayed (<reason>)", "suspect:
// server, createrelay (<reason>)", or for top "none" the reason as it is
// ("no single suspect: 3 failing pairs share no machine").
std::string suspectLine(const LogEntry& suspects);

// The ranking of a suspects record, "suspect1" first; a record without one
// gives its top suspect alone (none for "none").
std::vector<Suspect> suspectRanking(const LogEntry& suspects);

// The top suspect when it is a machine (not "server", not "none"), else "".
std::string suspectMachine(const ScenarioRun& run);

// What the reports show as a run's cause: for a false run with a suspects
// record its suspectLine, then "; first error: " and the first other ERROR
// record; for every other run firstCause(run).
std::string shownCause(const ScenarioRun& run);

// The run printed true yet logged ERROR records.
bool passedWithErrors(const ScenarioRun& run);

// "true", "false", "not run" or "true with 2 ERROR records".
std::string resultText(const ScenarioRun& run);

// Text from outside made safe to show: invalid UTF-8 becomes U+FFFD and
// every control character (C0, DEL, C1, ESC included) a blank.
std::string cleanText(std::string_view text);

// Invalid UTF-8 becomes U+FFFD; everything else stays.
std::string validUtf8(std::string_view text);

// Cuts text to limit bytes (not inside a UTF-8 sequence) and notes the
// size: "...… (70000 bytes, cut at 4096)".
std::string cutText(std::string_view text, std::size_t limit);

// An attribute value as text: strings as they are, anything else as JSON.
std::string attrText(const nlohmann::ordered_json& value);

// "12.3 s".
std::string formatSeconds(double seconds);

// The time now in UTC, "2026-12-17T15:55:24Z".
std::string utcNow();

// Every run printed true.
bool allPassed(const RunReport& report);

}  // namespace mw::suite
