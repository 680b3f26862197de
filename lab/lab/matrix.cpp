/*
 * Runs scenarios against the lab, both healthy and with faults put on it, and judges whether each
 * one printed the verdict it should. A MatrixCell pairs a scenario with its faults; runMatrix
 * picks the cells and takes them one after another through earlier scenarios, faults, the scenario
 * itself, healing and a reset. The outcome lands in a CellResult, which redReason judges, and the
 * HTML page, the Markdown text and the exit status all rest on that one judgment. The lab is
 * shared by all cells, so they cannot run side by side, and each one has to leave it healed for
 * the next.
 */
#include "lab/matrix.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "config/config.hpp"
#include "config/options.hpp"
#include "lab/api_faults.hpp"
#include "lab/environment.hpp"
#include "lab/machine_faults.hpp"
#include "meshward/api.hpp"
#include "remote/runner.hpp"
#include "suite/html_report.hpp"
#include "suite/progress.hpp"
#include "suite/runner.hpp"
#include "suite/summary.hpp"

namespace mw::lab {
namespace {

using Words = std::vector<std::string>;

// The control case: no faults, no machine to be named and nothing to run first. redReason expects
// true from it, where the cells with faults must print false.
MatrixCell healthy(const std::string& scenario) {
  return {scenario, {}, "", {}};
}

// Builds the fault in the word order of the fault command, machine first. onMachine("ping",
// "relay", {"drop-peer", "relayed"}) gives the words relay, drop-peer, relayed, and also stores
// relay as the machine that the ERROR records have to name.
MatrixCell onMachine(const std::string& scenario, const std::string& machine, Words kind,
                     Words before = {}) {
  Words words = {machine};
  words.insert(words.end(), kind.begin(), kind.end());
  return {scenario, {words}, machine, std::move(before)};
}

// The machine stays empty, because a fault of the server's API has no machine that the records
// could be asked to name.
MatrixCell onServer(const std::string& scenario, const std::string& kind,
                    const std::string& operation, Words before = {}) {
  return {scenario, {{"api", kind, operation}}, "", std::move(before)};
}

// The first word tells the two fault forms apart: "api KIND OPERATION" or "MACHINE KIND [ARG]".
// Code that reads the words by position has to ask this first, since the kind is the second word
// in both but the rest differs.
bool isApi(const Words& fault) {
  return !fault.empty() && fault.front() == "api";
}

// tm counts years from 1900 and months from 0, hence the two additions. The zero padding makes the
// folders sort by time. Two runs started within one second get the same name, and prepareOut then
// refuses the second once the first has written to it.
std::filesystem::path defaultFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return std::filesystem::path("meshward-matrix") /
         fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A character that continues a name or an address.
bool wordChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // hold. The hyphen counts as part of a name, so "gateway" is not found inside "node-gateway".
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// Whether word stands in text on its own: not inside a longer name
// ("relay" in "relayed") nor a longer address ("198.18.0.1" in "198.18.0.12").
bool wholeWord(std::string_view text, std::string_view word) {
  // A hit inside a longer name must not end the search. In "relayed via relay" the first hit, at
  // 0, is followed by "e" and fails; the search goes on from 1 and the hit at 12 stands alone.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    // A dot in front means that the hit is the tail of a longer dotted address or name.
    const bool startOk = at == 0 || (!wordChar(text[at - 1]) && text[at - 1] != '.');
    // A dot behind is ambiguous: it continues an address when a digit follows, and otherwise ends
    // a sentence. So "lost relay." names relay, while an address followed by ".5" does not match.
    const bool endOk =
        end == text.size() ||
        (!wordChar(text[end]) && !(text[end] == '.' && end + 1 < text.size() &&
                                   std::isdigit(static_cast<unsigned char>(text[end + 1])) != 0));
    if (startOk && endOk) {
      return true;
    }
  }
  return false;
}

std::expected<void, Error> writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // One check covers everything: if the file could not be opened, the stream is already in a
  // failed state, the write does nothing and flush reports it. Flushing here also brings out
  // errors that buffering would hide until the destructor.
  if (!out.flush()) {
    return std::unexpected(Error{"write " + path.string() + ": failed"});
  }
  return {};
}

// The matrix folder: made, or an empty directory.
std::expected<void, Error> prepareOut(const std::filesystem::path& folder) {
  std::error_code error;
  // symlink_status looks at the link itself, so a symbolic link is refused even when it points to
  // an empty directory.
  const auto status = std::filesystem::symlink_status(folder, error);
  if (std::filesystem::exists(status)) {
    // is_empty answers false when it cannot read the directory, so an unreadable folder is refused
    // as well. An empty folder matters because logs and reports of an earlier run would mix with
    // the new ones.
    if (!std::filesystem::is_directory(status) || !std::filesystem::is_empty(folder, error)) {
      return std::unexpected(
          Error{"matrix folder " + folder.string() + " is not an empty directory"});
    }
    return {};
  }
  // Makes missing parents too, which the default folder needs for its meshward-matrix part. It
  // returns false without an error code if the directory turned up in the meantime, hence the
  // second wording.
  if (!std::filesystem::create_directories(folder, error) || error) {
    return std::unexpected(Error{"create matrix folder " + folder.string() + ": " +
                                 (error ? error.message() : "failed")});
  }
  return {};
}

// The harness settings for the lab, as "meshward-lab env" hands them to meshward-test.
std::expected<config::Config, Error> labConfig(const Lab& lab, const std::string& home) {
  auto text = environment(lab, EnvFormat::Json);
  if (!text) {
    return std::unexpected(text.error());
  }
  // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object
  // either, so the next check catches both cases.
  const auto env = nlohmann::json::parse(*text, nullptr, false);
  if (!env.is_object()) {
    return std::unexpected(Error{"the lab's settings are not a JSON object"});
  }
  auto slots = config::optionSlots();
  config::LoaderInput input;
  input.options = config::commandLineOptions(slots).options;
  // Only the lab's settings: nothing from the caller's environment, .env or files.
  input.getenv = [env, home](const std::string& name) -> std::optional<std::string> {
    // HOME is the matrix folder, so a setting derived from it points there and not into the
    // caller's home.
    if (name == "HOME") {
      return home;
    }
    // A setting that is absent or not a JSON string is reported as unset.
    const auto it = env.find(name);
    return it != env.end() && it->is_string() ? std::optional(it->get<std::string>())
                                              : std::nullopt;
  };
  // Does nothing, so that loading cannot write to this process's environment.
  input.setenvIfUnset = [](const std::string&, const std::string&) {};
  // Points into the matrix folder, which prepareOut has just found empty or made, so no .env is
  // there to be read.
  input.dotenvPath = home + "/.env";
  auto loaded = config::load(input);
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  loaded->config.Server = "server";
  // The substitute cloud API is found through the environment, as the harness finds it.
  ::setenv("DIGITALOCEAN_API_URL", env.value("DIGITALOCEAN_API_URL", "").c_str(), 1);
  return loaded->config;
}

// Runs scenarios with the suite's runner into a folder of their own.
class ScenarioRunner {
 public:
  // Everything that stays the same across the matrix is fixed here; run() takes just the scenarios
  // and their folder.
  ScenarioRunner(config::Config config, std::string echo, scenarios::WaitMode wait,
                 std::chrono::seconds deadline)
      : config_(std::move(config)),
        echo_(std::move(echo)),
        wait_(wait),
        deadline_(deadline),
        progress_(std::cout),
        sleeper_(progress_) {}

  // If the folder cannot be opened, the error is noted and an empty report returned. Callers need
  // no separate check, as allTrue takes a report without runs for a failure.
  suite::RunReport run(const std::vector<std::string>& scenarios,
                       const std::filesystem::path& folder) {
    auto opened = suite::RunFolder::open(folder);
    if (!opened) {
      progress_.note("Error: " + opened.error().text);
      return {};
    }
    // The suite is built anew for each call, while the SSH runner, progress and sleeper it is
    // given last as long as this object.
    suite::Suite suite(config_, machines_, sleeper_, progress_);
    suite::RunPlan plan;
    plan.scenarios = scenarios;
    plan.echoService = echo_;
    plan.wait = wait_;
    plan.deadline = deadline_;
    return suite.run(plan, *opened);
  }

  suite::Progress& progress() { return progress_; }

 private:
  config::Config config_;
  std::string echo_;
  scenarios::WaitMode wait_;
  std::chrono::seconds deadline_;
  remote::SshRunner machines_;
  // Has to stay declared above sleeper_: members are built in the order of declaration, and
  // sleeper_ takes a reference to this one.
  suite::PlainProgress progress_;
  suite::ProgressSleeper sleeper_;
};

// A report without runs is no success; it is what run() returns when its folder could not be
// opened.
bool allTrue(const suite::RunReport& report) {
  return !report.runs.empty() && suite::allPassed(report);
}

// Puts the cell's faults on the lab.
std::expected<void, Error> putFaults(Lab& lab, const MatrixCell& cell) {
  // Stops at the first fault that fails and leaves the earlier ones in place. The caller therefore
  // has to call healFaults whether or not this succeeds.
  for (const auto& words : cell.faults) {
    const auto done = isApi(words)
                          ? faultApi(lab, words.at(1), words.size() > 2 ? words[2] : "")
                          : fault(lab, words.at(0), words.at(1), words.size() > 2 ? words[2] : "");
    if (!done) {
      return std::unexpected(errorf("fault {}: {}", fmt::join(words, " "), done.error().text));
    }
  }
  return {};
}

// Heals what the cell broke; the first error, if any.
std::string healFaults(Lab& lab, const MatrixCell& cell) {
  // Goes on after a failure so that the other targets still get healed, and keeps the first error,
  // as later ones may just follow from it.
  std::string problem;
  std::set<std::string> healed;
  for (const auto& words : cell.faults) {
    const std::string target = words.at(0);
    // Healing undoes all faults of a target at once, so a machine with two faults in the cell is
    // healed a single time.
    if (!healed.insert(target).second) {
      continue;
    }
    const auto done = target == "api" ? healApi(lab) : heal(lab, target);
    if (!done && problem.empty()) {
      problem = fmt::format("heal {}: {}", target, done.error().text);
    }
  }
  return problem;
}

// Scenarios that may leave gateways, a relay or the client's tunnel behind.
bool leavesGateways(const std::string& scenario) {
  // clean is in the list because its cells build gateways first and then hinder their removal.
  // ping and peerUpdate are not, and get a reset only if their run reports something left behind.
  return scenario == "egress" || scenario == "relay" || scenario == "ingress" ||
         scenario == "internetGateway" || scenario == "clean";
}

std::string machineList(const std::vector<std::string>& names) {
  return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// The table column, taken from the first fault alone and without operation or argument: "api
// refuse updatenode" falls under "api refuse", and "ingress loss 100" under "loss". The result has
// to match an entry of matrixColumns, or the cell is missing from the grid.
std::string MatrixCell::column() const {
  if (faults.empty()) {
    return "healthy";
  }
  const auto& first = faults.front();
  return isApi(first) ? "api " + first.at(1) : first.at(1);
}

// Used as the cell's name on the command line and as its folder, so it must be unique in the
// table. Examples are relay/interface-down@relay and egress/api-refuse-creategateway; several
// faults are joined by "+". A machine fault's argument is left out, so "loss 100" on ingress gives
// ping/loss@ingress, and two cells that differ just in the percentage would collide.
std::string MatrixCell::id() const {
  if (faults.empty()) {
    return scenario + "/healthy";
  }
  std::vector<std::string> parts;
  for (const auto& words : faults) {
    if (isApi(words)) {
      parts.push_back(fmt::format("{}", fmt::join(words, "-")));
    } else {
      parts.push_back(words.at(1) + "@" + words.at(0));
    }
  }
  return scenario + "/" + fmt::format("{}", fmt::join(parts, "+"));
}

// The wording for readers, with the arguments that id() drops: "loss 100 on ingress", or "after
// ingress: sshd-stop on extclient" for a cell with earlier scenarios.
std::string MatrixCell::describe() const {
  if (faults.empty()) {
    return "the healthy lab";
  }
  std::vector<std::string> parts;
  for (const auto& words : faults) {
    if (isApi(words)) {
      parts.push_back(fmt::format("{}", fmt::join(words, " ")));
    } else {
      std::string text = words.at(1);
      for (std::size_t i = 2; i < words.size(); ++i) {
        text += " " + words[i];
      }
      parts.push_back(text + " on " + words.at(0));
    }
  }
  const std::string text = fmt::format("{}", fmt::join(parts, ", "));
  return before.empty() ? text : fmt::format("after {}: {}", fmt::join(before, ", "), text);
}

// The order here is the order in which cells run and appear in the reports. Each scenario starts
// with its healthy cell, without which a false under a fault would prove little, as the scenario
// might print false anyway. The second list in two of the clean cells names what must run first,
// so that there is something to remove.
const std::vector<MatrixCell>& matrixCells() {
  static const std::vector<MatrixCell> cells = {
      healthy("ping"),
      onMachine("ping", "relayed", {"interface-down"}),
      onMachine("ping", "egress", {"sshd-stop"}),
      onMachine("ping", "relay", {"drop-peer", "relayed"}),
      onMachine("ping", "ingress", {"loss", "100"}),

      healthy("peerUpdate"),
      onMachine("peerUpdate", "egress", {"agent-stop"}),  // a peer of the moved host
      onMachine("peerUpdate", "server", {"agent-stop"}),  // the moved host itself
      onServer("peerUpdate", "refuse", "updatenode"),
      onServer("peerUpdate", "ignore", "updatenode"),

      healthy("egress"),
      onMachine("egress", "egress", {"agent-stop"}),
      onMachine("egress", "egress", {"no-forward"}),
      onMachine("egress", "relay", {"agent-stop"}),  // another machine of the mesh
      onServer("egress", "refuse", "creategateway"),
      onServer("egress", "ignore", "creategateway"),

      healthy("relay"),
      onMachine("relay", "relayed", {"agent-stop"}),
      onMachine("relay", "relay", {"interface-down"}),
      onServer("relay", "refuse", "createrelay"),
      onServer("relay", "ignore", "createrelay"),

      healthy("ingress"),
      onMachine("ingress", "extclient", {"sshd-stop"}),
      onMachine("ingress", "relayed", {"agent-stop"}),
      onServer("ingress", "refuse", "createingress"),
      onServer("ingress", "refuse", "createextclient"),
      onServer("ingress", "refuse", "extclientfile"),
      onServer("ingress", "strip-peer", "extclientfile"),

      healthy("internetGateway"),
      onMachine("internetGateway", "node-gateway", {"no-nat"}),
      onMachine("internetGateway", "node-gateway", {"no-forward"}),
      onMachine("internetGateway", "node-ingress", {"agent-stop"}),
      onServer("internetGateway", "ignore", "createinternetgateway"),

      healthy("clean"),
      onMachine("clean", "extclient", {"sshd-stop"}, {"ingress"}),
      onServer("clean", "refuse", "deletegateway", {"egress"}),
  };
  return cells;
}

// The columns from left to right. A new kind of fault needs its entry here, spelled as column()
// returns it; without one its cells still run, count and stand in the detailed list, but do not
// show in the grid.
const std::vector<std::string>& matrixColumns() {
  static const std::vector<std::string> columns = {
      "healthy", "interface-down", "sshd-stop",  "drop-peer",  "loss",           "no-forward",
      "no-nat",  "agent-stop",     "api refuse", "api ignore", "api strip-peer",
  };
  return columns;
}

// Takes scenario names and cell ids, mixed; no names means the whole table.
std::expected<std::vector<MatrixCell>, Error> selectCells(const std::vector<std::string>& names) {
  const auto& all = matrixCells();
  if (names.empty()) {
    return all;
  }
  // Collecting ids in a set makes overlapping names harmless: "relay" together with
  // "relay/healthy" selects the five relay cells once each.
  std::set<std::string> wanted;
  for (const auto& name : names) {
    bool known = false;
    for (const auto& cell : all) {
      if (cell.id() == name || cell.scenario == name) {
        wanted.insert(cell.id());
        known = true;
      }
    }
    // One unknown name fails the whole selection, before the lab has been touched, and the message
    // lists the valid ids.
    if (!known) {
      std::vector<std::string> ids;
      for (const auto& cell : all) {
        ids.push_back(cell.id());
      }
      return std::unexpected(errorf("unknown matrix cell {}; a scenario's name or one of: {}", name,
                                    fmt::join(ids, " ")));
    }
  }
  // Walks the table again instead of the set, so the cells run in table order and not
  // alphabetically or as typed.
  std::vector<MatrixCell> out;
  for (const auto& cell : all) {
    if (wanted.contains(cell.id())) {
      out.push_back(cell);
    }
  }
  return out;
}

// The one place that decides between red and green: an empty text means green. The order of the
// checks matters, since each relies on the ones before it having passed.
std::string redReason(const CellResult& result) {
  // Trouble in setting up or restoring the lab outranks the verdict, which says nothing reliable
  // about the fault in that case.
  if (!result.problem.empty()) {
    return result.problem;
  }
  if (!result.ran) {
    return "did not run";
  }
  // A healthy cell must print true and also log no ERROR record.
  if (result.cell.healthy()) {
    if (!result.passed) {
      return "false on the healthy lab";
    }
    if (!result.errors.empty()) {
      return "true with ERROR records";
    }
    return "";
  }
  if (result.passed) {
    return "true: the fault went unnoticed";
  }
  // Printing false is not enough under a fault; an ERROR record has to go with it.
  if (result.errors.empty()) {
    return "false without an ERROR record";
  }
  // The failure must also be pinned on the right machine. With the fault on relay and records that
  // mention just egress, the cell is red although it printed false. Cells with a server fault have
  // no machine and skip this.
  if (!result.cell.machine.empty() && std::find(result.named.begin(), result.named.end(),
                                                result.cell.machine) == result.named.end()) {
    return "false, but no ERROR record names " + result.cell.machine;
  }
  return "";
}

bool green(const CellResult& result) {
  return redReason(result).empty();
}

std::vector<std::string> namedMachines(
    const std::vector<suite::LogEntry>& records,
    const std::vector<std::pair<std::string, std::string>>& machines) {
  // Messages and attribute values go into one list, but each text is searched by itself, so a name
  // cannot arise from two texts joined together. Attribute keys are not searched.
  std::vector<std::string> texts;
  for (const auto& record : records) {
    texts.push_back(record.msg);
    for (const auto& [key, value] : record.attrs.items()) {
      texts.push_back(suite::attrText(value));
    }
  }
  std::vector<std::string> named;
  for (const auto& [name, address] : machines) {
    // Either the name or the address counts as naming the machine. The check for an empty address
    // keeps wholeWord from being asked for an empty word, which could match without any machine
    // being meant.
    const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return wholeWord(text, name) || (!address.empty() && wholeWord(text, address));
    });
    if (found) {
      named.push_back(name);
    }
  }
  return named;
}

namespace {

// Keeps a scenario that did not run apart from one that printed false, as passed is not set by a
// run in the first case.
std::string verdictText(const CellResult& result) {
  if (!result.ran) {
    return "not run";
  }
  return result.passed ? "true" : "false";
}

// The page with its {{...}} markers, which matrixHtml fills through replaced(). The started marker
// stands here twice, in the title and in the heading. The ids outcome, matrix and cells mark the
// three parts.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>meshward-lab matrix {{started}}</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 4px 6px; vertical-align: top; font-size: 13px; }
th { background: #eee; }
td.none { background: #fafafa; }
.run { display: block; margin: 2px 0; padding: 3px 5px; border-radius: 3px; color: #111;
       text-decoration: none; }
.green { background: #b7e4b0; }
.red { background: #f4a6a6; }
.small { font-size: 11px; color: #333; }
</style>
</head>
<body>
<h1>meshward-lab matrix {{started}}</h1>
<p id="outcome">{{outcome}}</p>
<table id="matrix">
<tr><th>scenario</th>{{columns}}</tr>
{{rows}}</table>
<h2>Cells</h2>
<table id="cells">
<tr><th>cell</th><th>fault</th><th>expected</th><th>printed</th><th>ERROR records name</th><th>verdict</th><th>time</th><th>log</th></tr>
{{cells}}</table>
</body>
</html>
)";

// Replaces the first occurrence alone, so a marker that stands twice needs two calls. A missing
// marker leaves the text as it was.
std::string replaced(std::string text, std::string_view key, const std::string& value) {
  const std::string marker = "{{" + std::string(key) + "}}";
  const auto at = text.find(marker);
  if (at != std::string::npos) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// Scenarios in the order of their first cell, so the rows follow the order of the run; a set would
// sort them by name.
std::vector<std::string> scenariosOf(const MatrixReport& report) {
  std::vector<std::string> out;
  for (const auto& result : report.cells) {
    if (std::find(out.begin(), out.end(), result.cell.scenario) == out.end()) {
      out.push_back(result.cell.scenario);
    }
  }
  return out;
}

// "3 of 4 cells green in 12.3 s".
std::string outcome(const MatrixReport& report) {
  const auto count = std::count_if(report.cells.begin(), report.cells.end(),
                                   [](const CellResult& r) { return green(r); });
  return fmt::format("{} of {} cells green in {}", count, report.cells.size(),
                     suite::formatSeconds(report.seconds));
}

// What a run shows in its table cell: where the fault was and what came of it.
std::string runLabel(const CellResult& result) {
  // The column heading already tells the kind of fault, so the label gives the rest: the operation
  // for the API, or the machine with its argument, as in "relay (relayed)" under drop-peer. A
  // healthy cell gets an empty label, which the callers test for before adding a colon.
  std::vector<std::string> parts;
  for (const auto& words : result.cell.faults) {
    if (isApi(words)) {
      parts.push_back(words.at(2));
    } else {
      // Skips machine and kind. This needs at least two words in the fault, which onMachine gives
      // as long as its kind is not empty.
      std::vector<std::string> arguments(words.begin() + 2, words.end());
      parts.push_back(arguments.empty()
                          ? words.at(0)
                          : fmt::format("{} ({})", words.at(0), fmt::join(arguments, " ")));
    }
  }
  std::string where = fmt::format("{}", fmt::join(parts, ", "));
  if (!result.cell.before.empty()) {
    where = fmt::format("after {}: {}", fmt::join(result.cell.before, ", "), where);
  }
  return where;
}

}  // namespace

// Builds the grid of scenarios and columns, then the detailed list, and puts both into kPage.
// Names, reasons and paths pass through escapeHtml before they join the markup; rows and cells are
// markup by then and must not be escaped again.
std::string matrixHtml(const MatrixReport& report) {
  using suite::escapeHtml;
  std::string columns;
  for (const auto& column : matrixColumns()) {
    columns += "<th>" + escapeHtml(column) + "</th>";
  }
  std::string rows;
  for (const auto& scenario : scenariosOf(report)) {
    rows += "<tr><th>" + escapeHtml(scenario) + "</th>";
    for (const auto& column : matrixColumns()) {
      std::string runs;
      for (const auto& result : report.cells) {
        // Several cells can share one place in the grid: both agent-stop cells of egress, on
        // egress and on relay, end up side by side in one table cell.
        if (result.cell.scenario != scenario || result.cell.column() != column) {
          continue;
        }
        const bool ok = green(result);
        const std::string label = runLabel(result);
        std::string text = (label.empty() ? "" : escapeHtml(label) + ": ") + "<b>" +
                           verdictText(result) + "</b> " + (ok ? "✓" : "✗");
        // For a healthy cell the names are shown just when there are some, since then they explain
        // why it is red.
        if (!result.cell.healthy() || !result.named.empty()) {
          text += "<br><span class=\"small\">names: " + escapeHtml(machineList(result.named)) +
                  "</span>";
        }
        if (!ok) {
          text += "<br><span class=\"small\">" + escapeHtml(redReason(result)) + "</span>";
        }
        const std::string klass = ok ? "run green" : "run red";
        const std::string title = escapeHtml(result.cell.id());
        // Without a log file there is nothing to link to, so the same box becomes a span instead
        // of a link.
        if (result.log.empty()) {
          runs += "<span class=\"" + klass + "\" title=\"" + title + "\">" + text + "</span>";
        } else {
          runs += "<a class=\"" + klass + "\" title=\"" + title + "\" href=\"" +
                  escapeHtml(result.log) + "\">" + text + "</a>";
        }
      }
      rows += runs.empty() ? "<td class=\"none\"></td>" : "<td>" + runs + "</td>";
    }
    rows += "</tr>\n";
  }
  std::string cells;
  for (const auto& result : report.cells) {
    const bool ok = green(result);
    // The expected column repeats the rule of redReason in words: true for a healthy cell, else
    // false, with the machine to be named if the cell has one.
    cells += fmt::format(
        "<tr class=\"{}\"><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>\n",
        ok ? "green" : "red", escapeHtml(result.cell.id()), escapeHtml(result.cell.describe()),
        result.cell.healthy() ? "true"
                              : escapeHtml("false" + (result.cell.machine.empty()
                                                          ? std::string()
                                                          : ", naming " + result.cell.machine)),
        verdictText(result), escapeHtml(machineList(result.named)),
        ok ? "green" : escapeHtml("red: " + redReason(result)),
        escapeHtml(suite::formatSeconds(result.seconds)),
        result.log.empty()
            ? ""
            : "<a href=\"" + escapeHtml(result.log) + "\">" + escapeHtml(result.log) + "</a>");
  }
  std::string page(kPage);
  page = replaced(page, "started", escapeHtml(report.started));
  // Repeated on purpose: the first call filled the title, this one fills the heading.
  page = replaced(page, "started", escapeHtml(report.started));
  page = replaced(page, "outcome", escapeHtml(outcome(report)));
  page = replaced(page, "columns", columns);
  page = replaced(page, "rows", rows);
  page = replaced(page, "cells", cells);
  return page;
}

// Holds the same results as the page, but leaves out grid columns that no cell of this run uses,
// which keeps the table narrow when a few cells were selected.
std::string matrixMarkdown(const MatrixReport& report) {
  using suite::markdownCell;
  std::string text =
      fmt::format("# meshward-lab matrix {}\n\n{}\n\n", report.started, outcome(report));
  text += "| scenario |";
  std::string rule = "|---|";
  std::vector<std::string> used;
  for (const auto& column : matrixColumns()) {
    const bool any = std::any_of(report.cells.begin(), report.cells.end(),
                                 [&](const CellResult& r) { return r.cell.column() == column; });
    if (any) {
      // Heading, rule and the list of used columns grow together, so that the rows below get the
      // same number of cells as the heading.
      used.push_back(column);
      text += " " + markdownCell(column) + " |";
      rule += "---|";
    }
  }
  text += "\n" + rule + "\n";
  for (const auto& scenario : scenariosOf(report)) {
    text += "| " + markdownCell(scenario) + " |";
    for (const auto& column : used) {
      std::vector<std::string> runs;
      for (const auto& result : report.cells) {
        if (result.cell.scenario == scenario && result.cell.column() == column) {
          const std::string label = runLabel(result);
          runs.push_back((label.empty() ? "" : label + ": ") + verdictText(result) +
                         (green(result) ? " ✓" : " ✗"));
        }
      }
      // Runs that share a place are joined by "; ", as a Markdown table cell has to stay on one
      // line.
      text += " " + markdownCell(fmt::format("{}", fmt::join(runs, "; "))) + " |";
    }
    text += "\n";
  }
  text +=
      "\n| cell | fault | printed | ERROR records name | verdict | time | log |\n"
      "|---|---|---|---|---|---|---|\n";
  for (const auto& result : report.cells) {
    text += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", markdownCell(result.cell.id()),
                        markdownCell(result.cell.describe()), verdictText(result),
                        markdownCell(machineList(result.named)),
                        green(result) ? "green" : markdownCell("red: " + redReason(result)),
                        suite::formatSeconds(result.seconds), markdownCell(result.log));
  }
  return text;
}

// Returns 0 when all cells are green, 1 when one is red or a report could not be written, and 2
// when the matrix could not start. The caller must hold the lab's lock, since this breaks and
// heals machines throughout.
int runMatrix(Lab& lab, const MatrixOptions& options) {
  // Selected before anything else, so a mistyped cell leaves neither a folder nor a change in the
  // lab.
  auto cells = selectCells(options.cells);
  if (!cells) {
    std::cerr << "Error: " << cells.error().text << "\n";
    return 2;
  }
  const std::filesystem::path out = options.out.empty() ? defaultFolder() : options.out;
  if (auto prepared = prepareOut(out); !prepared) {
    std::cerr << "Error: " << prepared.error().text << "\n";
    return 2;
  }
  // Absolute, because it serves as HOME and as part of the .env path in the settings, which should
  // not hang on the working directory.
  const auto home = std::filesystem::absolute(out);
  auto config = labConfig(lab, home.string());
  if (!config) {
    std::cerr << "Error: " << config.error().text << "\n";
    return 2;
  }
  meshward::SetCxt(config->Api, config->Masterkey);
  // The names and addresses that namedMachines looks for. The internet machine is left out, so it
  // is not listed as named.
  std::vector<std::pair<std::string, std::string>> machines;
  for (const auto& machine : lab.machines) {
    if (machine.role != Role::Internet) {
      machines.emplace_back(machine.name, machine.address);
    }
  }
  ScenarioRunner runner(*config, kInternetAddress, options.wait, options.deadline);
  auto& progress = runner.progress();
  progress.note("Matrix folder: " + out.string());

  MatrixReport report;
  report.started = suite::utcNow();
  // The steady clock measures durations, so setting the system clock during a run does not distort
  // them; the start time for the report comes from utcNow.
  const auto start = std::chrono::steady_clock::now();

  // The matrix starts from a healthy lab without gateways.
  (void)healApi(lab);
  // Serves as cleanup and as a test in one: if clean cannot print true on the lab without faults,
  // the results of the cells would mean nothing, so the matrix ends here.
  if (!allTrue(runner.run({"clean"}, out / "prepare"))) {
    std::cerr << "Error: the lab is not healthy: clean printed false (see "
              << (out / "prepare").string() << ")\n";
    return 2;
  }

  int index = 0;
  for (const auto& cell : *cells) {
    ++index;
    progress.note(
        fmt::format("cell {}/{}: {} ({})", index, cells->size(), cell.id(), cell.describe()));
    CellResult result;
    result.cell = cell;
    const auto folder = out / cell.id();
    const auto cellStart = std::chrono::steady_clock::now();
    bool ready = true;
    // The earlier scenarios run before the fault is put on and must succeed; otherwise the
    // scenario would have nothing to work on, such as the gateway that clean should remove.
    if (!cell.before.empty() && !allTrue(runner.run(cell.before, folder / "before"))) {
      result.problem =
          fmt::format("{} printed false before the fault", fmt::join(cell.before, ", "));
      ready = false;
    }
    // A failed step skips what builds on it, but not the healing and reset further down, so the
    // next cell still gets a usable lab.
    if (ready) {
      if (auto put = putFaults(lab, cell); !put) {
        result.problem = put.error().text;
        ready = false;
      }
    }
    // Declared outside the block because the reset below reads leftBehind; it stays empty if the
    // scenario was not started.
    suite::RunReport run;
    if (ready) {
      run = runner.run({cell.scenario}, folder / "run");
      if (!run.runs.empty()) {
        const auto& scenario = run.runs.front();
        result.ran = true;
        result.passed = scenario.passed;
        result.errors = scenario.errors;
        result.named = namedMachines(scenario.errors, machines);
        if (!scenario.logFile.empty()) {
          // Relative to the matrix folder, where matrix.html lies as well, so the links keep
          // working when the whole folder is moved.
          result.log = (std::filesystem::path(cell.id()) / "run" / scenario.logFile).string();
        }
      }
    }
    // Back to a healthy lab without gateways for the next cell.
    if (auto healed = healFaults(lab, cell); !healed.empty() && result.problem.empty()) {
      result.problem = "the lab could not be healed: " + healed;
    }
    // Comes after the healing, since clean could not do its work with the cell's faults still in
    // place.
    if (!cell.before.empty() || leavesGateways(cell.scenario) || !run.leftBehind.empty()) {
      // The order of the two conditions matters: clean has to run even if a problem is already
      // noted, and testing problem first would skip it.
      if (!allTrue(runner.run({"clean"}, folder / "reset")) && result.problem.empty()) {
        result.problem = "the lab could not be reset: clean printed false";
      }
    }
    // Includes the earlier scenarios, the healing and the reset, so it is longer than the
    // scenario's own time.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cellStart).count();
    progress.note(fmt::format("cell {}: {}", cell.id(),
                              green(result) ? "green" : "red: " + redReason(result)));
    // The result is moved away here, so nothing after this line may read it.
    report.cells.push_back(std::move(result));
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int status = std::all_of(report.cells.begin(), report.cells.end(),
                           [](const CellResult& r) { return green(r); })
                   ? 0
                   : 1;
  // Both files are attempted even if the first fails, and a failure turns the status to 1 although
  // all cells may be green.
  for (const auto& [name, text] :
       {std::pair<const char*, std::string>{"matrix.html", matrixHtml(report)},
        std::pair<const char*, std::string>{"matrix.md", matrixMarkdown(report)}}) {
    if (auto written = writeText(out / name, text); !written) {
      std::cerr << "Error: " << written.error().text << "\n";
      status = 1;
    }
  }
  // Printed whatever became of the files, so the results are on the terminal even when the folder
  // could not be written.
  std::cout << "\n"
            << matrixMarkdown(report) << "\nMatrix: " << (out / "matrix.html").string()
            << std::endl;
  return status;
}

}  // namespace mw::lab
