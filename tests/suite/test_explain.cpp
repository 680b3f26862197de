// Why a run failed: meshward-suite --explain on a finished run folder, and
// the section "Why it failed" of report.html.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "suite/explain.hpp"
#include "suite/html_report.hpp"
#include "suite/run_folder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::suite {
namespace {

// A relay run whose top suspect is the server (logged first), a clean run
// that passed, and the second peerUpdate run whose top suspect is a
// machine, with a malformed line, a line that is JSON but no record, a
// control character in a record and one diagnostics file; suite.log's
// records belong to no scenario.
const std::string kRelayLog =
    R"({"time":"2026-12-18T09:00:00Z","level":"INFO","source":"relay.cpp:1","msg":"creating relay","host":"relay"}
{"time":"2026-12-18T09:00:09Z","level":"WARN","source":"relay.cpp:2","msg":"the Server took 9 s to answer","operation":"createrelay"}
{"time":"2026-12-18T09:00:30Z","level":"ERROR","source":"relay.cpp:3","msg":"relay not seen","host":"beta","change":"createrelay"}
{"time":"2026-12-18T09:00:30Z","level":"ERROR","source":"relay.cpp:3","msg":"relay not seen","host":"alpha"}
{"time":"2026-12-18T09:00:31Z","level":"ERROR","source":"suspects.cpp:9","msg":"suspects","test":"relay","top":"server","reason":"accepted createrelay and no machine shows the relay","operation":"createrelay","suspect1":"server: accepted createrelay and no machine shows the relay","suspect2":"relayed: 2 of its 6 pairs fail"}
)";

const std::string kPeerUpdateLog =
    R"({"time":"2026-12-18T10:00:00Z","level":"INFO","source":"peer_update.cpp:1","msg":"moving","host":"relayed"}
{"time":"2026-12-18T10:00:01Z","level":"ERROR","source":"peer_update.cpp:2","msg":"failed to ping","host":"alpha","destination":"relayed"}
{"time":"2026-12-18T10:00:02Z","level":"ERROR","msg":"cut in the mid
)"
    "\n"
    R"({"time":"2026-12-18T10:00:03Z","level":"WARN","source":"peer_update.cpp:5","msg":"high loss","host":"relayed-2"}
{"time":"2026-12-18T10:00:04Z","level":"ERROR","source":"peer_update.cpp:6","msg":"failed to ping","host":"beta","destination":"relayed\u001b[2J"}
{"time":"2026-12-18T10:00:05Z","level":"ERROR","source":"peer_update.cpp:7","msg":"relay lost <peer> & more","host":"relay"}
[1, 2]
{"time":"2026-12-18T10:00:06Z","level":"ERROR","source":"suspects.cpp:9","msg":"suspects","test":"peerUpdate","top":"relayed","reason":"reached by none of its 6 peers and reaches none of them","suspect1":"relayed: reached by none of its 6 peers and reaches none of them","suspect2":"relay: 2 of its 12 pairs fail"}
)";

const std::string kRelayedDiagnostics =
    "$ wg show meshward public-key\nKEY=\n\n$ ip -br addr\nmeshward UP 10.101.0.3/16\n"
    "$ ip route\n10.101.0.0/16 dev meshward\n";

const std::string kExplained =
    "relay (relay.log): suspect: server, createrelay (accepted createrelay and no machine shows "
    "the relay)\n"
    "  1. server: accepted createrelay and no machine shows the relay\n"
    "     relay.log:2: the Server took 9 s to answer (operation=createrelay)\n"
    "     relay.log:3: relay not seen (host=beta, change=createrelay)\n"
    "  2. relayed: 2 of its 6 pairs fail\n"
    "     no ERROR or WARN record names relayed\n"
    "\n"
    "peerUpdate-2 (peerupdate-2.log): suspect: relayed (reached by none of its 6 peers and "
    "reaches none of them)\n"
    "  1. relayed: reached by none of its 6 peers and reaches none of them\n"
    "     peerupdate-2.log:2: failed to ping (host=alpha, destination=relayed)\n"
    "     peerupdate-2.log:6: failed to ping (host=beta, destination=relayed [2J)\n"
    "     diagnostics/peerUpdate-2/relayed.txt:1: $ wg show meshward public-key\n"
    "     diagnostics/peerUpdate-2/relayed.txt:2: KEY=\n"
    "     diagnostics/peerUpdate-2/relayed.txt:4: $ ip -br addr\n"
    "     diagnostics/peerUpdate-2/relayed.txt:5: meshward UP 10.101.0.3/16\n"
    "     diagnostics/peerUpdate-2/relayed.txt:6: $ ip route\n"
    "  2. relay: 2 of its 12 pairs fail\n"
    "     peerupdate-2.log:7: relay lost <peer> & more (host=relay)\n"
    "  peerupdate-2.log: 2 lines that are no JSON record skipped\n";

void writeFixture(const test::TempDir& home) {
  home.write("run/clean.log",
             R"({"time":"2026-12-18T08:00:00Z","level":"INFO","msg":"clean","host":"relayed"})"
             "\n");
  home.write("run/peerupdate-2.log", kPeerUpdateLog);
  home.write("run/relay.log", kRelayLog);
  home.write("run/suite.log",
             R"({"time":"2026-12-18T07:00:00Z","level":"ERROR","msg":"suspects","top":"alpha"})"
             "\n");
  home.write("run/diagnostics/peerUpdate-2/relayed.txt", kRelayedDiagnostics);
  home.write("run/summary.md", "# meshward-suite run\n");
}

// Runs the real binary, so these tests cover option parsing, exit codes and both output streams.
// The build has to define MW_SUITE_BINARY as the path of that program.
test::ProcessResult suite(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MW_SUITE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  return test::runProcess(argv, options);
}

// Compares the whole output, so a change of wording, indentation or order in the explanation needs
// the same change in kExplained. The exit code is 0 although the folder holds failed runs: it
// tells whether explaining worked, not how the run went.
TEST(Explain, FolderOfAFinishedRun) {
  const test::TempDir home;
  writeFixture(home);
  const auto explained = suite({"--explain", (home.path() / "run").string()});
  EXPECT_EQ(explained.exitCode, 0);
  EXPECT_EQ(explained.err, "");
  EXPECT_EQ(explained.out, kExplained);

  // A folder whose runs all passed has nothing to explain.
  const test::TempDir passed;
  // The time "x" is no timestamp, and the folder is still accepted as a run folder.
  passed.write("run/ping.log", R"({"time":"x","level":"INFO","msg":"ping success"})"
                               "\n");
  const auto nothing = suite({"--explain", (passed.path() / "run").string()});
  EXPECT_EQ(nothing.exitCode, 0);
  EXPECT_EQ(nothing.out, "No scenario run of this folder logged a suspects record.\n");
}

// Each refusal exits with 2, writes one line to stderr and leaves stdout empty, so a script can
// tell it from a folder with nothing to explain, which exits with 0.
TEST(Explain, FoldersItCannotRead) {
  const test::TempDir home;
  home.write("file.txt", "not a folder\n");
  home.write("empty/notes.txt", "no logs here\n");
  const auto path = [&](const char* name) { return (home.path() / name).string(); };
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // The last row has two things wrong, a scenario name and a folder without logs. The expected
  // error is the one about scenario names, so the arguments are checked before the folder is
  // looked at.
  const std::vector<Row> rows = {
      {{"--explain", path("missing")},
       "Error: open run folder " + path("missing") + ": no such file or directory\n"},
      {{"--explain", path("file.txt")},
       "Error: run folder " + path("file.txt") + " is not a directory\n"},
      {{"--explain", path("empty")},
       "Error: " + path("empty") +
           " is no meshward-suite run folder: it holds no scenario log (<scenario>.log)\n"},
      {{"ping", "--explain", path("empty")},
       "Error: --explain runs nothing: it takes no scenario names\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const auto run = suite(row.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, row.error);
    EXPECT_EQ(run.out, "");
  }
}

// Suspects such as relay and relayed share a prefix, so a plain substring search would give one
// the evidence of the other.
TEST(Explain, WholeWords) {
  struct Row {
    std::string text, name;
    bool names;
  };
  // A hyphen, an underscore or a dot between letters continues a name, so "relay-2" and
  // "lab.relay" do not name relay, while the full stop that ends "to relayed." does not count as
  // part of it. In "relayed relay" the first hit, at offset 0, is only part of a longer word, and
  // the search has to go on to offset 8. An empty name matches nothing.
  const std::vector<Row> rows = {
      {"relayed", "relayed", true},          {"host relayed lost", "relayed", true},
      {"relayed: 2 pairs", "relayed", true}, {"to relayed.", "relayed", true},
      {"(relayed)", "relayed", true},        {"relayed", "relay", false},
      {"node-relay", "relay", false},        {"relay-2", "relay", false},
      {"relay_b", "relay", false},           {"relay.lab.test", "relay", false},
      {"lab.relay", "relay", false},         {"a relay, then relayed", "relayed", true},
      {"relayed relay", "relay", true},      {"anything", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(namesWord(row.text, row.name), row.names) << row.text << " / " << row.name;
  }
}

// report.html of the run just made: the same evidence, linked.
TEST(Explain, WhyItFailedInTheReport) {
  const test::TempDir tmp;
  const auto folder = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(folder->writeFile("peerupdate-2.log", kPeerUpdateLog).has_value());
  const auto diagnostics = folder->folder("diagnostics");
  ASSERT_TRUE(diagnostics.has_value());
  const auto dir = diagnostics->folder("peerUpdate-2");
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(dir->writeFile("relayed.txt", kRelayedDiagnostics).has_value());

  // The fields are filled by position, so a field added or moved in ScenarioRun changes what these
  // values mean. The log is given by its name inside the run folder.
  ScenarioRun run{"peerUpdate", "peerUpdate-2", false, 20.0, "peerupdate-2.log", {}, {}, {},
                  -1,           false,          0,     {}};
  run.errors = {LogEntry{"ERROR", "failed to ping", {{"host", "alpha"}}}};
  // suspect1 is shorter here than in the log's own suspects record, which goes on with "and
  // reaches none of them". The list item expected below has the short form, which shows that the
  // suspects come from this entry while the evidence under them is read from the log file.
  run.suspects = LogEntry{"ERROR",
                          "suspects",
                          {{"test", "peerUpdate"},
                           {"top", "relayed"},
                           {"reason", "reached by none of its 6 peers and reaches none of them"},
                           {"suspect1", "relayed: reached by none of its 6 peers"},
                           {"suspect2", "relay: 2 of its 12 pairs fail"}}};
  // The path is relative to the run folder and ends up unchanged as the link target in the report.
  run.diagnostics = {"diagnostics/peerUpdate-2/relayed.txt"};
  RunReport report;
  report.runs = {run};

  const std::string html = htmlReport(report, explainReport(report, *folder));
  const auto section = html.find("<h2 id=\"why\">Why it failed</h2>");
  ASSERT_NE(section, std::string::npos) << html;
  // The page needs escaping that the terminal text does not: "<peer> & more" becomes "&lt;peer&gt;
  // &amp; more". The escape character before "[2J" turns into a space, as it does in the text
  // output.
  const std::vector<std::string> parts = {
      "<p class=\"suspect\" data-run=\"peerUpdate-2\">suspect: relayed (reached by none of its 6 "
      "peers and reaches none of them)</p>",
      "<li>relayed: reached by none of its 6 peers\n<ul class=\"evidence\">\n"
      "<li><a href=\"peerupdate-2.log\">peerupdate-2.log</a>:2: failed to ping (host=alpha, "
      "destination=relayed)</li>\n"
      "<li><a href=\"peerupdate-2.log\">peerupdate-2.log</a>:6: failed to ping (host=beta, "
      "destination=relayed [2J)</li>\n"
      "<li><a href=\"diagnostics/peerUpdate-2/relayed.txt\">diagnostics/peerUpdate-2/relayed.txt"
      "</a>:1: $ wg show meshward public-key</li>\n",
      "<li>relay: 2 of its 12 pairs fail\n<ul class=\"evidence\">\n"
      "<li><a href=\"peerupdate-2.log\">peerupdate-2.log</a>:7: relay lost &lt;peer&gt; &amp; "
      "more (host=relay)</li>\n</ul></li>",
      "2 lines of the log that are no JSON record skipped.",
  };
  // The search starts at the heading, so the same text earlier in the page does not count. Each
  // part is looked for from there, so the order of the parts is not checked.
  for (const auto& part : parts) {
    EXPECT_NE(html.find(part, section), std::string::npos) << part << "\n" << html;
  }
  // Covers the whole page, not just the section, since a log message may be shown in other places
  // too.
  EXPECT_EQ(html.find('\x1b'), std::string::npos);

  // A run without a suspects record has no section.
  report.runs[0].suspects.reset();
  // The log in the folder still has its suspects record; the result is empty because the run in
  // the report no longer has one.
  EXPECT_TRUE(explainReport(report, *folder).empty());
  EXPECT_EQ(htmlReport(report, explainReport(report, *folder)).find("Why it failed"),
            std::string::npos);
}

}  // namespace
}  // namespace mw::suite
