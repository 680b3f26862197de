// The suspects record of a failed run: its one line, shown first wherever a
// run's cause is shown, and the top suspect marked in report.html's grids.

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "suite/html_report.hpp"
#include "suite/junit.hpp"
#include "suite/progress.hpp"
#include "suite/record.hpp"
#include "suite/run_folder.hpp"
#include "suite/summary.hpp"
#include "support/temp_dir.hpp"

namespace mw::suite {
namespace {

// Builds a record as the log would hand it over. ordered_json keeps the keys in the order given,
// and causes list the attributes in that order.
LogEntry error(std::string msg, nlohmann::ordered_json attrs) {
  return LogEntry{"ERROR", std::move(msg), std::move(attrs)};
}

// A suspects record as a failing test logs it.
LogEntry suspects(const std::string& test, const std::string& top, const std::string& reason,
                  const std::vector<std::string>& ranking, const std::string& operation = "") {
  nlohmann::ordered_json attrs = {{"test", test}, {"top", top}, {"reason", reason}};
  // Without an operation the key is left out altogether, so the suspect line shows the name alone.
  if (!operation.empty()) {
    attrs["operation"] = operation;
  }
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    // Ranking keys count from 1: the first entry is "suspect1".
    attrs["suspect" + std::to_string(i + 1)] = ranking[i];
  }
  return error("suspects", attrs);
}

ScenarioRun run(std::string name, bool passed, double seconds) {
  // The braces fill ScenarioRun's fields in the order it declares them, so a field added or moved
  // there has to be followed here. The name is also used as the label, so these runs carry no
  // number.
  ScenarioRun out{name, name, passed, seconds, name + ".log", {}, {}, {}, -1, false, 0, {}};
  return out;
}

scenarios::PingObservation ping(std::string source, std::string destination, bool passed) {
  // The loss follows from the result, 0 or 100 percent. The address is the same for all pairs,
  // since these tests tell machines apart by name.
  return {std::move(source), "10.101.0.9", std::move(destination), passed ? 0 : 100, passed, ""};
}

// A false ping whose top suspect is a machine, a false relay whose top
// suspect is the server, a false dataplane where no one is singled out,
// a false egress without a suspects record and a passed clean.
RunReport suspectsReport() {
  RunReport report;
  // A fixed time, so the report is the same on each call.
  report.started = "2026-12-18T10:00:00Z";
  auto pingRun = run("ping", false, 40.5);
  const auto pingSuspects =
      suspects("ping", "relayed", "reached by none of its 6 peers and reaches none of them",
               {"relayed: reached by none of its 6 peers and reaches none of them",
                "relay: 2 of its 12 pairs fail"});
  // The suspects record stands last among the errors and again in its own field, as after a real
  // failing run below the cap.
  pingRun.errors = {error("failed to ping", {{"host", "alpha"}, {"destination", "relayed"}}),
                    pingSuspects};
  pingRun.suspects = pingSuspects;
  // relayed is both a source and a destination here, so its row and its column in the grid can
  // both be marked.
  pingRun.pings = {ping("alpha", "relayed", false), ping("relayed", "alpha", false),
                   ping("alpha", "beta", true)};

  auto relayRun = run("relay", false, 3.0);
  relayRun.errors = {error("relay not seen", {{"host", "beta"}})};
  // Past the cap on ERROR records: only the field holds it.
  relayRun.errorsDropped = 1;
  relayRun.suspects =
      suspects("relay", "server", "accepted createrelay and no machine shows the relay",
               {"server: accepted createrelay and no machine shows the relay"}, "createrelay");

  auto dataplaneRun = run("dataplane", false, 9.0);
  const auto none =
      suspects("dataplane", "none", "no single suspect: 3 independent pairs fail", {});
  // The suspects record is the sole error, so there is no first error left to show after it.
  dataplaneRun.errors = {none};
  dataplaneRun.suspects = none;

  auto egressRun = run("egress", false, 2.0);
  // No suspects field: the cause falls back to the first error alone.
  egressRun.errors = {error("no route", {{"host", "relay"}})};
  report.runs = {pingRun, relayRun, dataplaneRun, egressRun, run("clean", true, 0.3)};
  return report;
}

// The suspect line, then "; first error: " and the first record. Both summaries, the JUnit file,
// the page and the terminal must all show this same text.
const std::string kPingCause =
    "suspect: relayed (reached by none of its 6 peers and reaches none of them); first error: "
    "failed to ping (host=alpha, destination=relayed)";
const std::string kRelayCause =
    "suspect: server, createrelay (accepted createrelay and no machine shows the relay); first "
    "error: relay not seen (host=beta)";
const std::string kNoneCause = "no single suspect: 3 independent pairs fail";

TEST(Suspects, OneLine) {
  struct Row {
    std::string name;
    LogEntry record;
    std::string line;
  };
  // Each row takes something away: an empty reason loses its brackets, and a record with no keys
  // at all reads as "no single suspect" instead of failing.
  const std::vector<Row> rows = {
      {"a machine", suspects("ping", "relayed", "reached by none of its 6 peers", {}),
       "suspect: relayed (reached by none of its 6 peers)"},
      {"the server and its operation",
       suspects("relay", "server", "accepted createrelay and no machine shows the relay", {},
                "createrelay"),
       "suspect: server, createrelay (accepted createrelay and no machine shows the relay)"},
      {"no one", suspects("ping", "none", "no single suspect: 3 independent pairs fail", {}),
       "no single suspect: 3 independent pairs fail"},
      {"no reason", suspects("ping", "relayed", "", {}), "suspect: relayed"},
      {"nothing at all", error("suspects", nlohmann::ordered_json::object()), "no single suspect"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(suspectLine(row.record), row.line) << row.name;
  }
  // A ranking entry is split at its first ": ", so later ones stay in the reason: "server:
  // accepted it: twice" gives "server" and "accepted it: twice".
  const auto ranking = suspectRanking(
      suspects("ping", "relayed", "r", {"relayed: reached by none", "server: accepted it: twice"}));
  ASSERT_EQ(ranking.size(), 2U);
  EXPECT_EQ(ranking[1].who, "server");
  EXPECT_EQ(ranking[1].reason, "accepted it: twice");
}

TEST(Suspects, ShownFirstInSummaries) {
  const auto report = suspectsReport();
  const std::string markdown = summaryMarkdown(report);
  // Searched for as one piece, which also checks the order of the rows and that nothing stands
  // between them. A passed run leaves its cause cell empty.
  EXPECT_NE(markdown.find("| scenario | result | time | cause |\n"
                          "|---|---|---|---|\n"
                          "| ping | false | 40.5 s | " +
                          kPingCause +
                          " |\n"
                          "| relay | false | 3.0 s | " +
                          kRelayCause +
                          " |\n"
                          "| dataplane | false | 9.0 s | no single suspect: 3 independent pairs "
                          "fail |\n"
                          "| egress | false | 2.0 s | no route (host=relay) |\n"
                          "| clean | true | 0.3 s |  |\n"),
            std::string::npos)
      << markdown;

  const std::string text = summaryText(report, false);
  // Columns are as wide as their longest cell plus two spaces: "dataplane" has 9 characters, so
  // results start at column 12. The passed row ends after its time, with no padding behind it.
  EXPECT_NE(text.find("scenario   result  time    cause\n"
                      "ping       false   40.5 s  " +
                      kPingCause +
                      "\n"
                      "relay      false   3.0 s   " +
                      kRelayCause +
                      "\n"
                      "dataplane  false   9.0 s   no single suspect: 3 independent pairs fail\n"
                      "egress     false   2.0 s   no route (host=relay)\n"
                      "clean      true    0.3 s\n"),
            std::string::npos)
      << text;
}

TEST(Suspects, ShownFirstInJunitAndTheReport) {
  const auto report = suspectsReport();
  const test::TempDir tmp;
  const auto dir = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(dir.has_value());
  pugi::xml_document doc;
  // Parsed rather than searched as text, so escaping and attribute order in the XML don't matter.
  ASSERT_TRUE(doc.load_string(junitXml(report, *dir).c_str()));
  const auto suite = doc.child("testsuites").child("testsuite");
  struct Row {
    std::string name, time, message;
  };
  const std::vector<Row> rows = {{"ping", "40.5 s", kPingCause},
                                 {"relay", "3.0 s", kRelayCause},
                                 {"dataplane", "9.0 s", kNoneCause},
                                 {"egress", "2.0 s", "no route (host=relay)"}};
  const std::string html = htmlReport(report);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // pugixml returns an empty node when something isn't found and an empty string as its value,
    // so a missing testcase or failure shows up as a wrong message, not as a crash.
    EXPECT_EQ(std::string(suite.find_child_by_attribute("testcase", "name", row.name.c_str())
                              .child("failure")
                              .attribute("message")
                              .value()),
              row.message);
    // The page is compared as text, so the cells have to be adjacent and in this order.
    EXPECT_NE(html.find("<td>" + row.name + "</td><td class=\"false\">false</td><td>" + row.time +
                        "</td><td>" + row.message + "</td>"),
              std::string::npos);
  }
  EXPECT_FALSE(suite.find_child_by_attribute("testcase", "name", "clean").child("failure"));
}

TEST(Suspects, ShownFirstAtTheEndOfEachRun) {
  const auto report = suspectsReport();
  std::ostringstream plain;
  {
    PlainProgress progress(plain);
    for (int i = 0; i < 5; ++i) {
      progress.finished(report.runs[static_cast<std::size_t>(i)], i + 1, 5);
    }
  }
  // The plain view ends a line with the suspect alone, without the first error. egress has no
  // suspects record, so its line stops at the time.
  EXPECT_EQ(plain.str(),
            "[1/5] ping false 40.5 s  suspect: relayed (reached by none of its 6 peers and "
            "reaches none of them)\n"
            "[2/5] relay false 3.0 s  suspect: server, createrelay (accepted createrelay and no "
            "machine shows the relay)\n"
            "[3/5] dataplane false 9.0 s  no single suspect: 3 independent pairs fail\n"
            "[4/5] egress false 2.0 s\n"
            "[5/5] clean true 0.3 s\n");

  std::ostringstream terminal;
  {
    // 400 is far more than the longest line expected here, and the causes are expected in full.
    TerminalProgress progress(terminal, 400);
    for (int i = 0; i < 5; ++i) {
      progress.finished(report.runs[static_cast<std::size_t>(i)], i + 1, 5);
    }
  }
  // "\r\033[K" goes back to the start of the line and clears it, so each result replaces what
  // stood there before. Unlike the plain view, this one adds the first error, and shows it for
  // egress too.
  EXPECT_EQ(terminal.str(),
            "\r\033[K✗ [1/5] ping  40.5 s  " + kPingCause + "\n\r\033[K✗ [2/5] relay  3.0 s  " +
                kRelayCause +
                "\n"
                "\r\033[K✗ [3/5] dataplane  9.0 s  no single suspect: 3 independent pairs fail\n"
                "\r\033[K✗ [4/5] egress  2.0 s  no route (host=relay)\n"
                "\r\033[K✓ [5/5] clean  0.3 s\n");
}

// The SVG of the grid of a run in the page, as a document.
bool gridOf(const std::string& html, const std::string& svgClass, pugi::xml_document& doc) {
  // Takes the first grid with this class in the page; when there is none, doc stays as it was.
  const auto at = html.find("<svg class=\"" + svgClass + "\"");
  if (at == std::string::npos) {
    return false;
  }
  const auto end = html.find("</svg>", at);
  // "</svg>" has 6 characters, so adding 6 keeps the closing tag, without which the piece wouldn't
  // parse. The first closing tag ends the piece, so a grid can't hold another svg.
  return static_cast<bool>(doc.load_string(html.substr(at, end + 6 - at).c_str()));
}

// What a grid shows of its top suspect, gathered so that one comparison per field tells whether it
// is marked.
struct Marks {
  std::string suspect;  // the svg's data-suspect
  std::vector<std::string> sources, destinations, tints;
  bool legend;
};

Marks marksOf(const std::string& html, const std::string& svgClass, const std::string& legend) {
  pugi::xml_document doc;
  EXPECT_TRUE(gridOf(html, svgClass, doc)) << html;
  const auto svg = doc.child("svg");
  Marks marks{
      svg.attribute("data-suspect").value(), {}, {}, {}, html.find(legend) != std::string::npos};
  for (const auto& text : svg.children("text")) {
    const std::string cls = text.attribute("class").value();
    // The class attribute is compared whole, so another class or another order of the two words
    // wouldn't count. Only direct children of the svg are looked at, here and for the rects.
    if (cls == "source suspect") {
      marks.sources.emplace_back(text.text().get());
    } else if (cls == "destination suspect") {
      marks.destinations.emplace_back(text.text().get());
    }
  }
  for (const auto& rect : svg.children("rect")) {
    const std::string cls = rect.attribute("class").value();
    if (cls == "suspect row" || cls == "suspect column" || cls == "suspect outline") {
      // Kept in document order, which the tests compare as well.
      marks.tints.push_back(cls);
    }
  }
  return marks;
}

TEST(Suspects, TopSuspectMarkedInTheGrids) {
  const std::string legend = "<p class=\"legend suspect\">marked: the top suspect, relayed</p>";
  struct Row {
    std::string top;
    bool marked;
  };
  // Just the first names a machine in the grid. The server and "none" aren't machines there, and
  // gamma took no part in the pings, so none of the three may leave a mark.
  const std::vector<Row> rows = {
      {"relayed", true}, {"server", false}, {"none", false}, {"gamma", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.top);
    auto report = suspectsReport();
    // Replaces the field alone: the errors still hold the old record naming relayed, so the
    // unmarked rows also show that the grid goes by the field.
    report.runs[0].suspects = suspects("ping", row.top, "reason", {});
    const auto marks = marksOf(htmlReport(report), "matrix", legend);
    if (row.marked) {
      EXPECT_EQ(marks.suspect, "relayed");
      EXPECT_EQ(marks.sources, std::vector<std::string>{"relayed"});
      EXPECT_EQ(marks.destinations, std::vector<std::string>{"relayed"});
      // As source and destination, relayed gets both a row and a column tint, with two outlines.
      EXPECT_EQ(marks.tints, (std::vector<std::string>{"suspect outline", "suspect outline",
                                                       "suspect row", "suspect column"}));
      EXPECT_TRUE(marks.legend);
    } else {
      EXPECT_EQ(marks.suspect, "");
      EXPECT_TRUE(marks.sources.empty());
      EXPECT_TRUE(marks.destinations.empty());
      EXPECT_TRUE(marks.tints.empty());
      EXPECT_FALSE(marks.legend);
    }
  }

  // The data plane grid: a suspect that is only ever a destination.
  auto dataplane = run("dataplane", false, 9.0);
  scenarios::DataplaneObservation pair;
  pair.source = "alpha";
  pair.destination = "relayed";
  // One pair, alpha to relayed: the suspect has no row of its own, so the source mark and the row
  // tint are absent and one outline is left.
  dataplane.dataplane = {pair};
  dataplane.suspects = suspects("dataplane", "relayed", "reason", {});
  RunReport report;
  report.runs = {dataplane};
  const auto marks = marksOf(htmlReport(report), "dataplane", legend);
  EXPECT_EQ(marks.suspect, "relayed");
  EXPECT_TRUE(marks.sources.empty());
  EXPECT_EQ(marks.destinations, std::vector<std::string>{"relayed"});
  EXPECT_EQ(marks.tints, (std::vector<std::string>{"suspect outline", "suspect column"}));
  EXPECT_TRUE(marks.legend);
}

}  // namespace
}  // namespace mw::suite
