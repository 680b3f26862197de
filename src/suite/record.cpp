/*
 * Stores ping pairs compactly and turns scenario runs into the texts and figures of the reports.
 * PingPairs::add splits an observation into shared table entries plus three indices, and pair and
 * observation join them again. statistics works on the groups made by runsByEntry, and passedText
 * and statsSeconds format its results. shownCause prefers the suspects record of a failed run and
 * otherwise falls back to firstCause. cleanText and validUtf8 share one UTF-8 check and differ in
 * their treatment of control characters.
 */
#include "suite/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace mw::suite {

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when there is none.
std::size_t sequenceAt(std::string_view text, std::size_t at) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, and 80 to BF are continuation bytes, so
  // these leads end in the last branch as invalid.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    low = first == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = first == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    // F0 followed by less than 90 would encode a value below U+10000, which fits in three bytes.
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // This has to precede the reads below; a sequence cut off by the end of the text counts as
  // invalid.
  if (at + length > text.size()) {
    return 0;
  }
  // The lead byte narrows the range of the second byte alone; later ones need just the
  // continuation pattern.
  if (byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string repaired(std::string_view text, bool blankControls) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequenceAt(text, at);
    if (length == 0) {
      out += kReplacement;
      // Skipping a single byte keeps valid text that follows a bad lead: E2 41 becomes U+FFFD and
      // "A". A broken sequence may therefore give several replacements.
      ++at;
      continue;
    }
    const auto first = static_cast<unsigned char>(text[at]);
    // Tab and line breaks fall in this range too, so cleaned text is a single line.
    const bool c0 = length == 1 && (first < 0x20 || first == 0x7F);
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
    const bool c1 = length == 2 && first == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (blankControls && (c0 || c1)) {
      out += ' ';
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace

// Entry 0 must be the empty text, since index 0 in a pair stands for "no name" or "no failure".
PingPairs::PingPairs() : texts_{std::string()} {
  index();
}

PingPairs::PingPairs(std::initializer_list<scenarios::PingObservation> pairs) : PingPairs() {
  for (const auto& pair : pairs) {
    add(pair);
  }
}

// ids_ is not copied: its views would point at the other object's strings. It is rebuilt over the
// new texts_, while the other tables hold plain numbers and stay valid as they are.
PingPairs::PingPairs(const PingPairs& other)
    : texts_(other.texts_),
      targets_(other.targets_),
      targetIds_(other.targetIds_),
      outcomes_(other.outcomes_),
      outcomeIds_(other.outcomeIds_),
      pairs_(other.pairs_) {
  index();
}

PingPairs& PingPairs::operator=(const PingPairs& other) {
  if (this != &other) {
    texts_ = other.texts_;
    targets_ = other.targets_;
    targetIds_ = other.targetIds_;
    outcomes_ = other.outcomes_;
    outcomeIds_ = other.outcomeIds_;
    pairs_ = other.pairs_;
    index();
  }
  return *this;
}

// Needed whenever texts_ is replaced as a whole, because the views in ids_ refer to its strings.
void PingPairs::index() {
  ids_.clear();
  for (std::size_t id = 0; id < texts_.size(); ++id) {
    ids_.emplace(texts_[id], static_cast<std::uint32_t>(id));
  }
}

std::uint32_t PingPairs::intern(const std::string& text) {
  if (texts_.empty()) {  // a moved-from table
    texts_.emplace_back();
    index();
  }
  if (const auto it = ids_.find(text); it != ids_.end()) {
    return it->second;
  }
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(text);
  // The key must view the stored copy, as the caller's string may be gone later.
  ids_.emplace(texts_.back(), id);
  return id;
}

// Pairs that share address and destination share one target, and likewise for outcomes. Two
// sources reaching one target with the same result add two entries to pairs_ but one to each
// table.
void PingPairs::add(const scenarios::PingObservation& pair) {
  const Target target{.address = intern(pair.address), .destination = intern(pair.destination)};
  // The address is widened before the shift, or its bits would not fit. Address 2 and destination
  // 3 give 0x0000000200000003.
  const auto key = std::uint64_t{target.address} << 32U | target.destination;
  // The table's size is the index a new entry will get; for a known key the index already stored
  // is kept and nothing is appended.
  const auto [targetAt, newTarget] =
      targetIds_.try_emplace(key, static_cast<std::uint32_t>(targets_.size()));
  if (newTarget) {
    targets_.push_back(target);
  }
  // A missing loss is stored as 0, and hasLoss keeps it distinct from a measured 0.
  const Outcome outcome{.failure = intern(pair.failure),
                        .loss = pair.lossPercent.value_or(0),
                        .hasLoss = pair.lossPercent.has_value(),
                        .passed = pair.passed};
  const auto [outcomeAt, newOutcome] =
      outcomeIds_.try_emplace(outcome, static_cast<std::uint32_t>(outcomes_.size()));
  if (newOutcome) {
    outcomes_.push_back(outcome);
  }
  pairs_.push_back(
      {.source = intern(pair.source), .target = targetAt->second, .outcome = outcomeAt->second});
}

// The index is not checked; at must be below size().
PingPairs::Pair PingPairs::pair(std::size_t at) const {
  const Stored& stored = pairs_[at];
  const Target& target = targets_[stored.target];
  const Outcome& outcome = outcomes_[stored.outcome];
  return {.source = stored.source,
          .address = target.address,
          .destination = target.destination,
          .failure = outcome.failure,
          .loss = outcome.loss,
          .hasLoss = outcome.hasLoss,
          .passed = outcome.passed};
}

scenarios::PingObservation PingPairs::observation(std::size_t at) const {
  const Pair pair = this->pair(at);
  return {texts_[pair.source],
          texts_[pair.address],
          texts_[pair.destination],
          pair.hasLoss ? std::optional<int>(pair.loss) : std::nullopt,
          pair.passed,
          texts_[pair.failure]};
}

std::string cleanText(std::string_view text) {
  return repaired(text, true);
}

std::string validUtf8(std::string_view text) {
  return repaired(text, false);
}

std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  // If the first byte dropped is a continuation byte, the cut moves back to its lead byte. "aé"
  // (61 C3 A9) with limit 2 is cut at 1 and gives "a… (3 bytes, cut at 2)". The note comes on top
  // of limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return fmt::format("{}… ({} bytes, cut at {})", text.substr(0, cut), text.size(), limit);
}

std::vector<std::vector<const ScenarioRun*>> runsByEntry(const RunReport& report) {
  using Key = std::pair<std::string, int>;
  // The map sorts by key, so the order of first appearance is kept separately.
  std::vector<Key> order;
  std::map<Key, std::vector<const ScenarioRun*>> byEntry;
  for (const auto& run : report.runs) {
    const Key key{run.scenario, run.position};
    auto& runs = byEntry[key];
    if (runs.empty()) {
      order.push_back(key);
    }
    // The groups point into report.runs, so the report must outlive them and its list must not
    // change meanwhile.
    runs.push_back(&run);
  }
  std::vector<std::vector<const ScenarioRun*>> entries;
  entries.reserve(order.size());
  for (const auto& key : order) {
    entries.push_back(std::move(byEntry[key]));
  }
  return entries;
}

std::vector<ScenarioStats> statistics(const RunReport& report) {
  std::vector<ScenarioStats> stats;
  for (const auto& runs : runsByEntry(report)) {
    std::vector<double> times;
    ScenarioStats entry;
    entry.scenario = runs.front()->label;
    for (const auto* run : runs) {
      // Skipped before the time is taken, so a run that never started can't distort the minimum or
      // median.
      if (run->notRun) {
        ++entry.notRun;
        continue;
      }
      ++entry.runs;
      times.push_back(run->seconds);
      entry.passed += run->passed ? 1 : 0;
    }
    if (!times.empty()) {
      std::ranges::sort(times);
      entry.min = times.front();
      entry.max = times.back();
      // With an even count the median is the mean of the two middle times: 1, 2, 4, 9 gives (2 +
      // 4) / 2 = 3.
      const auto middle = times.size() / 2;
      entry.median =
          times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    }
    stats.push_back(entry);
  }
  return stats;
}

std::string passedText(const ScenarioStats& stats) {
  if (stats.notRun == 0) {
    return fmt::format("{}/{}", stats.passed, stats.runs);
  }
  if (stats.runs == 0) {
    return fmt::format("{} not run", stats.notRun);
  }
  return fmt::format("{}/{}, {} not run", stats.passed, stats.runs, stats.notRun);
}

std::string statsSeconds(const ScenarioStats& stats, double seconds) {
  return stats.runs > 0 ? formatSeconds(seconds) : std::string("-");
}

std::string attrText(const nlohmann::ordered_json& value) {
  // dump() would put quotes around a string.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string firstCause(const ScenarioRun& run) {
  if (run.notRun) {
    return "not run: the run's --timeout had passed";
  }
  // A passed run that logged errors goes on to show the first of them.
  if (run.passed && run.errors.empty()) {
    return "";
  }
  if (run.errors.empty()) {
    return "false without an ERROR record";
  }
  return entryText(run.errors.front());
}

std::string entryText(const LogEntry& entry) {
  std::string attrs;
  for (const auto& [key, value] : entry.attrs.items()) {
    attrs += (attrs.empty() ? "" : ", ") + key + "=" + attrText(value);
  }
  return attrs.empty() ? entry.msg : entry.msg + " (" + attrs + ")";
}

namespace {

// The attribute key as text, "" when it is missing.
std::string attrOf(const LogEntry& entry, const char* key) {
  // Callers can't tell an empty attribute from a missing one.
  const auto it = entry.attrs.find(key);
  return it == entry.attrs.end() ? std::string() : attrText(*it);
}

}  // namespace

std::string suspectLine(const LogEntry& suspects) {
  const std::string top = attrOf(suspects, "top");
  const std::string reason = attrOf(suspects, "reason");
  // Without a top suspect the reason stands alone, with no "suspect:" before it.
  if (top.empty() || top == "none") {
    return reason.empty() ? "no single suspect" : reason;
  }
  std::string line = "suspect: " + top;
  if (const auto operation = attrOf(suspects, "operation"); top == "server" && !operation.empty()) {
    line += ", " + operation;
  }
  return reason.empty() ? line : line + " (" + reason + ")";
}

std::vector<Suspect> suspectRanking(const LogEntry& suspects) {
  std::vector<Suspect> ranking;
  // The ranking ends at the first number missing or empty, even if later ones exist.
  for (int i = 1; i <= kMaxSuspects; ++i) {
    const std::string text = attrOf(suspects, fmt::format("suspect{}", i).c_str());
    if (text.empty()) {
      break;
    }
    // The first colon followed by a blank separates name and reason, so the reason may hold more
    // of them: "relayed: lost: 3" gives "relayed" and "lost: 3".
    const auto colon = text.find(": ");
    if (colon == std::string::npos) {
      ranking.push_back({text, ""});
    } else {
      ranking.push_back({text.substr(0, colon), text.substr(colon + 2)});
    }
  }
  const std::string top = attrOf(suspects, "top");
  if (ranking.empty() && !top.empty() && top != "none") {
    ranking.push_back({top, attrOf(suspects, "reason")});
  }
  return ranking;
}

std::string suspectMachine(const ScenarioRun& run) {
  if (!run.suspects) {
    return "";
  }
  const std::string top = attrOf(*run.suspects, "top");
  // A record without "top" gives "" as well.
  return top == "server" || top == "none" ? std::string() : top;
}

std::string shownCause(const ScenarioRun& run) {
  if (!run.suspects || run.passed || run.notRun) {
    return firstCause(run);
  }
  std::string line = suspectLine(*run.suspects);
  // The suspects record may itself be among the errors; it is passed over so that the line doesn't
  // repeat it. If it is the only one, no first error is added.
  const auto first = std::ranges::find_if(
      run.errors, [](const LogEntry& entry) { return entry.msg != kSuspectsMsg; });
  if (first != run.errors.end()) {
    line += "; first error: " + entryText(*first);
  }
  return line;
}

std::string formatSeconds(double seconds) {
  return fmt::format("{:.1f} s", seconds);
}

bool passedWithErrors(const ScenarioRun& run) {
  return run.passed && !run.notRun && (!run.errors.empty() || run.errorsDropped > 0);
}

std::string resultText(const ScenarioRun& run) {
  if (run.notRun) {
    return "not run";
  }
  if (!passedWithErrors(run)) {
    return run.passed ? "true" : "false";
  }
  // Records beyond the cap count too: 100 stored and 20 dropped show as 120.
  const auto count = run.errors.size() + static_cast<std::size_t>(run.errorsDropped);
  return fmt::format("true with {} ERROR record{}", count, count == 1 ? "" : "s");
}

bool allPassed(const RunReport& report) {
  // A report without runs counts as passed, since all_of is true for an empty range.
  return std::ranges::all_of(report.runs,
                             [](const ScenarioRun& run) { return run.passed && !run.notRun; });
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm instead of a shared buffer, so threads don't overwrite each
  // other's result. Years in it count from 1900 and months from 0.
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace mw::suite
