/*
 * Turns the words of a parsed command line into calls on the lab, and what comes back into an exit
 * status or a Failure. Commands that work on a standing lab load it first, so a missing lab is
 * reported before a mistake in their words; up, down, serve and echo load none. Numbers and
 * true/false values arrive as text and are checked here before they are passed on. Errors are
 * returned to the caller, not printed; only results go to standard output.
 */
#include "lab_cli/commands.hpp"

#include <exception>
#include <iostream>

#include "config/private_file.hpp"
#include "lab/api_faults.hpp"
#include "lab/daemon.hpp"
#include "lab/deploy.hpp"
#include "lab/environment.hpp"
#include "lab/layout.hpp"
#include "lab/machine_faults.hpp"
#include "matrix/run.hpp"

namespace mw::labcli {
namespace {

// 0 when done, else its error.
Status done(const std::expected<void, Error>& result) {
  if (!result) {
    return fail(result.error().text);
  }
  return 0;
}

// Exact match only: "True", "1" and "" give none, so a caller can tell a bad word from false.
std::optional<bool> parseBool(const std::string& text) {
  if (text == "true") {
    return true;
  }
  if (text == "false") {
    return false;
  }
  return std::nullopt;
}

// A whole number written out in decimal digits, nothing else.
std::optional<int> number(const std::string& text) {
  // Nine digits at most keep the value at 999999999 or less, within a 32-bit int, so std::stoi
  // cannot throw. The empty text needs its own test because find_first_not_of finds nothing wrong
  // in it. "007" gives 7; "-1" and "5s" give none.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(text);
}

std::expected<lab::Lab, Failure> loaded(const Target& target) {
  auto found = lab::loadLab(target.dir, target.name);
  if (!found) {
    return fail(found.error().text);
  }
  return std::move(*found);
}

}  // namespace

Status upCommand(const Target& target, const UpArgs& args) {
  lab::UpOptions options;
  options.name = target.name;
  options.dir = target.dir;
  options.network = args.network;
  const auto hosts = number(args.hosts);
  if (!hosts) {
    return fail("--hosts needs a number");
  }
  // Only the form was checked: 300 is passed on to lab::up as 300.
  options.extraHosts = *hosts;
  const auto delay = number(args.delay);
  if (!delay) {
    return fail("--delay needs a number of seconds");
  }
  options.delay = *delay;
  const auto ee = parseBool(args.ee);
  if (!ee) {
    return fail("--ee needs true or false");
  }
  options.enterprise = *ee;
  // Empty means the default: options.limits then keeps the value UpOptions starts with.
  if (!args.machineMemory.empty()) {
    const auto memory = lab::parseMachineMemory(args.machineMemory);
    if (!memory) {
      return fail(memory.error().text);
    }
    options.limits.memory = *memory;
  }
  if (!args.machinePids.empty()) {
    const auto pids = lab::parseMachinePids(args.machinePids);
    if (!pids) {
      return fail(pids.error().text);
    }
    options.limits.pids = *pids;
  }
  auto found = lab::up(options);
  if (!found) {
    // Built by hand because fail() leaves the line after the error empty. The returns above use
    // fail(), as nothing has been made by then.
    return std::unexpected(
        Failure{found.error().text, false,
                "Anything already made stays for a look; meshward-lab down removes it."});
  }
  std::cout << lab::status(*found);
  return 0;
}

Status downCommand(const Target& target) {
  const auto removed = lab::down(target.dir, target.name);
  if (!removed) {
    return fail(removed.error().text);
  }
  for (const auto& line : *removed) {
    std::cout << line << "\n";
  }
  return 0;
}

Status statusCommand(const Target& target) {
  auto found = loaded(target);
  if (!found) {
    return std::unexpected(found.error());
  }
  std::cout << lab::status(*found) << lab::apiFaultStatus(*found);
  return 0;
}

Status envCommand(const Target& target, const EnvArgs& args) {
  auto found = loaded(target);
  if (!found) {
    return std::unexpected(found.error());
  }
  // With both flags given, --json wins.
  const auto format = args.json     ? lab::EnvFormat::Json
                      : args.config ? lab::EnvFormat::Config
                                    : lab::EnvFormat::Shell;
  // The whole text exists before any output, so an error here leaves neither a file nor half the
  // exports.
  auto text = lab::environment(*found, format);
  if (!text) {
    return fail(text.error().text);
  }
  // The variables hold the lab's keys: a file of them is root's only.
  if (args.out) {
    return done(config::writePrivateFile(*args.out, *text));
  }
  std::cout << *text;
  return 0;
}

Status faultCommand(const Target& target, const std::vector<std::string>& words) {
  auto found = loaded(target);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (words.size() < 2 || words.size() > 3) {
    return fail("usage: meshward-lab fault MACHINE KIND [ARGUMENT]");
  }
  // A fault without an argument is passed on with "", as in "fault relay interface-down".
  const std::string argument = words.size() == 3 ? words[2] : "";
  // The word "api" is taken before machine names are looked at, here and in healCommand.
  if (words[0] == "api") {
    return done(lab::faultApi(*found, words[1], argument));
  }
  return done(lab::fault(*found, words[0], words[1], argument));
}

Status healCommand(const Target& target, const std::vector<std::string>& words) {
  auto found = loaded(target);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (words.size() != 1) {
    return fail("usage: meshward-lab heal MACHINE");
  }
  return done(words[0] == "api" ? lab::healApi(*found) : lab::heal(*found, words[0]));
}

Status eeCommand(const Target& target, const std::vector<std::string>& words) {
  auto found = loaded(target);
  if (!found) {
    return std::unexpected(found.error());
  }
  // A wrong count of words and a word that is no boolean both end as none, and so share one usage
  // line.
  const auto value = words.size() == 1 ? parseBool(words[0]) : std::nullopt;
  if (!value) {
    return fail("usage: meshward-lab ee true|false");
  }
  return done(lab::setEnterprise(*found, *value));
}

Status matrixCommand(const Target& target, const MatrixArgs& args) {
  auto found = loaded(target);
  if (!found) {
    return std::unexpected(found.error());
  }
  const auto wait = suite::waitOptions(args.wait);
  if (!wait) {
    return fail(wait.error().text);
  }
  matrix::MatrixOptions options;
  options.out = args.out;
  options.cells = args.cells;
  options.wait = wait->wait;
  options.deadline = wait->deadline;
  // Passed on unchanged, so the exit status can be 1 without an "Error:" line.
  return matrix::runMatrix(*found, options);
}

Status serveCommand(const Target& target) {
  return lab::serve(target.dir);
}

Status echoCommand(const EchoArgs& args) {
  int port = 80;
  try {
    port = std::stoi(args.port);
  } catch (const std::exception&) {
    return fail("bad port");
  }
  lab::MachineAddresses machines;
  for (const auto& machine : args.machines) {
    const auto equals = machine.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == machine.size()) {
      return fail("bad machine " + machine + " (NAME=ADDRESS)");
    }
    machines.emplace(machine.substr(equals + 1), machine.substr(0, equals));
  }
  return lab::echoService(args.address, port, machines);
}

}  // namespace mw::labcli
