/*
 * Checks how a run's progress is shown, from the pure text helpers up to the reporters that use
 * such text. The helpers are compared with exact strings; the plain and terminal reporters write
 * to a string stream, which is read back after a scripted series of calls. The sleeper is given a
 * recording reporter and a fake pause, so its steps can be checked without real waiting.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "suite/progress.hpp"

namespace mw::suite {
namespace {

using std::chrono::seconds;

TEST(Progress, WaitBar) {
  struct Row {
    long long done, total;
    int width;
    std::string bar;
  };
  // The filled part is done * width / total: 12 * 10 / 30 = 4 marks. Past the total the bar stays
  // full while the text keeps the true 45, and a total of 0 gives a full bar instead of a division
  // by zero.
  const std::vector<Row> rows = {
      {0, 30, 10, "[..........] 0/30 s"},
      {12, 30, 10, "[####......] 12/30 s"},
      {30, 30, 10, "[##########] 30/30 s"},
      {45, 30, 10, "[##########] 45/30 s"},
      {1, 0, 4, "[####] 1/0 s"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(waitBar(seconds(row.done), seconds(row.total), row.width), row.bar);
  }
}

TEST(Progress, LiveLineFitsTheTerminal) {
  struct Row {
    std::string step;
    int width;
    std::string line;
  };
  // The fixed part "[2/8] ping  12s  " takes 17 columns, so a width of 20 leaves 3: "pi" and the
  // ellipsis. Control characters become spaces, so output from a machine cannot move the cursor or
  // break the line. The C1 literal is split after \x9b because the hex escape would otherwise take
  // in the 2 that follows.
  const std::vector<Row> rows = {
      {"ping from", 80, "[2/8] ping  12s  ping from"},
      {"ping from", 20, "[2/8] ping  12s  pi…"},
      {"two\nlines\tand\x1b[31m", 80, "[2/8] ping  12s  two lines and [31m"},
      {"waiting ✓✓✓✓✓", 26, "[2/8] ping  12s  waiting …"},
      // C1 controls (CSI, NEL) and invalid UTF-8 from a machine's output.
      {"c1\xc2\x9b"
       "2J\xc2\x85next\xff",
       80, "[2/8] ping  12s  c1 2J next\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(liveLine("ping", 2, 8, seconds(12), row.step, row.width), row.line);
  }
  // Width counts columns, not bytes: each check mark is three bytes in UTF-8 but one column. The
  // ellipsis needs a column too, so four marks in three columns keep two.
  EXPECT_EQ(fitColumns("✓✓✓", 3), "✓✓✓");
  EXPECT_EQ(fitColumns("✓✓✓✓", 3), "✓✓…");
}

TEST(Progress, PlainLinesAtStartAndEnd) {
  std::ostringstream out;
  PlainProgress progress(out);
  progress.started("ping", 1, 2);
  progress.step("ping from");
  progress.waiting(seconds(3), seconds(30));
  ScenarioRun run{"ping", "ping", false, 12.34, "ping.log", {}, {}, {}, -1, false, 0, {}};
  progress.finished(run, 1, 2);
  progress.note("collecting diagnostics for ping");
  // step and waiting leave nothing in plain output, and 12.34 is shown with one decimal.
  EXPECT_EQ(out.str(),
            "[1/2] ping started\n"
            "[1/2] ping false 12.3 s\n"
            "collecting diagnostics for ping\n");
}

TEST(Progress, TerminalLineEndsWithTheMark) {
  std::ostringstream out;
  {
    TerminalProgress progress(out, 100);
    progress.started("egress", 3, 8);
    progress.waiting(seconds(12), seconds(30));
    ScenarioRun run{"egress", "egress", true, 31.0, "egress.log", {}, {}, {}, -1, false, 0, {}};
    progress.finished(run, 3, 8);
    run.passed = false;
    run.errors = {LogEntry{"ERROR", "no route", {{"host", "relay"}}}};
    progress.finished(run, 3, 8);
  }
  const std::string text = out.str();
  // The bar is 20 wide here, so 12 of 30 seconds fill 8 marks. The "0s" is the time since started,
  // not the 12 passed to waiting. Each update begins with \r\033[K, which goes back to the first
  // column and clears the line.
  EXPECT_NE(text.find("\r\033[K  [3/8] egress  0s  waiting for the change to spread "
                      "[########............] 12/30 s"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\033[K✓ [3/8] egress  31.0 s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\033[K✗ [3/8] egress  31.0 s  no route (host=relay)\n"), std::string::npos)
      << text;
}

class RecordingProgress final : public Progress {
 public:
  void started(const std::string& /*label*/, int /*index*/, int /*total*/) override {}
  void step(const std::string& /*msg*/) override {}
  void waiting(seconds done, seconds total) override {
    waits.push_back(std::to_string(done.count()) + "/" + std::to_string(total.count()));
  }
  void finished(const ScenarioRun& /*run*/, int /*index*/, int /*total*/) override {}
  void note(const std::string& /*line*/) override {}
  std::vector<std::string> waits;
};

// The pause is injected, so no time passes. Three seconds take three pauses of one second but four
// reports, as 0/3 is reported before the first pause.
TEST(Progress, SleeperWaitsInSecondSteps) {
  RecordingProgress progress;
  std::vector<long long> pauses;
  ProgressSleeper sleeper(progress, [&](seconds step) { pauses.push_back(step.count()); });
  sleeper.sleep(seconds(3));
  EXPECT_EQ(pauses, (std::vector<long long>{1, 1, 1}));
  EXPECT_EQ(progress.waits, (std::vector<std::string>{"0/3", "1/3", "2/3", "3/3"}));
}

}  // namespace
}  // namespace mw::suite
