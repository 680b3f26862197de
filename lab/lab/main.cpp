// meshward-lab: a meshward deployment on one machine, for running
// meshward-test without a cloud. kUsage below lists every command.
//
// Every command takes --name NAME (default $MESHWARD_LAB_NAME, else the
// default lab), the lab it works on, and --dir DIR (default
// $MESHWARD_LAB_DIR, else the lab's folder: /run/meshward-lab, or
// /run/meshward-lab-NAME), the folder where the lab keeps its keys and state.
// Commands that change a lab wait for its lock, or with --no-wait fail.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/private_file.hpp"
#include "config/process_guard.hpp"
#include "lab/api_faults.hpp"
#include "lab/daemon.hpp"
#include "lab/deploy.hpp"
#include "lab/environment.hpp"
#include "lab/lab_lock.hpp"
#include "lab/machine_faults.hpp"
#include "lab/matrix.hpp"

namespace {

// Goes to stdout when asked for and to stderr after a mistake on the command line. The words here,
// kCommands below and the two lists in split() are separate, so a new command or option has to be
// added to each place that concerns it.
constexpr std::string_view kUsage =
    "Usage: meshward-lab COMMAND [--name NAME] [--dir DIR] [--no-wait]\n"
    "\n"
    "Commands:\n"
    "  up [--hosts N] [--network NAME] [--ee true|false] [--delay SECONDS]\n"
    "                      stand the lab up (N extra mesh hosts; default network harbor);\n"
    "                      with --delay, each machine applies a change SECONDS after the\n"
    "                      server took it, as a polling agent would (default 0: at once)\n"
    "  down                remove everything the lab made\n"
    "  status              machines, servers and faults\n"
    "  env [--config|--json] [--out FILE]\n"
    "                      shell exports (or a configuration file, or JSON) for meshward-test,\n"
    "                      printed or written to FILE (mode 0600)\n"
    "  fault MACHINE KIND [ARG]\n"
    "                      break a machine: interface-down, sshd-stop, drop-peer PEER,\n"
    "                      loss [PERCENT 0-100], no-forward, no-nat, agent-stop (the\n"
    "                      machine takes no more changes and keeps what it has)\n"
    "  heal MACHINE        undo every fault of a machine (a stopped agent catches up at once)\n"
    "  fault api refuse OPERATION\n"
    "                      the server answers HTTP 500 to the operation and changes nothing\n"
    "  fault api ignore OPERATION\n"
    "                      the server answers 200 as if it made the change and changes nothing\n"
    "                      (operations that change something)\n"
    "  fault api strip-peer extclientfile\n"
    "                      the client-file download answers the file without its [Peer]\n"
    "  heal api            the server takes every request as usual again\n"
    "  ee true|false       what the server reports as Is_EE\n"
    "  matrix [--out DIR] [--wait converge|fixed] [--deadline SECONDS] [CELL...]\n"
    "                      run each scenario on the healthy lab and under each fault it must\n"
    "                      catch; write matrix.html and matrix.md to DIR (default\n"
    "                      meshward-matrix/<UTC time>); CELL: a scenario or a cell such as\n"
    "                      relay/interface-down@relay; the scenarios wait as meshward-suite's\n"
    "                      (default converge, deadline 120 s); exit status 1 on any red cell\n"
    "  --version           print the version and end\n"
    "\n"
    "OPERATION: getnodes, gethosts, updatenode, updatehost, getserverinfo, creategateway,\n"
    "deletegateway, createingress, deleteingress, createrelay, deleterelay,\n"
    "createinternetgateway, deleteinternetgateway, createextclient, extclientfile,\n"
    "getextclient.\n"
    "\n"
    "Started by the lab itself:\n"
    "  serve               the lab's daemon: the substitute servers and the machines' agents\n"
    "  echo [--address ADDRESS] [--port PORT]\n"
    "                      the echo service on the lab's internet machine\n"
    "\n"
    "NAME picks one of several labs side by side (1 to 8 lowercase letters and digits,\n"
    "starting with a letter); it defaults to $MESHWARD_LAB_NAME, else the default lab.\n"
    "DIR defaults to $MESHWARD_LAB_DIR, else /run/meshward-lab (-NAME for a named lab).\n"
    "A command that changes a lab waits while another one changes it; with --no-wait\n"
    "it fails instead.\n";

// The first words of every command above.
constexpr std::array<std::string_view, 10> kCommands = {"up",   "down", "status", "env",   "fault",
                                                        "heal", "ee",   "matrix", "serve", "echo"};

// Hands back the exit status 1, so that a caller can report and leave main in one statement:
// return fail(...).
int fail(const std::string& reason) {
  std::cerr << "Error: " << reason << "\n";
  return 1;
}

// Takes exactly the two lowercase words. "True", "1" or an empty text give nullopt, which lets the
// caller report a typo instead of reading it as false.
std::optional<bool> parseBool(const std::string& text) {
  if (text == "true") {
    return true;
  }
  if (text == "false") {
    return false;
  }
  return std::nullopt;
}

// The command line sorted into three kinds. words keeps the plain words in order, the command
// first; options keeps name and value pairs in the order given, repeats included; flags keeps the
// switches. The order between the kinds is lost, so "--name b up" and "up --name b" come out the
// same.
struct Arguments {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;
};

// Sorts the arguments without looking at which command they belong to. For example "fault relay
// loss 20 --name b --no-wait" gives the words fault, relay, loss, 20, the option pair (--name, b)
// and the flag --no-wait. On nullopt, error holds the reason.
std::optional<Arguments> split(const std::vector<std::string>& args, std::string& error) {
  static const std::vector<std::string> kValued = {"--dir",     "--hosts", "--network", "--ee",
                                                   "--address", "--port",  "--out",     "--delay",
                                                   "--name",    "--wait",  "--deadline"};
  static const std::vector<std::string> kFlags = {"--config", "--json",    "-h",
                                                  "--help",   "--version", "--no-wait"};
  Arguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::find(kValued.begin(), kValued.end(), arg) != kValued.end()) {
      // A valued option at the very end has nothing to take; without this check the read of the
      // next element would run past the vector.
      if (i + 1 >= args.size()) {
        error = "option " + arg + " needs a value";
        return std::nullopt;
      }
      // The increment consumes the value as well, so the loop does not see it again as a word. The
      // value is taken as it is, even when it starts with a dash.
      out.options.emplace_back(arg, args[++i]);
    } else if (std::find(kFlags.begin(), kFlags.end(), arg) != kFlags.end()) {
      out.flags.push_back(arg);
    } else if (arg.starts_with("-") && arg.size() > 1) {
      // Reached by anything dashed that is in neither list, so a misspelt option stops the command
      // before it does anything. A single "-" is let through as a plain word.
      error = "unknown option " + arg;
      return std::nullopt;
    } else {
      out.words.push_back(arg);
    }
  }
  return out;
}

// The loop runs to the end rather than stopping at the first match, so the last of several wins:
// "--name a --name b" gives b.
std::optional<std::string> option(const Arguments& args, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : args.options) {
    if (key == name) {
      value = text;
    }
  }
  return value;
}

// A whole number written out in decimal digits, nothing else.
std::optional<int> number(const std::string& text) {
  // Nine digits at most keeps std::stoi from overflowing: 999999999 fits a 32-bit int, while some
  // ten-digit numbers do not. Signs and spaces are refused too, so "-1" gives nullopt and callers
  // need no check for negative values.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(text);
}

bool flag(const Arguments& args, const std::string& name) {
  return std::find(args.flags.begin(), args.flags.end(), name) != args.flags.end();
}

// The value of --option, else of the environment variable when it is set and
// not empty, else fallback.
std::string setting(const Arguments& args, const std::string& name, const char* variable,
                    const std::string& fallback) {
  // An empty variable counts as unset, but an empty option does not: --name "" overrides
  // $MESHWARD_LAB_NAME and picks the default lab.
  const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe)
  return option(args, name).value_or(value != nullptr && *value != '\0' ? value : fallback);
}

// Whether the command changes the lab (and so takes its lock).
bool changesLab(const std::string& command) {
  // env and status are left out because they only read the lab, so they still answer while another
  // command holds the lock. serve and echo return from main before this is asked.
  return command == "up" || command == "down" || command == "fault" || command == "heal" ||
         command == "ee" || command == "matrix";
}

}  // namespace

// Commands branch off in the order of what they need. The version and the usage need nothing, echo
// needs neither root nor a lab, serve needs root but no lock, up and down need the lock but no
// loaded lab, and the rest work on a lab read from its folder. A new command belongs after the
// steps it relies on.
int main(int argc, char** argv) {
  // The lab holds its keys and tokens, and the daemon (this program too)
  // the server's master key: no core file, no reading its memory.
  mw::config::keepMemoryPrivate();
  std::string error;
  const auto args = split(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!args) {
    std::cerr << kUsage;
    return fail(error);
  }
  // Tested before the command, so --version works with no command at all and also wins over
  // --help.
  if (flag(*args, "--version")) {
    std::cout << "meshward-lab " << MW_VERSION << "\n";
    return 0;
  }
  // The usage is a success when it was asked for, and a mistake with status 1 when the command is
  // simply absent.
  if (flag(*args, "-h") || flag(*args, "--help") || args->words.empty()) {
    std::cout << kUsage;
    return args->words.empty() && !flag(*args, "-h") && !flag(*args, "--help") ? 1 : 0;
  }
  const std::string name = setting(*args, "--name", "MESHWARD_LAB_NAME", "");
  // The name is checked before defaultLabDir builds a folder path from it. This holds even when
  // --dir makes that default unnecessary, as the name is also passed on to the lock, up, down and
  // loadLab.
  if (auto valid = mw::lab::checkLabName(name); !valid) {
    return fail(valid.error().text);
  }
  const std::string dir = setting(*args, "--dir", "MESHWARD_LAB_DIR", mw::lab::defaultLabDir(name));
  const std::string& command = args->words.front();
  const std::vector<std::string> rest(args->words.begin() + 1, args->words.end());
  // Comes ahead of the root check and the lock, so a typo gets the usage text rather than "needs
  // root" or a wait. A new command has to be in kCommands or it is turned away here.
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
    std::cerr << kUsage;
    return fail("unknown command " + command);
  }

  if (command == "echo") {
    int port = 80;
    // std::stoi throws both for text that is no number and for one too large for an int; one
    // handler covers the two.
    try {
      port = std::stoi(option(*args, "--port").value_or("80"));
    } catch (const std::exception&) {
      return fail("bad port");
    }
    return mw::lab::echoService(option(*args, "--address").value_or("0.0.0.0"), port);
  }
  // env and status are let past here without root; whether they can read the lab is then up to
  // loadLab. The effective user counts, so sudo is enough.
  if (command != "env" && command != "status" && geteuid() != 0) {
    return fail("meshward-lab " + command + " needs root");
  }
  // Returns before the lock is taken: the daemon runs on, and holding the lock all that time would
  // keep every command that changes the lab waiting.
  if (command == "serve") {
    return mw::lab::serve(dir);
  }
  // One command at a time changes a lab; it holds the lab's lock until it ends.
  std::optional<mw::lab::LabLock> lock;
  if (changesLab(command)) {
    // The last argument says whether to wait for another holder; --no-wait turns it to false, and
    // a busy lab then ends the command with an error.
    auto taken = mw::lab::lockLab(name, std::vector<std::string>(argv, argv + argc),
                                  !flag(*args, "--no-wait"));
    if (!taken) {
      return fail(taken.error().text);
    }
    // Moved out of this block into the variable declared outside it, so that the lock lasts until
    // main returns and not just to the closing brace.
    lock = std::move(*taken);
  }
  // All options are parsed before up() is called, so a bad value ends the command with nothing
  // made. What is not given falls back to harbor, no extra hosts, no delay and enterprise true.
  if (command == "up") {
    mw::lab::UpOptions options;
    options.name = name;
    options.dir = dir;
    options.network = option(*args, "--network").value_or("harbor");
    const auto hosts = number(option(*args, "--hosts").value_or("0"));
    if (!hosts) {
      return fail("--hosts needs a number");
    }
    options.extraHosts = *hosts;
    const auto delay = number(option(*args, "--delay").value_or("0"));
    if (!delay) {
      return fail("--delay needs a number of seconds");
    }
    options.delay = *delay;
    const auto ee = parseBool(option(*args, "--ee").value_or("true"));
    if (!ee) {
      return fail("--ee needs true or false");
    }
    options.enterprise = *ee;
    auto lab = mw::lab::up(options);
    if (!lab) {
      // A failed start is not rolled back, so the message names the command that clears what was
      // made.
      std::cerr << "Error: " << lab.error().text << "\n"
                << "Anything already made stays for a look; meshward-lab down removes it.\n";
      return 1;
    }
    std::cout << mw::lab::status(*lab);
    return 0;
  }
  // Handled before loadLab, so removal does not depend on the lab's saved state being readable.
  if (command == "down") {
    const auto done = mw::lab::down(dir, name);
    if (!done) {
      return fail(done.error().text);
    }
    for (const auto& line : *done) {
      std::cout << line << "\n";
    }
    return 0;
  }

  auto lab = mw::lab::loadLab(dir, name);
  if (!lab) {
    return fail(lab.error().text);
  }
  if (command == "status") {
    std::cout << mw::lab::status(*lab) << mw::lab::apiFaultStatus(*lab);
    return 0;
  }
  if (command == "env") {
    // With both flags given, --json wins over --config.
    const auto format = flag(*args, "--json")     ? mw::lab::EnvFormat::Json
                        : flag(*args, "--config") ? mw::lab::EnvFormat::Config
                                                  : mw::lab::EnvFormat::Shell;
    auto text = mw::lab::environment(*lab, format);
    if (!text) {
      return fail(text.error().text);
    }
    // The variables hold the lab's keys: a file of them is root's only.
    if (const auto out = option(*args, "--out")) {
      auto written = mw::config::writePrivateFile(*out, *text);
      return written ? 0 : fail(written.error().text);
    }
    std::cout << *text;
    return 0;
  }
  if (command == "fault") {
    // Two words do for a fault without an argument, as in "relay interface-down"; three carry one,
    // as in "relay drop-peer relayed" or "api refuse updatenode".
    if (rest.size() < 2 || rest.size() > 3) {
      return fail("usage: meshward-lab fault MACHINE KIND [ARGUMENT]");
    }
    // "api" in the machine's place means the server's API, here and in heal, so a machine of that
    // name could not be reached by these commands.
    if (rest[0] == "api") {
      // An absent argument is passed as an empty string, and judging whether the kind needs one is
      // left to the called function.
      auto done = mw::lab::faultApi(*lab, rest[1], rest.size() == 3 ? rest[2] : "");
      return done ? 0 : fail(done.error().text);
    }
    auto done = mw::lab::fault(*lab, rest[0], rest[1], rest.size() == 3 ? rest[2] : "");
    return done ? 0 : fail(done.error().text);
  }
  if (command == "heal") {
    if (rest.size() != 1) {
      return fail("usage: meshward-lab heal MACHINE");
    }
    auto done = rest[0] == "api" ? mw::lab::healApi(*lab) : mw::lab::heal(*lab, rest[0]);
    return done ? 0 : fail(done.error().text);
  }
  if (command == "matrix") {
    mw::lab::MatrixOptions options;
    options.out = option(*args, "--out").value_or("");
    // The remaining words are cell names; with none, runMatrix takes the whole table.
    options.cells = rest;
    const std::string wait = option(*args, "--wait").value_or("converge");
    // Spelled out so that a mistyped mode is refused instead of quietly running as converge.
    if (wait != "converge" && wait != "fixed") {
      return fail("--wait takes converge or fixed, not " + wait);
    }
    options.wait =
        wait == "fixed" ? mw::scenarios::WaitMode::Fixed : mw::scenarios::WaitMode::Converge;
    const auto deadline = number(option(*args, "--deadline").value_or("120"));
    // number() accepts 0, which is a fine --delay for up but would leave the scenarios no time
    // here.
    if (!deadline || *deadline < 1) {
      return fail("--deadline needs a number of seconds, 1 or more");
    }
    options.deadline = std::chrono::seconds(*deadline);
    return mw::lab::runMatrix(*lab, options);
  }
  if (command == "ee") {
    // A missing or surplus word becomes nullopt just like a word that is not true or false, so one
    // message serves all of these.
    const auto value = rest.size() == 1 ? parseBool(rest[0]) : std::nullopt;
    if (!value) {
      return fail("usage: meshward-lab ee true|false");
    }
    auto done = mw::lab::setEnterprise(*lab, *value);
    return done ? 0 : fail(done.error().text);
  }
  std::cerr << kUsage;
  return fail("unknown command " + command);
}
