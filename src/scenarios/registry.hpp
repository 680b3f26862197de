#pragma once
// Every scenario in one table: its name as typed, its log file, its help
// texts, whether it is a test or housekeeping, the function that runs it and
// its places in meshward-suite's default list. meshward-test's command tree
// and bodies, meshward-suite's list, checks and order, and the lab's matrix
// all read this table: a new scenario is its file and one row here.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

enum class ScenarioKind {
  Test,          // prints true or false
  Housekeeping,  // prints the value it was asked for, or fails
};

// A test's verdict.
using Verdict = std::function<bool(config::Config&, Context&)>;
// A housekeeping command's result line, or why there is none.
using Answer = std::function<std::expected<std::string, Error>(config::Config&, Context&)>;

struct ScenarioEntry {
  std::string name;     // as typed on the command line, e.g. "peerUpdate"
  std::string logName;  // its log file's name without ".log", e.g. "peerupdate"
  std::string usage;    // meshward-test's usage line; its first word is the name
  std::string shortHelp;
  std::string longHelp;
  ScenarioKind kind = ScenarioKind::Test;
  Verdict verdict;  // a test's
  Answer answer;    // a housekeeping command's
  // meshward-test: the command takes no positional argument.
  bool noArgs = false;
  // meshward-test: the command takes -s/--server (the host whose address moves).
  bool takesServer = false;
  // meshward-test: the command opens its log file before it runs (the
  // discovery commands write to standard error only).
  bool opensLog = true;
  // meshward-test: the answer's error is already in the log; no "Error:" line.
  bool errorLogged = false;
  // meshward-suite runs it (a test, or housekeeping that reads something).
  bool inSuite = true;
  // meshward-suite: the record a housekeeping answer leaves in the log, and
  // the attribute that carries the value ("" when the value is a credential
  // and only its finding is logged).
  std::string answerRecord;
  std::string answerKey;
  // Its places in meshward-suite's default list, counted from 0.
  std::vector<int> defaultPlaces;
  // It may leave gateways, a relay or the client's tunnel on the network.
  bool changesNetwork = false;

  [[nodiscard]] bool isTest() const { return kind == ScenarioKind::Test; }
};

// Every scenario, in meshward-suite's order: the default list's first, then the rest.
const std::vector<ScenarioEntry>& scenarioRegistry();
const ScenarioEntry* findScenarioEntry(std::string_view name);

// meshward-suite's default list, e.g. "clean", "ping", ..., "clean".
std::vector<std::string> defaultSuiteList();

}  // namespace mw::scenarios
