#pragma once
// What a person or a CI log sees while the suite runs. On a terminal, one
// live line per scenario (elapsed time, the current step from the scenario's
// log records, a bar for each fixed wait) that ends as ✓ or ✗ with the time;
// elsewhere one plain line when a scenario starts and one when it ends.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "scenarios/context.hpp"
#include "suite/record.hpp"

namespace mw::suite {

class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  virtual ~Progress() = default;

  // index counts from 1 up to total.
  virtual void started(const std::string& label, int index, int total) = 0;
  // The scenario's latest log record; may come from several threads.
  virtual void step(const std::string& msg) = 0;
  // A fixed wait: done of total seconds are over.
  virtual void waiting(std::chrono::seconds done, std::chrono::seconds total) = 0;
  virtual void finished(const ScenarioRun& run, int index, int total) = 0;
  // A change spreads: seen of total machines show it; may come from several
  // threads.
  virtual void converging(const std::string& /*change*/, int /*seen*/, int /*total*/) {}
  // A line of its own between scenarios (diagnostics, what was left behind).
  virtual void note(const std::string& line) = 0;
};

// One line at the start and one at the end of each scenario.
class PlainProgress final : public Progress {
 public:
  explicit PlainProgress(std::ostream& out) : out_(out) {}
  void started(const std::string& label, int index, int total) override;
  void step(const std::string& /*msg*/) override {}
  void waiting(std::chrono::seconds /*done*/, std::chrono::seconds /*total*/) override {}
  void finished(const ScenarioRun& run, int index, int total) override;
  void note(const std::string& line) override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// The live line, redrawn on every step and wait and once a second.
class TerminalProgress final : public Progress {
 public:
  // width: the terminal's columns.
  TerminalProgress(std::ostream& out, int width);
  ~TerminalProgress() override;
  void started(const std::string& label, int index, int total) override;
  void step(const std::string& msg) override;
  void waiting(std::chrono::seconds done, std::chrono::seconds total) override;
  void finished(const ScenarioRun& run, int index, int total) override;
  void note(const std::string& line) override;

 private:
  void drawLocked();

  std::ostream& out_;
  int width_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool active_ = false;
  std::string label_;
  int index_ = 0;
  int total_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::string step_;
  std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> wait_;
  std::thread ticker_;
};

// "[########............] 12/30 s" with width marks in the brackets.
std::string waitBar(std::chrono::seconds done, std::chrono::seconds total, int width = 20);

// The live line without control characters, cut to width columns: "[2/8] ping  12s  <step>".
std::string liveLine(const std::string& label, int index, int total, std::chrono::seconds elapsed,
                     const std::string& step, int width);

// Cuts text to at most columns characters (UTF-8 aware), with "…" when cut.
std::string fitColumns(const std::string& text, int columns);

// The suite's sleeper: sleeps in one-second steps and shows each on the progress view.
class ProgressSleeper final : public scenarios::Sleeper {
 public:
  using Pause = std::function<void(std::chrono::seconds)>;
  // pause: waits one step; the real one sleeps.
  explicit ProgressSleeper(Progress& progress, Pause pause = {});
  void sleep(std::chrono::seconds duration) override;

 private:
  Progress& progress_;
  Pause pause_;
};

}  // namespace mw::suite
