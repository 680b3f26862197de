// The must-fail matrix's reports: each run links its log and shows its verdict.

#include <gtest/gtest.h>

#include <string>

#include "matrix/report.hpp"
#include "matrix_records.hpp"

namespace mw::matrixtest {
namespace {

using matrix::CellResult;

// One green and one red result go through both the HTML and the Markdown writer. The fragments
// searched for are whole links and table rows, so a change to either layout has to be repeated
// here.
TEST(MatrixReports, EachRunLinksItsLogAndShowsItsVerdict) {
  matrix::MatrixReport report;
  report.started = "2026-12-17T05:47:01Z";
  report.seconds = 75;
  CellResult ok;
  ok.cell = {"relay", {{"relay", "interface-down"}}, "relay", {}};
  ok.ran = true;
  ok.errors.push_back(record("failed to ping egress from relayed"));
  ok.named = {"egress", "relay"};
  ok.suspect = "relay";
  ok.suspectReason = "relayed routes egress through it and the pings through it fail";
  ok.log = "relay/interface-down@relay/relay.log";
  CellResult missed;
  missed.cell = {"relay", {{"api", "ignore", "createrelay"}}, "", {}};
  // The scenario passed although the server ignored createrelay, which makes the cell red. With no
  // suspect and no named machines set, it also covers how the reports show missing values.
  missed.ran = true;
  missed.passed = true;
  missed.log = "relay/api-ignore-createrelay/relay.log";
  report.cells = {ok, missed};

  const std::string html = matrix::matrixHtml(report);
  // Only the first result counts as green, and the 75 seconds are printed with one decimal.
  EXPECT_NE(html.find("<p id=\"outcome\">1 of 2 cells green in 75.0 s</p>"), std::string::npos)
      << html;
  // The link's title is the cell's id and its target the log path exactly as set above. A green
  // run shows the suspect but not the list of named machines.
  EXPECT_NE(html.find("<a class=\"run green\" title=\"relay/interface-down@relay\" "
                      "href=\"relay/interface-down@relay/relay.log\">relay: <b>false</b> ✓"
                      "<br><span class=\"small\">suspect: relay</span></a>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<a class=\"run red\" title=\"relay/api-ignore-createrelay\" "
                      "href=\"relay/api-ignore-createrelay/relay.log\">createrelay: <b>true</b> ✗"
                      "<br><span class=\"small\">names: none</span><br><span class=\"small\">"
                      "true: the fault went unnoticed</span></a>"),
            std::string::npos)
      << html;

  const std::string md = matrix::matrixMarkdown(report);
  // Only the faults present in the report become columns. An api fault's column leaves out the
  // operation, so createrelay appears in the cell's text, where a machine fault shows the machine.
  EXPECT_NE(md.find("| scenario | interface-down | api ignore |\n|---|---|---|\n"
                    "| relay | relay: false ✓ | createrelay: true ✗ |\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("| relay/interface-down@relay | interface-down on relay | false | relay "
                    "(relayed routes egress through it and the pings through it fail) | "
                    "egress, relay | green |"),
            std::string::npos)
      << md;
  // An empty suspect leaves its column blank, while an empty list of names is written as none. The
  // duration was left unset and prints as 0.0 s.
  EXPECT_NE(md.find("| relay/api-ignore-createrelay | api ignore createrelay | true |  | none | "
                    "red: true: the fault went unnoticed | 0.0 s | "
                    "relay/api-ignore-createrelay/relay.log |"),
            std::string::npos)
      << md;
}

}  // namespace
}  // namespace mw::matrixtest
