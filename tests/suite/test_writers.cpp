/*
 * Feeds hand-built RunReport values to the report writers and compares the text that comes back
 * with the exact text expected. sampleReport is the common input of many cases; cases that need
 * one odd value change their own copy or build a small report. XML output and the SVG parts of the
 * page are parsed again with pugixml, so values are compared as a reader of the file would get
 * them, after unescaping. The helpers below the writers (markdownCell, cleanText, validUtf8,
 * cutText, escapeHtml, PingPairs, TextOut) are also tested directly, and writeReports is checked
 * against the string-returning writers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "config/fd.hpp"
#include "suite/dataplane_report.hpp"
#include "suite/html_report.hpp"
#include "suite/junit.hpp"
#include "suite/record.hpp"
#include "suite/run_folder.hpp"
#include "suite/runner.hpp"
#include "suite/summary.hpp"
#include "suite/text_out.hpp"
#include "support/temp_dir.hpp"

namespace mw::suite {
namespace {

scenarios::PingObservation pair(std::string source, std::string address, std::string destination,
                                std::optional<int> loss, bool passed, std::string failure = "") {
  return {std::move(source), std::move(address), std::move(destination), loss, passed,
          std::move(failure)};
}

// The attributes are an ordered_json because the expected texts depend on insertion order: host is
// given before destination and must be printed before it. A plain nlohmann::json would sort the
// keys and put destination first.
LogEntry entry(std::string msg, nlohmann::ordered_json attrs) {
  return LogEntry{"ERROR", std::move(msg), std::move(attrs)};
}

// Three runs: a passed ping, a failed ping whose records carry markup and
// quotes, and a failed relay without any ERROR record.
RunReport sampleReport() {
  RunReport report;
  // Fixed time and duration keep the expected texts constant. The duration is set apart from the
  // runs, whose own times add up to 55.54 s, so a writer that summed the runs instead of using
  // this value would fail the checks for 71.250.
  report.started = "2026-12-17T05:47:01Z";
  report.seconds = 71.25;
  // ScenarioRun is filled by position. The third value is the result, the fourth the seconds, the
  // fifth the log file's name, and the tenth tells that the run was not run. A new member in the
  // middle would shift the values in every such initialiser here.
  ScenarioRun passed{"ping", "ping", true, 12.04, "ping.log", {}, {}, {}, -1, false, 0, {}};
  // The second pair lost 20% and still counts as passed: the verdict is a value of its own and is
  // not worked out from the loss.
  passed.pings = {pair("alpha", "10.101.0.2", "beta", 0, true),
                  pair("beta", "10.101.0.1", "alpha", 20, true)};
  ScenarioRun failed{"ping", "ping-2", false, 40.5, "ping-2.log", {}, {}, {}, -1, false, 0, {}};
  // Two records, so that the writers differ visibly: the one-line cause shows only the first, the
  // body of the JUnit failure lists both. The host name holds all five characters that have a
  // meaning in HTML or XML text and attributes.
  failed.errors = {
      entry("failed to ping", {{"host", "alpha<&\"'>"}, {"destination", "10.101.0.2"}}),
      entry("ping failures", {{"host", "alpha<&\"'>"}, {"count", 2}})};
  // The three pairs cover a failure with a loss figure, a success, and a failure with neither a
  // destination name nor a loss. The last one makes the matrix fall back to the address as its
  // column and to the failure text in its tooltip.
  failed.pings = {pair("alpha<&\"'>", "10.101.0.2", "beta", 100, false),
                  pair("beta", "10.101.0.1", "alpha<&\"'>", 0, true),
                  pair("beta", "fd00::9", "", std::nullopt, false, "error connecting to host")};
  failed.diagnostics = {"diagnostics/ping-2/alpha.txt", "diagnostics/ping-2/extclient.txt"};
  // With no records, its cause must come from the fallback text of firstCause. Having no pings
  // either, it adds no matrix to the page.
  ScenarioRun relay{"relay", "relay", false, 3.0, "relay.log", {}, {}, {}, -1, false, 0, {}};
  report.runs = {passed, failed, relay};
  report.leftBehind = {"relay on relay for relayed", "egress gateway on egress (10.0.3.0/24)"};
  return report;
}

// The runs of a row are mixed with runs of a second entry, so the figures come out right only if
// runs are grouped by entry and not by being next to each other.
TEST(Statistics, PassCountsTimesAndFlakes) {
  // One run of the entry: whether it printed true, its time, and whether it
  // was marked not run (--timeout).
  struct Run {
    bool passed;
    double seconds;
    bool notRun = false;
  };
  struct Row {
    std::string name;
    std::vector<Run> runs;
    // ran and notRun are disjoint: a run marked not run is counted in notRun alone, whatever its
    // result says, so together they give the number of runs in the row.
    int ran, passed, notRun;
    // Taken over the runs that ran, failed ones included: in the row with times 10, 1, 3 and 2 the
    // maximum of 10 is the failed run's. All three are 0 when nothing ran.
    double min, median, max;
    // True only when the runs that ran hold both a pass and a fail. Two fails are not flaky, and
    // neither is a pass followed by a run that never started.
    bool flaky;
  };
  // The times are given unsorted because the median needs them in order: 3, 1, 2 gives 2. An even
  // number of runs takes the mean of the middle two: 10, 1, 3, 2 sorts to 1, 2, 3, 10 and gives (2
  // + 3) / 2 = 2.5.
  const std::vector<Row> rows = {
      {"one pass", {{true, 3.0}}, 1, 1, 0, 3.0, 3.0, 3.0, false},
      {"three passes", {{true, 3.0}, {true, 1.0}, {true, 2.0}}, 3, 3, 0, 1.0, 2.0, 3.0, false},
      {"a fail among passes",
       {{false, 10.0}, {true, 1.0}, {true, 3.0}, {true, 2.0}},
       4,
       3,
       0,
       1.0,
       2.5,
       10.0,
       true},
      {"two fails", {{false, 4.0}, {false, 6.0}}, 2, 0, 0, 4.0, 5.0, 6.0, false},
      // A run never started is no fail: the entry passed every run it had.
      {"a pass, then not run", {{true, 3.0}, {false, 0.0, true}}, 1, 1, 1, 3.0, 3.0, 3.0, false},
      // A run marked not run after it had passed is no pass either, and its
      // time is in no figure.
      {"a pass, then one marked not run that had passed",
       {{true, 3.0}, {true, 5.0, true}},
       1,
       1,
       1,
       3.0,
       3.0,
       3.0,
       false},
      {"a fail, then one marked not run that had passed",
       {{false, 4.0}, {true, 1.0, true}},
       1,
       0,
       1,
       4.0,
       4.0,
       4.0,
       false},
      {"never run", {{false, 0.0, true}, {true, 2.0, true}}, 0, 0, 2, 0.0, 0.0, 0.0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunReport report;
    for (const auto& run : row.runs) {
      // The ninth value is 0 for this entry and 1 for the other, and the tenth carries the row's
      // notRun mark.
      report.runs.push_back(ScenarioRun{
          "egress", "egress", run.passed, run.seconds, "", {}, {}, {}, 0, run.notRun, 0, {}});
      // A steady second entry, one run for each run of the row: its figures must stay free of the
      // first entry's marks and fails.
      report.runs.push_back(
          ScenarioRun{"ping", "ping", true, 1.0, "", {}, {}, {}, 1, false, 0, {}});
    }
    const auto stats = statistics(report);
    // Fatal, because stats[0] and stats[1] are read below. The entries are expected in the order
    // in which they first appear in the report.
    ASSERT_EQ(stats.size(), 2U);
    EXPECT_EQ(stats[0].scenario, "egress");
    EXPECT_EQ(stats[0].runs, row.ran);
    EXPECT_EQ(stats[0].passed, row.passed);
    EXPECT_EQ(stats[0].notRun, row.notRun);
    EXPECT_DOUBLE_EQ(stats[0].min, row.min);
    EXPECT_DOUBLE_EQ(stats[0].median, row.median);
    EXPECT_DOUBLE_EQ(stats[0].max, row.max);
    EXPECT_EQ(stats[0].flaky(), row.flaky);
    EXPECT_EQ(stats[1].scenario, "ping");
    EXPECT_EQ(stats[1].notRun, 0);
    EXPECT_FALSE(stats[1].flaky());
  }
}

// The three runs of the sample are the three cases: no cause for a clean pass, the first record
// with its attributes in brackets, and the fallback text for a false that logged nothing.
TEST(Statistics, FirstCause) {
  const auto report = sampleReport();
  EXPECT_EQ(firstCause(report.runs[0]), "");
  EXPECT_EQ(firstCause(report.runs[1]),
            "failed to ping (host=alpha<&\"'>, destination=10.101.0.2)");
  EXPECT_EQ(firstCause(report.runs[2]), "false without an ERROR record");
}

// Parsing the output again and comparing the parsed values checks two things at once: that the
// markup is well formed, and that each value comes back as it went in, neither left raw nor
// escaped twice.
TEST(Junit, WellFormedWithEveryValueEscaped) {
  const test::TempDir tmp;
  const auto dir = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  ASSERT_TRUE(dir->writeFile("ping.log", "{\"msg\":\"ping success\"}\n").has_value());
  // The text ]]> ends a CDATA section and may not stand raw in XML character data, so a log line
  // that holds it is the hard case for either way of writing the log. It has to come back
  // unchanged in system-out.
  ASSERT_TRUE(dir->writeFile("ping-2.log", "{\"msg\":\"failed <to> ping & ]]> \\\"quoted\\\"\"}\n")
                  .has_value());
  // The literal below is split after \x01 because a hex escape takes all the hex digits that
  // follow: written in one piece, "\x01b" would be the single character 0x1b. XML 1.0 does not
  // allow U+0001 even as a character reference, so it cannot be escaped and is replaced by a
  // question mark.
  auto report = sampleReport();
  // A control character in a record must not make the file unreadable.
  report.runs[1].errors.push_back(entry("odd output", {{"output", std::string("a\x01"
                                                                              "b")}}));

  const std::string xml = junitXml(report, *dir);
  pugi::xml_document doc;
  const auto parsed = doc.load_string(xml.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << "\n" << xml;

  // pugixml gives an empty node or attribute for anything missing, so these chains need no null
  // checks: a missing element shows up as an empty string that does not match.
  const auto suites = doc.child("testsuites");
  EXPECT_STREQ(suites.attribute("tests").value(), "3");
  // ping-2 and relay: a run that is false counts as a failure with or without ERROR records.
  EXPECT_STREQ(suites.attribute("failures").value(), "2");
  // Taken from the report's own duration and printed with three decimals.
  EXPECT_STREQ(suites.attribute("time").value(), "71.250");
  const auto suite = suites.child("testsuite");
  EXPECT_STREQ(suite.attribute("timestamp").value(), "2026-12-17T05:47:01Z");

  // One testcase per run, in the order of the runs, named by the run and not by the scenario: ping
  // and ping-2 stay two cases.
  std::vector<std::string> names;
  for (const auto& testcase : suite.children("testcase")) {
    names.emplace_back(testcase.attribute("name").value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ping", "ping-2", "relay"}));

  const auto first = suite.find_child_by_attribute("testcase", "name", "ping");
  EXPECT_FALSE(first.child("failure"));
  EXPECT_STREQ(first.attribute("time").value(), "12.040");
  // system-out holds the log file's content, read from the run folder under the name the run
  // carries. Passed runs get it as well.
  EXPECT_STREQ(first.child("system-out").text().get(), "{\"msg\":\"ping success\"}\n");

  const auto second = suite.find_child_by_attribute("testcase", "name", "ping-2");
  const auto failure = second.child("failure");
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure.attribute("message").value(),
               "failed to ping (host=alpha<&\"'>, destination=10.101.0.2)");
  // The body has one line per record, with key=value pairs and no brackets, while the message
  // attribute above holds the first record only.
  EXPECT_STREQ(failure.text().get(),
               "failed to ping host=alpha<&\"'> destination=10.101.0.2\n"
               "ping failures host=alpha<&\"'> count=2\n"
               "odd output output=a?b\n");
  EXPECT_STREQ(second.child("system-out").text().get(),
               "{\"msg\":\"failed <to> ping & ]]> \\\"quoted\\\"\"}\n");

  const auto third = suite.find_child_by_attribute("testcase", "name", "relay");
  EXPECT_STREQ(third.child("failure").attribute("message").value(),
               "false without an ERROR record");
  // The log file is missing: the case says nothing rather than failing.
  EXPECT_STREQ(third.child("system-out").text().get(), "");
}

// The whole text is compared, so blank lines and the order of the parts count too. The first table
// has a line per run, the second a line per entry: ping and ping-2 become one line with 1/2, and
// its median is (12.04 + 40.5) / 2 = 26.27, printed as 26.3 s.
TEST(Summary, TablesAndWhatWasLeftBehind) {
  auto report = sampleReport();
  EXPECT_EQ(summaryMarkdown(report),
            "# meshward-suite run 2026-12-17T05:47:01Z\n"
            "\n"
            "| scenario | result | time | cause |\n"
            "|---|---|---|---|\n"
            "| ping | true | 12.0 s |  |\n"
            "| ping-2 | false | 40.5 s | failed to ping (host=alpha\\<\\&\"'\\>, "
            "destination=10.101.0.2) |\n"
            "| relay | false | 3.0 s | false without an ERROR record |\n"
            "\n"
            "| scenario | passed | min | median | max | flaky |\n"
            "|---|---|---|---|---|---|\n"
            "| ping | 1/2 | 12.0 s | 26.3 s | 40.5 s | flaky |\n"
            "| relay | 0/1 | 3.0 s | 3.0 s | 3.0 s |  |\n"
            "\n"
            "Left behind on the network:\n"
            "\n"
            "- relay on relay for relayed\n"
            "- egress gateway on egress (10.0.3.0/24)\n");

  // An empty list with no error says that nothing is left. An error with an empty list must not
  // read the same way, since then nothing is known about the network.
  report.leftBehind.clear();
  EXPECT_TRUE(summaryMarkdown(report).ends_with("\nLeft behind: nothing\n"));
  report.leftBehindError = "could not fetch the host list";
  EXPECT_TRUE(summaryMarkdown(report).ends_with(
      "\nLeft behind: could not read the network: could not fetch the host list\n"));
}

TEST(Summary, CellsCannotBreakTheTable) {
  // Two rules meet here. Characters with a meaning in Markdown get a backslash, while line breaks
  // and control characters become one space each, since a line break would end the table row.
  // Bytes that are not UTF-8 become U+FFFD, one for each byte. U+009B is two bytes (c2 9b) but one
  // character, so it leaves a single space. Its literal is split because the digits of 31m would
  // otherwise join the hex escape.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a|b", "a\\|b"},
      {"line\nbreak\r", "line break "},
      {"<b>&`x`", "\\<b\\>\\&\\`x\\`"},
      {"back\\slash", "back\\\\slash"},
      // Hostile texts from the server or a machine.
      {"**bold** _it_ ~x~", "\\*\\*bold\\*\\* \\_it\\_ \\~x\\~"},
      {"![img](http://x/y)", "\\!\\[img\\](http://x/y)"},
      {"# title", "\\# title"},
      {"red\x1b[31m\x1b]0;title\x07", "red \\[31m \\]0;title "},
      {"c1\xc2\x9b"
       "31m\xc2\x85",
       "c1 31m "},
      {"del\x7f", "del "},
      {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok ✓ é", "ok ✓ é"},
  };
  for (const auto& [text, cell] : rows) {
    EXPECT_EQ(markdownCell(text), cell) << text;
  }
}

// Two levels of cleaning on the same inputs: validUtf8 repairs only the encoding and keeps control
// characters, while cleanText also turns each control character into a space.
TEST(Text, ControlCharactersAndInvalidUtf8) {
  struct Row {
    std::string text, clean, valid;
  };
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string r = "\xEF\xBF\xBD";
  // Each invalid byte gives its own replacement, not each broken sequence: the three bytes ed a0
  // 80, which would encode a surrogate, give three, and f4 90 80 80, past U+10FFFF, gives four.
  // The last row ends after two of the three bytes of a check mark and gives two. U+00A0 is the
  // first character after the control range U+0080 to U+009F and must stay.
  const std::vector<Row> rows = {
      {"plain ✓", "plain ✓", "plain ✓"},
      {"esc\x1b[2J", "esc [2J", "esc\x1b[2J"},
      {"tab\tcr\r", "tab cr ", "tab\tcr\r"},
      {"csi\xc2\x9b"
       "2J",
       "csi 2J",
       "csi\xc2\x9b"
       "2J"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"lone\x80", "lone" + r, "lone" + r},
      {"overlong\xc0\xaf", "overlong" + r + r, "overlong" + r + r},
      {"surrogate\xed\xa0\x80", "surrogate" + r + r + r, "surrogate" + r + r + r},
      {"above\xf4\x90\x80\x80", "above" + r + r + r + r, "above" + r + r + r + r},
      {"cut\xe2\x9c", "cut" + r + r, "cut" + r + r},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(cleanText(row.text), row.clean);
    EXPECT_EQ(validUtf8(row.text), row.valid);
  }
  // The limit counts bytes, and a text of exactly that length is left alone. A cut never splits a
  // character: the text of 5 bytes below has a three-byte check mark from its third byte on, so a
  // limit of 3 keeps only two bytes. The note still names the limit, not the length kept.
  EXPECT_EQ(cutText("abcdef", 6), "abcdef");
  EXPECT_EQ(cutText("abcdef", 4), "abcd… (6 bytes, cut at 4)");
  EXPECT_EQ(cutText("ab✓", 3), "ab… (5 bytes, cut at 3)");
}

// junit.xml and report.html hold valid UTF-8 whatever the records held;
// junit.xml keeps at most 1 MiB of a log file.
TEST(Junit, InvalidUtf8AndLongLogs) {
  const test::TempDir tmp;
  const auto dir = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  // Neither ff nor c0 can occur in valid UTF-8, so two replacement characters are expected in
  // their place.
  ASSERT_TRUE(dir->writeFile("ping.log", "out\xff\xc0put\n").has_value());
  // Ten bytes over the limit of 1 MiB (1048576), so the note must name the full size, 1048586.
  ASSERT_TRUE(dir->writeFile("relay.log", std::string(1024 * 1024 + 10, 'l')).has_value());
  RunReport report;
  report.started = "2026-12-17T05:47:01Z";
  ScenarioRun ping{"ping", "ping", false, 1.0, "ping.log", {}, {}, {}, -1, false, 0, {}};
  // Bad bytes in both the message and an attribute value, because the two reach the cause by
  // separate ways.
  ping.errors = {entry("bad\xfe output", {{"host", "al\xffpha"}})};
  ScenarioRun relay{"relay", "relay", true, 1.0, "relay.log", {}, {}, {}, -1, false, 0, {}};
  report.runs = {ping, relay};

  const std::string xml = junitXml(report, *dir);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  const auto suite = doc.child("testsuites").child("testsuite");
  const auto first = suite.find_child_by_attribute("testcase", "name", "ping");
  EXPECT_STREQ(first.child("failure").attribute("message").value(),
               "bad\xEF\xBF\xBD output (host=al\xEF\xBF\xBDpha)");
  EXPECT_STREQ(first.child("system-out").text().get(), "out\xEF\xBF\xBD\xEF\xBF\xBDput\n");
  const auto second = suite.find_child_by_attribute("testcase", "name", "relay");
  // The note follows the kept bytes, so the element itself ends up a little longer than the limit.
  EXPECT_EQ(std::string(second.child("system-out").text().get()),
            std::string(1024 * 1024, 'l') + "… (1048586 bytes, cut at 1048576)");

  // The page is made from the report alone, without the run folder, so the bad bytes here can only
  // come from the records. Searching for the raw bytes is enough, as ff and fe never occur in
  // valid UTF-8.
  const std::string html = htmlReport(report);
  EXPECT_EQ(html.find('\xff'), std::string::npos);
  EXPECT_EQ(html.find('\xfe'), std::string::npos);
  EXPECT_NE(html.find("bad\xEF\xBF\xBD output (host=al\xEF\xBF\xBDpha)"), std::string::npos);
}

// A true with ERROR records and a run never started are told apart from a
// plain true in every report.
TEST(Summary, TrueWithErrorRecordsAndNotRun) {
  // The duration is left unset, which is why the page further down says 0.0 s although the runs
  // have times.
  RunReport report;
  report.started = "2026-12-17T05:47:01Z";
  // The result stays true, so the records may change how it is shown but not its place in the
  // counts: it still gives 1/1 and no failure.
  ScenarioRun noisy{"relay", "relay", true, 2.0, "relay.log", {}, {}, {}, -1, false, 0, {}};
  noisy.errors = {entry("peer still direct", {{"host", "relayed"}})};
  // Scenario and run name differ here, and the expected statistics line carries the name clean-2.
  // The result is false as well, so the failure counts below hold only if notRun is looked at
  // first.
  ScenarioRun skipped{"clean", "clean-2", false, 0, "", {}, {}, {}, -1, false, 0, {}};
  skipped.notRun = true;
  // An entry of the list that ran once and then ran out of time.
  ScenarioRun ping{"ping", "ping", true, 12.0, "ping.log", {}, {}, {}, 2, false, 0, {}};
  // Shares the ninth value, 2, with the ping run before it, and so joins it in one statistics
  // line: 1/1, 1 not run. The time of 0 must not pull the minimum down from 12.0 s.
  ScenarioRun pingLate{"ping", "ping-2", false, 0, "", {}, {}, {}, 2, true, 0, {}};
  report.runs = {noisy, skipped, ping, pingLate};

  const std::string markdown = summaryMarkdown(report);
  EXPECT_NE(markdown.find("| relay | true with 1 ERROR record | 2.0 s | peer still direct "
                          "(host=relayed) |\n"),
            std::string::npos)
      << markdown;
  EXPECT_NE(markdown.find("| clean-2 | not run | 0.0 s | not run: the run's --timeout had "
                          "passed |\n"),
            std::string::npos)
      << markdown;
  // Runs not run are counted apart and left out of the pass count and the times.
  EXPECT_NE(markdown.find("| scenario | passed | min | median | max | flaky |\n"
                          "|---|---|---|---|---|---|\n"
                          "| relay | 1/1 | 2.0 s | 2.0 s | 2.0 s |  |\n"
                          "| clean-2 | 1 not run | - | - | - |  |\n"
                          "| ping | 1/1, 1 not run | 12.0 s | 12.0 s | 12.0 s |  |\n"),
            std::string::npos)
      << markdown;
  // The column is as wide as its longest cell, here "1/1, 1 not run". Lines end at the last filled
  // cell with no spaces after it, and an entry with no run that ran shows a dash for each time.
  const std::string text = summaryText(report, false);
  EXPECT_NE(text.find("scenario  passed          min     median  max     flaky\n"
                      "relay     1/1             2.0 s   2.0 s   2.0 s\n"
                      "clean-2   1 not run       -       -       -\n"
                      "ping      1/1, 1 not run  12.0 s  12.0 s  12.0 s\n"),
            std::string::npos)
      << text;
  const std::string html = htmlReport(report);
  EXPECT_NE(html.find("<td class=\"true with-errors\">true with 1 ERROR record</td>"),
            std::string::npos);
  EXPECT_NE(html.find("1 printed true but logged ERROR records."), std::string::npos);
  EXPECT_NE(html.find("<td class=\"notrun\">not run</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>clean-2</td><td>1 not run</td><td>-</td><td>-</td><td>-</td><td></td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td>ping</td><td>1/1, 1 not run</td><td>12.0 s</td><td>12.0 s</td>"
                      "<td>12.0 s</td><td></td>"),
            std::string::npos);
  // The total of 4 includes the two runs that did not run; only the failed and the not run are
  // counted apart.
  EXPECT_NE(html.find("0 of 4 scenario runs failed, 2 not run (--timeout) in 0.0 s."),
            std::string::npos);

  const test::TempDir tmp;
  const auto dir = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(dir.has_value());
  pugi::xml_document doc;
  // No log file is written in this folder, and the report must still be made and parse.
  ASSERT_TRUE(doc.load_string(junitXml(report, *dir).c_str()));
  const auto suite = doc.child("testsuites").child("testsuite");
  // Both runs that did not run have a false result, yet they count as skipped and not as failures.
  EXPECT_STREQ(suite.attribute("skipped").value(), "2");
  EXPECT_STREQ(suite.attribute("failures").value(), "0");
  EXPECT_TRUE(suite.find_child_by_attribute("testcase", "name", "clean-2").child("skipped"));
}

// The end of a run: aligned columns with marks on a terminal, plain aligned
// lines in a pipe, control characters never passed on.
TEST(Summary, TerminalAndPlainForms) {
  auto report = sampleReport();
  // ESC [2J clears a terminal's screen. Only the ESC byte is replaced, by a space, which leaves
  // harmless text: relay [2Jgone. A record without attributes gives a cause without brackets.
  report.runs[2].errors = {entry("relay\x1b[2Jgone", {})};
  // The plain form: no marks in front and no limit on the width, so the long cause is printed
  // whole.
  EXPECT_EQ(summaryText(report, false),
            "scenario  result  time    cause\n"
            "ping      true    12.0 s\n"
            "ping-2    false   40.5 s  failed to ping (host=alpha<&\"'>, destination=10.101.0.2)\n"
            "relay     false   3.0 s   relay [2Jgone\n"
            "\n"
            "scenario  passed  min     median  max     flaky\n"
            "ping      1/2     12.0 s  26.3 s  40.5 s  flaky\n"
            "relay     0/1     3.0 s   3.0 s   3.0 s\n"
            "\n"
            "Left behind on the network:\n"
            "  relay on relay for relayed\n"
            "  egress gateway on egress (10.0.3.0/24)\n");
  // The terminal form at 40 columns. Longer table lines are cut so that the ellipsis is the 40th
  // column: 29 columns come before the cause, leaving ten characters of it. The width is counted
  // in characters, as the marks and the ellipsis take three bytes each. The last line is exactly
  // 40 wide and stays whole.
  EXPECT_EQ(summaryText(report, true, 40),
            "   scenario  result  time    cause\n"
            "✓  ping      true    12.0 s\n"
            "✗  ping-2    false   40.5 s  failed to …\n"
            "✗  relay     false   3.0 s   relay [2Jg…\n"
            "\n"
            "scenario  passed  min     median  max  …\n"
            "ping      1/2     12.0 s  26.3 s  40.5 …\n"
            "relay     0/1     3.0 s   3.0 s   3.0 s\n"
            "\n"
            "Left behind on the network:\n"
            "  relay on relay for relayed\n"
            "  egress gateway on egress (10.0.3.0/24)\n");
}

TEST(Html, EscapesEveryValue) {
  // Both kinds of quotes are escaped as well, so the result can stand inside an attribute as well
  // as in text.
  EXPECT_EQ(escapeHtml("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");

  const std::string html = htmlReport(sampleReport());
  // The hostile host name appears only escaped.
  EXPECT_EQ(html.find("alpha<&"), std::string::npos);
  EXPECT_NE(html.find("alpha&lt;&amp;&quot;&#39;&gt;"), std::string::npos);
  // Neither the page itself nor any value in it may bring in a script element.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // Both searches give the first place found, so they agree when the first "http" in the page is
  // the start of the SVG namespace name. A browser does not fetch that name; it only identifies
  // the format.
  EXPECT_EQ(html.find("http"), html.find("http://www.w3.org/2000/svg"))
      << "the page must not load anything";
  // 71.25 lies exactly between two one-decimal values and is rounded to the even digit, giving
  // 71.2 and not 71.3.
  EXPECT_NE(html.find("<p id=\"outcome\">2 of 3 scenario runs failed in 71.2 s.</p>"),
            std::string::npos);
  EXPECT_NE(html.find("<td>ping</td><td>1/2</td><td>12.0 s</td><td>26.3 s</td><td>40.5 s</td>"
                      "<td><span class=\"flaky\">flaky</span></td>"),
            std::string::npos);
  // The link is relative to report.html, which lies in the run folder beside diagnostics, so the
  // folder can be moved as a whole. The link text is the file name alone.
  EXPECT_NE(html.find("<a href=\"diagnostics/ping-2/alpha.txt\">alpha.txt</a>"), std::string::npos);
  EXPECT_NE(html.find("<li>relay on relay for relayed</li>"), std::string::npos);
}

// The SVG parts of the page as XML documents.
std::vector<std::string> svgParts(const std::string& html) {
  // The page as a whole is no XML document, for its meta tag is never closed, so only the SVG
  // parts can go to the XML parser.
  std::vector<std::string> parts;
  for (size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) {
    const auto end = html.find("</svg>", at);
    // The 6 is the length of the closing tag, which belongs to the part.
    parts.push_back(html.substr(at, end + 6 - at));
  }
  return parts;
}

TEST(Html, MatrixMarksTheFailedPairs) {
  const auto parts = svgParts(htmlReport(sampleReport()));
  ASSERT_EQ(parts.size(), 3U);  // the time bars and one matrix per ping run

  // What one cell of a matrix must carry: the first three members find it, the others are
  // compared. A mark is the extra text element drawn on failed cells, so that a failure does not
  // show by colour alone.
  struct Cell {
    std::string run, source, destination, cls, loss, title;
    bool mark;
  };
  // The class follows the verdict, not the loss: 20% loss is still "cell passed". With no
  // destination name the address takes its place, hence "fd00::9 (fd00::9)". With no loss figure
  // data-loss is empty, not 0, and the title gives the failure text.
  const std::vector<Cell> cells = {
      {"ping", "alpha", "beta", "cell passed", "0", "alpha to beta (10.101.0.2): 0% loss", false},
      {"ping", "beta", "alpha", "cell passed", "20", "beta to alpha (10.101.0.1): 20% loss", false},
      {"ping-2", "alpha<&\"'>", "beta", "cell failed", "100",
       "alpha<&\"'> to beta (10.101.0.2): 100% loss, failed", true},
      {"ping-2", "beta", "fd00::9", "cell failed", "",
       "beta to fd00::9 (fd00::9): error connecting to host, failed", true},
  };
  for (const auto& expected : cells) {
    SCOPED_TRACE(expected.run + " " + expected.source + " " + expected.destination);
    pugi::xml_node found;
    // An xml_node is only a handle into its document, so the documents must outlive the use of
    // found. The vector gets its full size at once and its documents never move.
    std::vector<pugi::xml_document> docs(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      ASSERT_TRUE(docs[i].load_string(parts[i].c_str())) << parts[i];
      const auto svg = docs[i].child("svg");
      // Only the matrix of the expected run is searched, because the same pair of names can occur
      // in the matrix of another run.
      if (std::string(svg.attribute("data-run").value()) != expected.run) {
        continue;
      }
      for (const auto& g : svg.children("g")) {
        // The attributes come back unescaped from the parser, so the host name with markup is
        // compared in its raw form.
        if (expected.source == g.attribute("data-source").value() &&
            expected.destination == g.attribute("data-destination").value()) {
          found = g;
        }
      }
      ASSERT_TRUE(found);
      EXPECT_EQ(std::string(found.attribute("class").value()), expected.cls);
      EXPECT_EQ(std::string(found.attribute("data-loss").value()), expected.loss);
      EXPECT_EQ(std::string(found.child("title").text().get()), expected.title);
      EXPECT_EQ(static_cast<bool>(found.find_child_by_attribute("text", "class", "mark")),
                expected.mark);
    }
  }
}

// A data plane run: a passed pair, an MTU fault (only full-size packets
// lost), a pair routed around the tunnel, and one throughput figure.
TEST(Html, DataplaneGridShowsEachPairsChecksAndTheThroughput) {
  // Builds one probed pair. small and age may be missing: small packets have a result here only
  // where the full-size ones were lost, and a missing age means no handshake.
  const auto observed = [](std::string source, std::string destination, bool tunnel, bool counted,
                           bool fullSize, std::optional<bool> small, std::optional<long long> age,
                           std::string device = "meshward") {
    scenarios::DataplaneObservation pair;
    pair.source = std::move(source);
    pair.destination = std::move(destination);
    pair.address = "10.101.0.9";
    pair.device = std::move(device);
    pair.tunnel = tunnel;
    pair.counted = counted;
    pair.fullSize = fullSize;
    pair.smallArrives = small;
    pair.mtu = 1420;
    pair.handshakeAge = age;
    // A pair passes only if all three checks hold. One that went around the tunnel fails even
    // though its packets arrived.
    pair.passed = tunnel && counted && fullSize;
    return pair;
  };
  ScenarioRun run{"dataplane", "dataplane", false, 14.2, "dataplane.log", {}, {}, {},
                  -1,          false,       0,     {}};
  run.dataplane = {
      observed("alpha", "beta", true, true, true, std::nullopt, 12),
      observed("alpha", "ingress", true, true, false, true, 3),
      observed("beta", "alpha<&>", false, false, true, std::nullopt, std::nullopt, "eth0")};
  // Set afterwards because the lambda has no parameter for it; the title must then say "via
  // relay".
  run.dataplane[1].via = "relay";
  // 812.5e6 is shown as 812.5 in the table, so the figure is divided by a million. The missing
  // second figure becomes a dash, and the text after it explains why.
  run.throughput = {{"alpha", "beta", "direct", 812.5e6, std::nullopt, "iperf3 gave no result"}};
  RunReport report;
  report.runs = {run};
  const std::string html = htmlReport(report);

  const auto parts = svgParts(html);
  ASSERT_EQ(parts.size(), 2U);  // the time bars and the grid
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(parts[1].c_str())) << parts[1];
  const auto svg = doc.child("svg");
  EXPECT_EQ(std::string(svg.attribute("class").value()), "dataplane");
  struct Cell {
    std::string source, destination, cls, fill, mark, title;
  };
  // A passed cell shows the age of the handshake. A failed one shows a letter for each failed
  // check: M for full-size packets lost while small ones arrive, T for a way outside the tunnel, C
  // for not counted, so the last pair gets TC. The MTU fault on its own is orange and the pair
  // outside the tunnel red.
  const std::vector<Cell> cells = {
      {"alpha", "beta", "cell passed", "#4caf50", "12s",
       "alpha to beta (10.101.0.9): through meshward, counted, full-size (MTU 1420) arrived, "
       "handshake 12 s ago"},
      {"alpha", "ingress", "cell failed", "#fb8c00", "M",
       "alpha to ingress (10.101.0.9): through meshward via relay, counted, full-size (MTU 1420) "
       "lost, small packets arrive, handshake 3 s ago"},
      {"beta", "alpha<&>", "cell failed", "#e53935", "TC",
       "beta to alpha<&> (10.101.0.9): outside the tunnel (eth0), not counted, full-size (MTU "
       "1420) arrived, no handshake"},
  };
  for (const auto& expected : cells) {
    SCOPED_TRACE(expected.source + " " + expected.destination);
    pugi::xml_node found;
    for (const auto& g : svg.children("g")) {
      if (expected.source == g.attribute("data-source").value() &&
          expected.destination == g.attribute("data-destination").value()) {
        found = g;
      }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(found.attribute("class").value()), expected.cls);
    EXPECT_EQ(std::string(found.child("rect").attribute("fill").value()), expected.fill);
    EXPECT_EQ(std::string(found.child("text").text().get()), expected.mark);
    EXPECT_EQ(std::string(found.child("title").text().get()), expected.title);
  }
  // A pair that was not probed (beta to ingress) is an empty grey cell.
  EXPECT_EQ(parts[1].find("data-source=\"beta\" data-destination=\"ingress\""), std::string::npos);
  // ingress was never a source and has pairs only as a destination, so the grid has places that no
  // observation fills. They are drawn without a data-source, which keeps them apart from probed
  // pairs.
  EXPECT_NE(parts[1].find("<rect class=\"cell none\""), std::string::npos);
  EXPECT_NE(html.find("<tr><td>alpha</td><td>beta</td><td>direct</td><td>812.5</td><td>-</td>"
                      "<td>iperf3 gave no result</td></tr>"),
            std::string::npos);

  // Without figures the page says why there are none.
  report.runs[0].throughput.clear();
  // An empty table could be taken for a fault in the page, so a data plane run without figures
  // gets a sentence in its place.
  EXPECT_NE(htmlReport(report).find("Throughput was not measured (iperf3 is needed on both "
                                    "machines of a pair; the log says where it is missing)."),
            std::string::npos);
}

// The pairs come back as they were added, names shared or not, the loss
// missing or not; a copy is a table of its own.
TEST(PingPairs, GiveBackEveryObservationInOrder) {
  // The rows try to confuse the shared storage of texts: a pair given twice must come back twice,
  // empty strings are values like others, and -7 must not be taken for a missing loss. The last
  // row has alpha as its failure, a text already stored as a source.
  const std::vector<scenarios::PingObservation> observed = {
      pair("alpha", "10.101.0.2", "beta", 0, true),
      pair("beta", "10.101.0.1", "alpha", 20, true),
      pair("alpha", "fd00::2", "beta", 100, false),
      pair("beta", "fd00::9", "", std::nullopt, false, "error connecting to host"),
      pair("alpha", "10.101.0.2", "beta", 0, true),  // probed twice
      pair("", "", "", -7, false, "alpha"),          // odd values stay as they were
  };
  PingPairs pairs;
  for (const auto& one : observed) {
    pairs.add(one);
  }
  ASSERT_EQ(pairs.size(), observed.size());
  std::size_t at = 0;
  for (const auto& one : pairs) {
    SCOPED_TRACE(at);
    // Stops the test before observed is read past its end, should the iteration give more pairs
    // than were added. The count after the loop catches the opposite, an iteration that ends
    // early.
    ASSERT_LT(at, observed.size());
    EXPECT_EQ(one.source, observed[at].source);
    EXPECT_EQ(one.address, observed[at].address);
    EXPECT_EQ(one.destination, observed[at].destination);
    EXPECT_EQ(one.lossPercent, observed[at].lossPercent);
    EXPECT_EQ(one.passed, observed[at].passed);
    EXPECT_EQ(one.failure, observed[at].failure);
    ++at;
  }
  EXPECT_EQ(at, observed.size());
  // "", alpha, 10.101.0.2, beta, 10.101.0.1, fd00::2, fd00::9, error connecting to host:
  // each text once.
  EXPECT_EQ(pairs.texts(), 8U);

  // Adding to the copy must leave the original as it was. The first new pair uses only known
  // texts; the second adds gamma, which is source and destination but stored once, and its
  // address, so 8 becomes 10. The new pairs are numbers 6 and 7, after the six copied ones.
  PingPairs copy = pairs;
  copy.add(pair("beta", "10.101.0.1", "alpha", 0, true));
  copy.add(pair("gamma", "10.101.0.3", "gamma", 0, true));
  EXPECT_EQ(copy.texts(), 10U);  // the copy finds the names it shares: one new name and address
  EXPECT_EQ(pairs.size(), observed.size());
  EXPECT_EQ(copy.observation(6).destination, "alpha");
  EXPECT_EQ(copy.observation(7).source, "gamma");
  EXPECT_EQ(pairs.texts(), 8U);
}

TEST(TextOut, WritesEverythingInPiecesAndKeepsTheFirstError) {
  const test::TempDir tmp;
  const auto path = tmp.path() / "out.txt";
  {
    // The descriptor belongs to fd, and TextOut is only given its number. fd is declared first and
    // so destroyed last, which keeps the file open for as long as out exists.
    const config::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    TextOut out(fd.get(), path.string());
    // The text is kPiece + 15 bytes long before the formatted part: 5 for the head and kPiece + 10
    // for the rest. That is more than one piece, so part of it must be written before finish.
    out << "head\n";
    out << std::string(TextOut::kPiece + 10, 'a');
    out.format("{} of {}\n", 3, "four");
    // Everything past a full piece has gone to the file before finish.
    EXPECT_GE(std::filesystem::file_size(path), TextOut::kPiece);
    // finish writes what is still held back and gives the first error, if there was one. Without
    // it the end of the text could be missing from the file.
    EXPECT_TRUE(out.finish().has_value());
  }
  EXPECT_EQ(tmp.read("out.txt"), "head\n" + std::string(TextOut::kPiece + 10, 'a') + "3 of four\n");

  std::string collected;
  // The same class can write to a string instead of a descriptor, which lets one writer serve both
  // a file and a returned string.
  TextOut into(collected);
  into << "a";
  into.format("<{}>", 1);
  EXPECT_TRUE(into.finish().has_value());
  EXPECT_EQ(collected, "a<1>");

  // On Linux each write to /dev/full fails with "no space left on device", which gives a real
  // write error without filling a disk.
  const config::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  TextOut broken(full.get(), "/dev/full");
  // A whole piece, followed by more text after the error. The operators return no result, so the
  // error has to be kept until finish, and the later text must not hide it.
  broken << std::string(TextOut::kPiece, 'x');
  broken << "later";
  const auto finished = broken.finish();
  ASSERT_FALSE(finished.has_value());
  // The second constructor argument serves only as the name in this message.
  EXPECT_EQ(finished.error().text, "write /dev/full: no space left on device");
}

// writeReports writes each report as it is made: the files hold what the
// writers give, report.html past several pieces included.
TEST(Html, StreamedReportIsThePage) {
  RunReport report = sampleReport();
  // 60 machines: about 800 kB of matrix, several pieces of the file.
  ScenarioRun big{"ping", "ping-3", true, 9.5, "", {}, {}, {}, -1, false, 0, {}};
  // 60 sources with 59 destinations each give 3540 pairs. That is below the size at which passing
  // pairs are drawn together, so each keeps a cell of its own and the page grows large. The
  // address is made from the destination: m58 is 10.1.0.59.
  for (int from = 0; from < 60; ++from) {
    for (int to = 0; to < 60; ++to) {
      if (from != to) {
        big.pings.add(pair(fmt::format("m{:02}", from), fmt::format("10.1.0.{}", to + 1),
                           fmt::format("m{:02}", to), 0, true));
      }
    }
  }
  report.runs.push_back(big);
  const test::TempDir tmp;
  const auto dir = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  // The three runs of the sample name these logs, and writeReports reads them for junit.xml. The
  // big run has an empty log name.
  for (const char* log : {"ping.log", "ping-2.log", "relay.log"}) {
    ASSERT_TRUE(dir->writeFile(log, "{}\n").has_value());
  }
  const auto errors = writeReports(report, *dir);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(errors.empty()) << errors.front().text;

  // writeReports puts the files into the run folder itself, under these fixed names.
  const std::string html = tmp.read("run/report.html");
  // Makes sure the test keeps its point: if the page fitted into one piece, the equality below
  // would say nothing about joining pieces.
  EXPECT_GT(html.size(), 4 * TextOut::kPiece);
  EXPECT_TRUE(
      html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
                       "charset=\"utf-8\">\n<title>meshward-suite "
                       "2026-12-17T05:47:01Z</title>\n"));
  EXPECT_TRUE(html.ends_with("</svg>\n</body>\n</html>\n"));
  // Cells are 24 wide and 26 apart, the first at x 150 and y 110. beta is the second column, so x
  // is 150 + 26 = 176. For m59 to m58 below, x is 150 + 58 * 26 = 1658 and y is 110 + 59 * 26 =
  // 1644.
  EXPECT_NE(html.find("<g class=\"cell passed\" data-source=\"alpha\" data-destination=\"beta\" "
                      "data-loss=\"0\"><title>alpha to beta (10.101.0.2): 0% loss</title><rect "
                      "x=\"176\" y=\"110\" width=\"24\" height=\"24\" fill=\"#4caf50\"/></g>\n"),
            std::string::npos);
  // The last machine's last cell, at the end of the big run's matrix.
  EXPECT_NE(html.find("<g class=\"cell passed\" data-source=\"m59\" data-destination=\"m58\" "
                      "data-loss=\"0\"><title>m59 to m58 (10.1.0.59): 0% loss</title><rect "
                      "x=\"1658\" y=\"1644\" width=\"24\" height=\"24\" "
                      "fill=\"#4caf50\"/></g>\n<rect class=\"cell none\" x=\"1684\" y=\"1644\" "
                      "width=\"24\" height=\"24\" fill=\"#eeeeee\"/>\n</svg>\n"),
            std::string::npos);
  // The file and the returned string must be the same byte for byte, so no piece is lost, doubled
  // or written out of order.
  EXPECT_EQ(html, htmlReport(report));

  const std::string xml = tmp.read("run/junit.xml");
  EXPECT_TRUE(
      xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites "
                      "name=\"meshward-suite\" tests=\"4\" failures=\"2\" "
                      "time=\"71.250\">\n"))
      << xml.substr(0, 200);
  EXPECT_TRUE(xml.ends_with("</testsuites>\n"));
  EXPECT_EQ(xml, junitXml(report, *dir));
}

// Past 100 sources or destinations, a row's stretch of pairs that passed
// with 0% loss is one rectangle whose pattern draws its cells, with one
// tooltip; failed and lossy pairs keep their own cells.
TEST(Html, LargeMatrixDrawsEachStretchOfPassingPairsOnce) {
  // Makes the page for one ping run in which each machine probes all the others. All pairs pass
  // with 0% loss except two of h000: the one to h050 fails and the one to h051 passes with 20%
  // loss. They stand side by side in the middle of the row and split it into two stretches.
  const auto run = [](int machines) {
    ScenarioRun ping{"ping", "ping", false, 9.5, "", {}, {}, {}, -1, false, 0, {}};
    for (int from = 0; from < machines; ++from) {
      for (int to = 0; to < machines; ++to) {
        if (from == to) {
          continue;
        }
        const bool failed = from == 0 && to == 50;
        const int loss = failed ? 100 : from == 0 && to == 51 ? 20 : 0;
        ping.pings.add(pair(fmt::format("h{:03}", from),
                            fmt::format("10.1.{}.{}", to / 200, to % 200 + 1),
                            fmt::format("h{:03}", to), loss, !failed));
      }
    }
    RunReport report;
    report.runs = {ping};
    return htmlReport(report);
  };
  // Counts the places where the text occurs, going on one character after each hit.
  const auto count = [](const std::string& html, const std::string& what) {
    std::size_t n = 0;
    for (auto at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) {
      ++n;
    }
    return n;
  };

  // 100 machines: a cell per pair, as at every smaller size.
  const std::string hundred = run(100);
  // 100 sources with 99 destinations each. The space after "cell" matters: it keeps the class
  // "cells" of the drawn stretches out of this count.
  EXPECT_EQ(count(hundred, "<g class=\"cell "), 9900U);
  EXPECT_EQ(count(hundred, "class=\"cells"), 0U);

  // One machine more is enough to change the way of drawing, so the limit is tested from both
  // sides.
  const std::string html = run(101);
  const auto parts = svgParts(html);
  ASSERT_EQ(parts.size(), 2U);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(parts[1].c_str()));
  EXPECT_NE(html.find("<p class=\"legend\">Each row's unbroken stretches of passing pairs "
                      "with 0% loss, and of pairs not probed, are drawn as one, with one tooltip; "
                      "every other pair has its own.</p>\n"),
            std::string::npos);
  // userSpaceOnUse ties the pattern to the drawing and not to the rectangle it fills. Since it
  // starts at the first cell's corner and repeats every 26, its squares line up with single cells
  // wherever a stretch begins. A stretch of n cells is n * 26 - 2 wide, without the last gap: 49
  // cells give 1272 and 99 give 2572.
  EXPECT_NE(parts[1].find(
                "<defs><pattern id=\"ping-passed-0\" x=\"150\" y=\"110\" width=\"26\" "
                "height=\"26\" patternUnits=\"userSpaceOnUse\"><rect width=\"24\" height=\"24\" "
                "fill=\"#4caf50\"/></pattern><pattern id=\"ping-none-0\" x=\"150\" y=\"110\" "
                "width=\"26\" height=\"26\" patternUnits=\"userSpaceOnUse\"><rect width=\"24\" "
                "height=\"24\" fill=\"#eeeeee\"/></pattern></defs>\n"),
            std::string::npos);
  // h000's row: not probed to itself, 49 passing, the failed pair, the lossy
  // one, 49 passing.
  EXPECT_NE(
      html.find(
          "<text class=\"source\" x=\"0\" y=\"127\">h000</text>\n"
          "<rect class=\"cell none\" x=\"150\" y=\"110\" width=\"24\" height=\"24\" "
          "fill=\"#eeeeee\"/>\n"
          "<rect class=\"cells passed\" data-source=\"h000\" data-count=\"49\" x=\"176\" "
          "y=\"110\" width=\"1272\" height=\"24\" fill=\"url(#ping-passed-0)\"><title>h000 to "
          "h001 … h049, 49 destinations: 0% loss</title></rect>\n"
          "<g class=\"cell failed\" data-source=\"h000\" data-destination=\"h050\" "
          "data-loss=\"100\"><title>h000 to h050 (10.1.0.51): 100% loss, failed</title><rect "
          "x=\"1450\" y=\"110\" width=\"24\" height=\"24\" fill=\"#e53935\"/><text "
          "class=\"mark\" x=\"1457\" y=\"127\" fill=\"#ffffff\">✗</text></g>\n"
          "<g class=\"cell passed\" data-source=\"h000\" data-destination=\"h051\" "
          "data-loss=\"20\"><title>h000 to h051 (10.1.0.52): 20% loss</title><rect x=\"1476\" "
          "y=\"110\" width=\"24\" height=\"24\" fill=\"#fbc02d\"/></g>\n"
          "<rect class=\"cells passed\" data-source=\"h000\" data-count=\"49\" x=\"1502\" "
          "y=\"110\" width=\"1272\" height=\"24\" fill=\"url(#ping-passed-0)\"><title>h000 to "
          "h052 … h100, 49 destinations: 0% loss</title></rect>\n"
          "<text class=\"source\" x=\"0\" y=\"153\">h001</text>\n"
          "<g class=\"cell passed\" data-source=\"h001\" data-destination=\"h000\" "
          "data-loss=\"0\"><title>h001 to h000 (10.1.0.1): 0% loss</title><rect x=\"150\" "
          "y=\"136\" width=\"24\" height=\"24\" fill=\"#4caf50\"/></g>\n"
          "<rect class=\"cell none\" x=\"176\" y=\"136\" width=\"24\" height=\"24\" "
          "fill=\"#eeeeee\"/>\n"
          "<rect class=\"cells passed\" data-source=\"h001\" data-count=\"99\" x=\"202\" "
          "y=\"136\" width=\"2572\" height=\"24\" fill=\"url(#ping-passed-0)\"><title>h001 to "
          "h002 … h100, 99 destinations: 0% loss</title></rect>\n"),
      std::string::npos);
  // Cells of their own: h000's failed and lossy pairs, and the stretches of
  // one (h001 to h000, h099 to h100). Stretches: two a row, one in the rows
  // of h001, h099 and h100.
  EXPECT_EQ(count(html, "<g class=\"cell "), 4U);
  // A row is split at its own column, since no machine probes itself: h050 has one stretch up to
  // h049 and one from h051. This holds for the 97 rows from h002 to h098, and the sum is 199.
  EXPECT_EQ(count(html, "<rect class=\"cells passed\""), 2U + 1U + 97U * 2U + 1U + 1U);
  // This page shows more pairs than the one for 100 machines, 10100 against 9900, and must still
  // be less than a twentieth of its size.
  EXPECT_LT(html.size(), hundred.size() / 20);
}

}  // namespace
}  // namespace mw::suite
