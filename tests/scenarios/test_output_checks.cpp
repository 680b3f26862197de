/*
 * Checks the readers of command output behind the scenarios: text is split into entries, an
 * address or range is looked up among them, and a ping summary becomes passed, lossy or failed.
 * Apart from the splitting test, the cases are table rows of output and expected answer, each run
 * under its own trace. Rows share no state, so they can be added or moved freely.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenarios/output_checks.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;

TEST(OutputEntries, SplitsAtBlanksTabsLineBreaksAndCommas) {
  // Carriage return with line feed, and the blank with two commas, are runs of separators: a run
  // ends one entry and adds no empty one, so five entries remain.
  EXPECT_THAT(outputEntries("pub1\t10.0.0.1/32,10.0.3.0/24\r\npub2 ,, fd00::2/128\n"),
              ElementsAre("pub1", "10.0.0.1/32", "10.0.3.0/24", "pub2", "fd00::2/128"));
  EXPECT_TRUE(outputEntries(" \t\n,").empty());
}

TEST(OutputChecks, AddressMustBeAWholeEntry) {
  struct Row {
    std::string output;
    std::string address;
    bool listed;
  };
  const std::vector<Row> rows = {
      {"pub\t10.0.0.4/32\n", "10.0.0.4", true},
      {"pub\t10.0.0.40/32\n", "10.0.0.4", false},
      {"pub\t110.0.0.4/32\n", "10.0.0.4", false},
      {"pub\t10.0.0.254/32\n", "10.0.0.25", false},
      {"pub\t10.0.0.2/32\n", "10.0.0.25", false},
      // Entries joined by commas, with or without a blank after the comma.
      {"pub\t10.0.0.254/32,10.0.0.25/32\n", "10.0.0.25", true},
      {"pub1\t10.101.0.0/16, 10.0.0.25/32\npub2\t10.0.0.9/32\n", "10.0.0.25", true},
      // The expected text may carry a prefix length; only the address counts.
      {"pub\t10.0.0.25/32\n", "10.0.0.25/24", true},
      {"pub\t10.0.0.25\n", "10.0.0.25", true},
      {"pub\tfd00::19/128\n", "fd00::19", true},
      {"pub\tfd00::190/128\n", "fd00::19", false},
      {"pub\tfd00::1:19/128\n", "fd00::19", false},
      // Another spelling of the same IPv6 address is the same address.
      {"pub\tfd00:0:0:0:0:0:0:19/128\n", "fd00::19", true},
      {"pub\t10.0.0.4/32\n", "", false},
      {"", "10.0.0.4", false},
      {"(none)\n", "10.0.0.4", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output + " for " + row.address);
    EXPECT_EQ(listsAddress(row.output, row.address), row.listed);
  }
}

TEST(OutputChecks, RangeMustBeAWholeEntry) {
  struct Row {
    std::string output;
    std::string range;
    bool listed;
  };
  const std::vector<Row> rows = {
      {"pub\t10.0.3.0/24\n", "10.0.3.0/24", true},
      {"pub\t110.0.3.0/24\n", "10.0.3.0/24", false},
      {"pub\t10.0.3.0/240\n", "10.0.3.0/24", false},
      {"pub\t10.0.3.0/25\n", "10.0.3.0/24", false},
      {"pub\t10.0.3.0\n", "10.0.3.0/24", false},
      {"pub\t10.0.3.0/24\n", "10.0.3.0/16", false},
      {"pub\t10.101.0.1/32,10.0.3.0/24\n", "10.0.3.0/24", true},
      {"pub1\t10.101.0.1/32\npub2\t10.101.0.2/32 10.0.3.0/24\n", "10.0.3.0/24", true},
      {"pub\tfd00:3::/64\n", "fd00:3::/64", true},
      {"pub\tfd00:3:0:0::/64\n", "fd00:3::/64", true},
      {"pub\tfd00:3::/48\n", "fd00:3::/64", false},
      {"pub\tafd00:3::/64\n", "fd00:3::/64", false},
      {"", "10.0.3.0/24", false},
      {"pub\t10.0.3.0/24\n", "", false},
      {"", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output + " for " + row.range);
    EXPECT_EQ(listsRange(row.output, row.range), row.listed);
  }
}

// One reading of a ping summary, three rules: ping's mesh pairs accept up to
// 30% loss with a warning, the internet gateway's peer check up to 20%, its
// internet check none.
TEST(PingVerdict, EachScenarioReadsTheSummaryUnderItsOwnRule) {
  struct Row {
    const char* output;
    PingOutcome mesh;
    PingOutcome peer;
    PingOutcome none;
  };
  using enum PingOutcome;
  // The limits are inclusive: 20% is still Lossy for the peer rule and 30% for the mesh rule. With
  // no loss allowed, 10% goes straight to Failed. Output without a summary fails under all three
  // rules, so it is not taken for zero loss.
  const std::vector<Row> rows = {
      {"10 packets transmitted, 10 received, 0% packet loss, time 9012ms\n", Passed, Passed,
       Passed},
      {"10 packets transmitted, 9 received, 10% packet loss, time 9012ms\n", Lossy, Lossy, Failed},
      {"10 packets transmitted, 8 received, 20% packet loss, time 9012ms\n", Lossy, Lossy, Failed},
      {"10 packets transmitted, 7 received, 30% packet loss, time 9012ms\n", Lossy, Failed, Failed},
      {"10 packets transmitted, 6 received, 40% packet loss, time 9012ms\n", Failed, Failed,
       Failed},
      {"10 packets transmitted, 0 received, 100% packet loss, time 9012ms\n", Failed, Failed,
       Failed},
      {"", Failed, Failed, Failed},
      {"ping: connect: Network is unreachable\n", Failed, Failed, Failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(pingVerdict(row.output, kMeshLoss), row.mesh);
    EXPECT_EQ(pingVerdict(row.output, kPeerLoss), row.peer);
    EXPECT_EQ(pingVerdict(row.output, kNoLoss), row.none);
  }
}

}  // namespace
}  // namespace mw::scenarios
