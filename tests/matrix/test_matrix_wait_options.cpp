// --wait and --deadline as meshward-suite and meshward-lab matrix read them:
// the defaults, the last one given, and the texts a bad value gets.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "suite/wait_options.hpp"

namespace mw::matrixtest {
namespace {

using scenarios::WaitMode;

// The options parsed from args and checked: the way of waiting, or the
// error text (the parser's or the check's).
struct Read {
  bool ok = false;
  WaitMode wait = WaitMode::Converge;
  long deadline = 0;
  std::string error;
};

Read readWait(std::vector<std::string> args) {
  CLI::App app{"", "test"};
  suite::WaitOptionValues raw;
  suite::addWaitOptions(app, raw);
  args.insert(args.begin(), "test");
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  Read read;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    read.error = e.what();
    return read;
  }
  const auto options = suite::waitOptions(raw);
  if (!options) {
    read.error = options.error().text;
    return read;
  }
  read.ok = true;
  read.wait = options->wait;
  read.deadline = static_cast<long>(options->deadline.count());
  return read;
}

TEST(MatrixWaitOptions, DefaultsAndTheLastValueGiven) {
  struct Case {
    std::vector<std::string> args;
    WaitMode wait;
    long deadline;
  };
  const std::vector<Case> cases = {
      {{}, WaitMode::Converge, 120},
      {{"--wait", "fixed"}, WaitMode::Fixed, 120},
      {{"--deadline", "30"}, WaitMode::Converge, 30},
      {{"--wait=fixed", "--deadline=1"}, WaitMode::Fixed, 1},
      {{"--wait", "fixed", "--wait", "converge", "--deadline", "5", "--deadline", "7"},
       WaitMode::Converge,
       7},
  };
  for (const auto& c : cases) {
    const auto read = readWait(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.wait, c.wait);
    EXPECT_EQ(read.deadline, c.deadline);
  }
}

TEST(MatrixWaitOptions, BadValuesGetTheTextsMeshwardSuitePrints) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--wait", "sometimes"}, "--wait: sometimes not in {converge,fixed}"},
      {{"--deadline", "0"}, "--deadline must be 1 second or more, not 0"},
      {{"--deadline=-5"}, "--deadline must be 1 second or more, not -5"},
      {{"--deadline", "soon"}, "Could not convert: --deadline = soon"},
  };
  for (const auto& c : cases) {
    const auto read = readWait(c.args);
    EXPECT_FALSE(read.ok) << ::testing::PrintToString(c.args);
    EXPECT_EQ(read.error, c.error) << ::testing::PrintToString(c.args);
  }
  // Values that did not come through the parser are checked the same way.
  const auto unchecked = suite::waitOptions({"sometimes", 30});
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error().text, "--wait: sometimes not in {converge,fixed}");
}

}  // namespace
}  // namespace mw::matrixtest
