/*
 * Checks how the measured arrival times of network changes turn into percentiles, the Markdown
 * summary, JSON, JUnit properties, HTML charts and the live terminal line. Small builders put
 * together a report by hand, and most tests pass that one sample, or a copy with a repeated run
 * added, through one renderer and compare the text or the parsed XML. The expected numbers are
 * worked out from the sample, so changing an arrival there means recalculating them in several
 * tests. Machines that never showed a change are kept apart from the times throughout.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "suite/convergence_report.hpp"
#include "suite/html_report.hpp"
#include "suite/junit.hpp"
#include "suite/progress.hpp"
#include "suite/record.hpp"
#include "suite/run_folder.hpp"
#include "suite/runner.hpp"
#include "suite/summary.hpp"
#include "support/temp_dir.hpp"

namespace mw::suite {
namespace {

using scenarios::Arrival;
using scenarios::ChangeConvergence;

// Holds all five characters that HTML escapes, and at 29 characters it is also long enough to be
// cut in the chart.
const std::string kHostile = "<script>alert(\"x\")</script>&'";

// The time is in seconds; 0 is a real arrival and counts as one.
Arrival at(std::string machine, double after) {
  return {std::move(machine), after};
}

// An empty optional, not a large or zero time, marks a machine that did not show the change within
// the wait.
Arrival never(std::string machine) {
  return {std::move(machine), std::nullopt};
}

// Repeats of one entry share the scenario and position and differ in the label, as "egress" and
// "egress-2" do in repeatedReport.
ScenarioRun run(std::string scenario, std::string label, int position,
                std::vector<ChangeConvergence> changes) {
  ScenarioRun run;
  run.scenario = std::move(scenario);
  run.label = std::move(label);
  run.passed = true;
  run.seconds = 40.0;
  run.position = position;
  run.convergence = std::move(changes);
  return run;
}

// An egress run whose gateway reaches three machines late and one never
// (listed out of order), whose removal reaches every machine at once; a
// ping run that measured nothing; a relay run with a hostile machine name
// and a removal that reached no machine.
RunReport convergenceReport() {
  RunReport report;
  report.started = "2026-12-17T05:47:01Z";
  report.seconds = 120;
  // The number after each change's name is the wait in seconds. It does not enter the percentiles,
  // but it sets the scale of the HTML chart, so the 30 of the egress gateway decides the bar width
  // checked there.
  report.runs = {
      run("egress", "egress", 0,
          {{"egress gateway",
            30,
            {at("alpha", 1.0), never("relay"), at("node-egress", 0.5), at("beta", 4.5)}},
           {"removal of egress gateway",
            10,
            {at("alpha", 0), at("beta", 0), at("node-egress", 0), at("relay", 0)}}}),
      run("ping", "ping", 1, {}),
      run("relay", "relay", 2,
          {{"relay", 20, {at(kHostile, 2.0), never("egress")}},
           {"removal of relay", 20, {never(kHostile), never("egress")}}}),
  };
  return report;
}

// Nearest rank picks one of the given values and never interpolates: p50 of 1 2 3 4 is 2, not 2.5.
// That is why the doubles can be compared exactly.
TEST(Convergence, NearestRankPercentiles) {
  std::vector<double> oneToTwenty;
  // Each value equals its rank, so an expected result reads as the rank chosen. At p95 the product
  // is exactly 19; one rounded slightly above it would give rank 20.
  for (int i = 1; i <= 20; ++i) {
    oneToTwenty.push_back(i);
  }
  std::vector<double> oneToHundred;
  // Filled from the top down so that the function has to sort: the 95th entry of this unsorted
  // list is 6, not 95.
  for (int i = 100; i >= 1; --i) {
    oneToHundred.push_back(i);
  }
  struct Row {
    std::vector<double> values;
    int percent;
    // No values give no percentile, which must stay distinct from a percentile of 0.
    std::optional<double> expected;
  };
  // Rank ceil(p/100 * n), at least 1, of the sorted values.
  const std::vector<Row> rows = {
      {{}, 50, std::nullopt},     {{7.5}, 50, 7.5},
      {{7.5}, 95, 7.5},           {{3, 1, 2, 4}, 50, 2},       // rank 2
      {{3, 1, 2, 4}, 95, 4},                                   // rank ceil(3.8) = 4
      {{3, 1, 2, 4}, 25, 1},                                   // rank 1 exactly
      {{3, 1, 2, 4}, 0, 1},                                    // the smallest
      {{3, 1, 2, 4}, 100, 4},                                  // the largest
      {oneToTwenty, 50, 10},                                   // rank 10 exactly
      {oneToTwenty, 95, 19},                                   // rank 19 exactly, not 20
      {oneToTwenty, 96, 20},                                   // rank ceil(19.2) = 20
      {oneToHundred, 95, 95},     {{0.5, 1.0, 4.5}, 50, 1.0},  // rank ceil(1.5) = 2
      {{0.5, 1.0, 4.5}, 95, 4.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.values.size() << " values, p" << row.percent);
    EXPECT_EQ(nearestRank(row.values, row.percent), row.expected);
  }
}

// The egress gateway has the times 0.5, 1.0 and 4.5: p50 takes rank ceil(1.5) = 2, so 1.0 s, and
// p95 rank ceil(2.85) = 3, so 4.5 s. The missing relay changes only the two counts. With no
// arrival at all the three times become dashes, and the ping run, which measured nothing, gets no
// row.
TEST(Convergence, SummaryCountsNeverApart) {
  const auto markdown = summaryMarkdown(convergenceReport());
  EXPECT_NE(
      markdown.find("\n\nTime for each change to reach the machines, from the server's "
                    "acceptance of the change, over every machine and run (p50 and p95 by "
                    "nearest rank over the machines that showed it; never: machines that did "
                    "not show it within the wait, left out of p50, p95 and max):\n\n"
                    "| scenario | change | arrived | never | p50 | p95 | max |\n"
                    "|---|---|---|---|---|---|---|\n"
                    "| egress | egress gateway | 3/4 | 1 | 1.0 s | 4.5 s | 4.5 s |\n"
                    "| egress | removal of egress gateway | 4/4 | 0 | 0.0 s | 0.0 s | 0.0 s |\n"
                    "| relay | relay | 1/2 | 1 | 2.0 s | 2.0 s | 2.0 s |\n"
                    "| relay | removal of relay | 0/2 | 2 | - | - | - |\n"
                    "\nLeft behind: nothing\n"),
      std::string::npos)
      << markdown;

  // A run that measured nothing adds no table.
  RunReport plain = convergenceReport();
  // With the changes gone from all runs, the introduction has to vanish together with the table,
  // not stand above an empty one.
  for (auto& each : plain.runs) {
    each.convergence.clear();
  }
  EXPECT_EQ(summaryMarkdown(plain).find("Time for each change"), std::string::npos);
}

// Two runs of the same entry of the list: their arrivals pooled.
RunReport repeatedReport() {
  auto report = convergenceReport();
  // Has the scenario and position of the first run, so both belong to one entry. It measures only
  // the gateway and not its removal, which leaves the removal with a single run's four arrivals.
  report.runs.push_back(
      run("egress", "egress-2", 0,
          {{"egress gateway",
            30,
            {at("node-egress", 2.0), at("alpha", 3.0), at("beta", 3.5), at("relay", 6.0)}}}));
  return report;
}

// Pooling joins the arrivals before ranking; it does not average the runs. The two runs alone have
// a p50 of 1.0 and 3.0, whose mean would be 2.0, while the pooled p50 is 3.0.
TEST(Convergence, RepeatsArePooledPerEntry) {
  const auto markdown = summaryMarkdown(repeatedReport());
  // 0.5 1.0 2.0 3.0 3.5 4.5 6.0: p50 rank 4, p95 rank ceil(6.65) = 7.
  EXPECT_NE(
      markdown.find("| egress | egress gateway | 7/8 | 1 | 3.0 s | 6.0 s | 6.0 s |\n"
                    "| egress | removal of egress gateway | 4/4 | 0 | 0.0 s | 0.0 s | 0.0 s |\n"
                    "| relay | relay | 1/2 | 1 |"),
      std::string::npos)
      << markdown;
}

// The machines stay in the order they were recorded, unlike in the HTML chart, which sorts them by
// arrival.
TEST(Convergence, JsonPerRunChangeAndMachine) {
  RunReport report;
  report.started = "2026-12-17T05:47:01Z";
  // The inputs exercise the edges of the format: 20.0004 and 1.23456 are rounded to three
  // decimals, giving 20.0 and 1.235, and the byte 0xff, which is not valid UTF-8, turns into the
  // replacement character.
  report.runs = {
      run("relay", "relay", 0,
          {{"relay", 20.0004, {at("relayed", 2.25), at("node\xff", 1.23456), never("egress")}}}),
      run("ping", "ping", 1, {}),
  };
  // A machine that never arrived keeps its entry with null seconds, and a run without changes
  // keeps an empty list, so a reader can tell "not reached" from "not measured".
  EXPECT_EQ(convergenceJson(report),
            R"({
  "started": "2026-12-17T05:47:01Z",
  "runs": [
    {
      "label": "relay",
      "scenario": "relay",
      "changes": [
        {
          "change": "relay",
          "waited_seconds": 20.0,
          "arrivals": [
            {
              "machine": "relayed",
              "seconds": 2.25
            },
            {
              "machine": "node�",
              "seconds": 1.235
            },
            {
              "machine": "egress",
              "seconds": null
            }
          ]
        }
      ]
    },
    {
      "label": "ping",
      "scenario": "ping",
      "changes": []
    }
  ]
}
)");
}

TEST(Convergence, WrittenWithTheOtherReports) {
  const test::TempDir tmp;
  // The folder does not exist yet, so open has to create it.
  const auto dir = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  const auto report = convergenceReport();
  EXPECT_TRUE(writeReports(report, *dir).empty());
  // The file must match the function's text byte for byte, which extends the format checked above
  // to what is on disk.
  EXPECT_EQ(tmp.read("run/convergence.json"), convergenceJson(report));
}

// Times are written in seconds with three decimals. When no machine showed a change, p50, p95 and
// max are left out and only the never count remains, as for the removal of relay.
TEST(Convergence, JunitPropertiesPerChange) {
  const test::TempDir tmp;
  const auto dir = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  pugi::xml_document doc;
  const auto xml = junitXml(convergenceReport(), *dir);
  // Parsing first proves that the XML is well formed despite the hostile machine name. The nodes
  // used below are handles into doc, which must outlive them.
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  const auto suite = doc.child("testsuites").child("testsuite");

  // Collects the pairs in document order and keeps duplicates, so the comparisons below also fix
  // the order of the properties. A missing element gives an empty node in pugixml, and so an empty
  // list.
  const auto properties = [&](const char* name) {
    std::vector<std::pair<std::string, std::string>> found;
    const auto testcase = suite.find_child_by_attribute("testcase", "name", name);
    for (const auto& property : testcase.child("properties").children("property")) {
      found.emplace_back(property.attribute("name").value(), property.attribute("value").value());
    }
    return found;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(properties("egress"), (Pairs{{"convergence.egress gateway.p50", "1.000"},
                                         {"convergence.egress gateway.p95", "4.500"},
                                         {"convergence.egress gateway.max", "4.500"},
                                         {"convergence.egress gateway.never", "1"},
                                         {"convergence.removal of egress gateway.p50", "0.000"},
                                         {"convergence.removal of egress gateway.p95", "0.000"},
                                         {"convergence.removal of egress gateway.max", "0.000"},
                                         {"convergence.removal of egress gateway.never", "0"}}));
  EXPECT_EQ(properties("relay"), (Pairs{{"convergence.relay.p50", "2.000"},
                                        {"convergence.relay.p95", "2.000"},
                                        {"convergence.relay.max", "2.000"},
                                        {"convergence.relay.never", "1"},
                                        {"convergence.removal of relay.never", "2"}}));
  const auto ping = suite.find_child_by_attribute("testcase", "name", "ping");
  EXPECT_FALSE(ping.child("properties"));
  // Properties come first in a test case, as JUnit readers expect.
  EXPECT_STREQ(suite.find_child_by_attribute("testcase", "name", "egress").first_child().name(),
               "properties");
}

// The SVG parts of the page with the given class, as XML documents.
std::vector<std::unique_ptr<pugi::xml_document>> svgs(const std::string& html,
                                                      const std::string& cls) {
  std::vector<std::unique_ptr<pugi::xml_document>> docs;
  // Takes each part up to the first closing tag after it, which relies on the charts not being
  // nested. Searching on from at + 1 finds the next chart.
  for (size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) {
    const auto end = html.find("</svg>", at);
    // An xml_document cannot be copied, and its nodes point into it; holding it by pointer lets
    // the vector grow without moving the document.
    auto doc = std::make_unique<pugi::xml_document>();
    // The 6 is the length of the closing tag, which belongs to the part.
    const auto part = html.substr(at, end + 6 - at);
    // Checked before the class is looked at, so a malformed chart of another class fails the test
    // too.
    EXPECT_TRUE(doc->load_string(part.c_str())) << part;
    if (cls == doc->child("svg").attribute("class").value()) {
      docs.push_back(std::move(doc));
    }
  }
  return docs;
}

// Machines that arrived come first, by time, and those that never did come last, whatever the
// order in the report.
TEST(Convergence, HtmlChartPerChangeInOrderOfArrival) {
  const auto html = htmlReport(convergenceReport());
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("alert(\"x\")"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;"),
            std::string::npos);
  // The first "http" on the page has to be the SVG namespace, which is a name and is not fetched;
  // a link placed before it would move the first match.
  EXPECT_EQ(html.find("http"), html.find("http://www.w3.org/2000/svg"))
      << "the page must not load anything";
  EXPECT_NE(html.find("<h3>egress: egress gateway</h3>\n<p class=\"spread\">3 of 4 machines "
                      "showed it: p50 1.0 s, p95 4.5 s, max 4.5 s, 1 never</p>"),
            std::string::npos);

  const auto charts = svgs(html, "arrivals");
  ASSERT_EQ(charts.size(), 4U);  // one per change of each run
  struct Expected {
    std::string run, change;
    std::vector<std::string> machines;  // in order of arrival
    std::vector<std::string> classes;
  };
  const std::vector<Expected> expected = {
      {"egress",
       "egress gateway",
       {"node-egress", "alpha", "beta", "relay"},
       {"arrival arrived", "arrival arrived", "arrival arrived", "arrival never"}},
      {"egress",
       "removal of egress gateway",
       {"alpha", "beta", "node-egress", "relay"},
       {"arrival arrived", "arrival arrived", "arrival arrived", "arrival arrived"}},
      {"relay", "relay", {kHostile, "egress"}, {"arrival arrived", "arrival never"}},
      {"relay", "removal of relay", {kHostile, "egress"}, {"arrival never", "arrival never"}},
  };
  // The charts follow the order of runs and changes in the report, so index i pairs each with its
  // row; the size asserted above keeps the index in range.
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto svg = charts[i]->child("svg");
    EXPECT_EQ(std::string(svg.attribute("data-run").value()), expected[i].run);
    EXPECT_EQ(std::string(svg.attribute("data-change").value()), expected[i].change);
    std::vector<std::string> machines;
    std::vector<std::string> classes;
    // Each machine is one group, and the order of the groups in the document is the order
    // compared.
    for (const auto& g : svg.children("g")) {
      machines.emplace_back(g.attribute("data-machine").value());
      classes.emplace_back(g.attribute("class").value());
    }
    EXPECT_EQ(machines, expected[i].machines);
    EXPECT_EQ(classes, expected[i].classes);
  }
  // The hostile name as the page's reader sees it: whole in the tooltip, cut
  // to 26 columns beside the bar.
  const auto hostile = charts[2]->child("svg").child("g");
  // pugixml decodes the entities, so the raw name is compared here, although the page holds it
  // escaped.
  EXPECT_EQ(std::string(hostile.child("title").text().get()), kHostile + ": 2.0 s");
  // Of the 29 characters the first 25 are kept, and the ellipsis makes the 26th column.
  EXPECT_EQ(std::string(hostile.child("text").text().get()), "<script>alert(\"x\")</scrip…");
  EXPECT_EQ(std::string(charts[0]->child("svg").child("g").child("text").text().get()),
            "node-egress");
  // A bar's length is its time on the chart's scale: 4.5 s of a 30 s wait.
  const auto beta =
      charts[0]->child("svg").find_child_by_attribute("g", "data-machine", "beta").child("rect");
  // Compared as text, so the width must be printed as a whole number.
  EXPECT_STREQ(beta.attribute("width").value(), "63");  // 420 * 4.5 / 30

  // One run per entry: no distribution across runs.
  EXPECT_TRUE(svgs(html, "distribution").empty());
}

// A distribution chart needs a change measured in at least two runs of the same entry. Each run
// becomes a group with one dot per arrival and a line marking its own p50, while the heading above
// gives the pooled numbers.
TEST(Convergence, HtmlDistributionAcrossRepeats) {
  const auto html = htmlReport(repeatedReport());
  const auto charts = svgs(html, "distribution");
  // Only the egress gateway was measured in both egress runs; its removal in
  // one of them, and the relay entry ran once.
  ASSERT_EQ(charts.size(), 1U);
  const auto svg = charts[0]->child("svg");
  EXPECT_STREQ(svg.attribute("data-scenario").value(), "egress");
  EXPECT_STREQ(svg.attribute("data-change").value(), "egress gateway");
  struct Row {
    std::string run;
    size_t dots;
    // Empty when all machines showed the change: the label is then absent, and the text of a
    // missing node reads as "".
    std::string never;
    std::string p50;
  };
  // Each run is ranked alone here: rank 2 of 0.5 1.0 4.5 is 1.0 s, and rank 2 of 2.0 3.0 3.5 6.0
  // is 3.0 s.
  const std::vector<Row> rows = {{"egress", 3, "1 never", "p50 1.0 s"},
                                 {"egress-2", 4, "", "p50 3.0 s"}};
  size_t i = 0;
  for (const auto& g : svg.children("g")) {
    // Stops before rows is read past its end if there are too many groups; the count after the
    // loop catches too few.
    ASSERT_LT(i, rows.size());
    EXPECT_EQ(std::string(g.attribute("data-run").value()), rows[i].run);
    size_t dots = 0;
    for ([[maybe_unused]] const auto& dot : g.children("circle")) {
      ++dots;
    }
    EXPECT_EQ(dots, rows[i].dots);
    EXPECT_EQ(std::string(g.find_child_by_attribute("text", "class", "never").text().get()),
              rows[i].never);
    EXPECT_EQ(std::string(g.child("line").child("title").text().get()), rows[i].p50);
    ++i;
  }
  EXPECT_EQ(i, rows.size());
  // The same pooled values as in the Markdown summary: seven arrivals out of eight, with p50 at
  // rank 4.
  EXPECT_NE(html.find("<h3>egress: egress gateway over 2 runs</h3>\n<p class=\"spread\">7 of 8 "
                      "machines showed it: p50 3.0 s, p95 6.0 s, max 6.0 s, 1 never</p>"),
            std::string::npos);
}

TEST(Convergence, LiveLineCountsTheMachines) {
  std::ostringstream out;
  {
    // The inner block ends the object's life before the output is read, so anything its destructor
    // does is over by then.
    TerminalProgress progress(out, 120);
    progress.started("egress", 3, 8);
    progress.converging("egress gateway", 4, 7);
    // The elapsed time is passed in and not slept, so the line still shows 0s. The bar has 20
    // cells, of which 12/30 * 20 = 8 are filled.
    progress.waiting(std::chrono::seconds(12), std::chrono::seconds(30));
    // A new count must keep the bar of the wait in progress, so both appear on the line.
    progress.converging("egress gateway", 5, 7);
    // The escape byte would let the text clear the screen; it is expected to come out as a space,
    // leaving a harmless "[2J".
    progress.step("checking the route\x1b[2J");
  }
  const std::string text = out.str();
  // Each redraw starts with a carriage return and an erase to the end of the line, so a shorter
  // text leaves no rest of a longer one.
  EXPECT_NE(text.find("\r\033[K  [3/8] egress  0s  waiting for egress gateway to spread 4/7 "
                      "machines"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\033[K  [3/8] egress  0s  waiting for egress gateway to spread "
                      "[########............] 12/30 s  5/7 machines"),
            std::string::npos)
      << text;
  // The next step replaces the count.
  EXPECT_NE(text.find("\r\033[K  [3/8] egress  0s  checking the route [2J"), std::string::npos)
      << text;

  std::ostringstream plain;
  PlainProgress quiet(plain);
  // The plain variant prints nothing for a count, which would otherwise add a line for each
  // update.
  quiet.converging("egress gateway", 4, 7);
  EXPECT_EQ(plain.str(), "");
}

}  // namespace
}  // namespace mw::suite
