// meshward-lab matrix's command line: its options' errors come before the
// lab is looked for, each as one "Error:" line (after the help where the
// line itself is wrong) and exit status 1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::matrixtest {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(MatrixCommandLine, BadOptionsAreRefusedBeforeTheLabIsLookedFor) {
  const test::TempDir empty;
  const std::string none = (empty.path() / "none").string();
  struct Case {
    std::vector<std::string> args;
    bool usage;  // the help comes first on standard error
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--wait", "sometimes"}, false, "Error: --wait: sometimes not in {converge,fixed}\n"},
      {{"--deadline", "soon"}, false, "Error: Could not convert: --deadline = soon\n"},
      {{"--bogus"}, true, "Error: unknown option --bogus\n"},
      {{"ping", "-x"}, true, "Error: unknown option -x\n"},
      {{"--deadline"}, true, "Error: option --deadline needs a value\n"},
      {{"--out"}, true, "Error: option --out needs a value\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {MW_LAB_BINARY, "matrix", "--dir", none};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ProcessOptions options;
    options.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    options.timeout = std::chrono::seconds(30);
    const auto run = test::runProcess(argv, options);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    if (c.usage) {
      EXPECT_THAT(
          run.err,
          StartsWith("Usage: meshward-lab COMMAND [--name NAME] [--dir DIR] [--no-wait]\n"));
      EXPECT_THAT(run.err, EndsWith("it fails instead.\n" + c.error));
    } else {
      EXPECT_EQ(run.err, c.error);
    }
  }
}

}  // namespace
}  // namespace mw::matrixtest
