// The command tree of meshward-lab. kUsage below lists every command.
//
// Every command takes --name NAME (default $MESHWARD_LAB_NAME, else the
// default lab), the lab it works on, and --dir DIR (default
// $MESHWARD_LAB_DIR, else the lab's folder: /run/meshward-lab, or
// /run/meshward-lab-NAME), the folder where the lab keeps its keys and state.
// Commands that change a lab wait for its lock, or with --no-wait fail.

#include "lab_cli/command_line.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "lab/lab_lock.hpp"
#include "lab/lab_names.hpp"
#include "lab_cli/commands.hpp"

#ifndef MW_VERSION
#define MW_VERSION ""
#endif

namespace mw::labcli {
namespace {

constexpr std::string_view kUsage =
    "Usage: meshward-lab COMMAND [--name NAME] [--dir DIR] [--no-wait]\n"
    "\n"
    "Commands:\n"
    "  up [--hosts N] [--network NAME] [--ee true|false] [--delay SECONDS] [--machine-memory SIZE] "
    "[--machine-pids COUNT]\n"
    "                      stand the lab up (N extra mesh hosts, 0 to 244; default network\n"
    "                      harbor); with --delay, each machine applies a change SECONDS\n"
    "                      after the server took it, as a polling agent would (default 0:\n"
    "                      at once); each machine in a cgroup of its own (v2, else v1) with\n"
    "                      SIZE of memory (32M to 64G, default 64M) and COUNT processes and\n"
    "                      threads (32 to 65536, default 96); its /tmp 32 MiB, /root,\n"
    "                      /var/tmp, /var/log and /dev/shm 16 MiB each, /run 8 MiB,\n"
    "                      /etc/wireguard 1 MiB; the lab's folder a tmpfs of 32 MiB and\n"
    "                      1 MiB a machine\n"
    "  down                remove everything the lab made\n"
    "  status              machines, servers and faults\n"
    "  env [--config|--json] [--out FILE]\n"
    "                      shell exports (or a configuration file, or JSON) for meshward-test,\n"
    "                      printed or written to FILE (mode 0600)\n"
    "  fault MACHINE KIND [ARG]\n"
    "                      break a machine: interface-down, sshd-stop, drop-peer PEER,\n"
    "                      loss [PERCENT 0-100], no-forward, no-nat, agent-stop (the\n"
    "                      machine takes no more changes and keeps what it has),\n"
    "                      mtu BYTES (576-9000; longer packets through its uplink are\n"
    "                      dropped without an answer, except SSH to it on TCP port 22),\n"
    "                      leak PEER (the peer's mesh addresses are routed out of the\n"
    "                      uplink, around the tunnel), icmp-leak PEER (a policy rule sends\n"
    "                      ICMP to the peer's mesh addresses out of the uplink; ip route\n"
    "                      get still names the tunnel)\n"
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
    "                      meshward-matrix/<UTC time>; new, or an empty folder of yours that\n"
    "                      no one else may write); CELL: a scenario or a cell such as\n"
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
    "  echo [--address ADDRESS] [--port PORT] [--machine NAME=ADDRESS]...\n"
    "                      the echo service on the lab's internet machine; it counts the\n"
    "                      connections from ADDRESS as the machine NAME's\n"
    "\n"
    "NAME picks one of several labs side by side (1 to 8 lowercase letters and digits,\n"
    "starting with a letter); it defaults to $MESHWARD_LAB_NAME, else the default lab.\n"
    "DIR defaults to $MESHWARD_LAB_DIR, else /run/meshward-lab (-NAME for a named lab).\n"
    "A command that changes a lab waits while another one changes it; with --no-wait\n"
    "it fails instead.\n";

// Who may run a command: anyone, root, or root holding the lab's lock (a
// command that changes the lab waits while another one changes it).
enum class Access { Anyone, Root, Locked };

struct Command {
  CLI::App* app = nullptr;
  Access access = Access::Anyone;
  std::function<Status(const Target&)> run;
};

// The whole command line: the options every command takes, wherever they
// stand, and each command with its own.
struct CommandLine {
  CLI::App app{"", "meshward-lab"};
  std::string name;
  std::string dir;
  bool noWait = false;
  bool help = false;
  bool version = false;
  CLI::Option* nameOption = nullptr;
  CLI::Option* dirOption = nullptr;

  // The words after the command (a line has one command): a command that
  // takes none lets them by, as it always did.
  std::vector<std::string> words;
  UpArgs up;
  EnvArgs env;
  std::string envOut;
  CLI::Option* envOutOption = nullptr;
  MatrixArgs matrix;
  EchoArgs echo;
  std::vector<Command> commands;

  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CLI::App* add(const std::string& command, Access access,
                std::function<Status(const Target&)> run);
};

CLI::Option* last(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CommandLine::CommandLine() {
  // The help is kUsage, printed by run(); root's options are taken after
  // the command's name too.
  app.set_help_flag();
  app.fallthrough();
  app.require_subcommand(0, 1);
  nameOption = last(app.add_option("--name", name));
  dirOption = last(app.add_option("--dir", dir));
  last(app.add_flag("--no-wait", noWait));
  last(app.add_flag("-h,--help", help));
  last(app.add_flag("--version", version));

  auto* upApp = add("up", Access::Locked, [this](const Target& t) { return upCommand(t, up); });
  last(upApp->add_option("--hosts", up.hosts));
  last(upApp->add_option("--network", up.network));
  last(upApp->add_option("--ee", up.ee));
  last(upApp->add_option("--delay", up.delay));
  last(upApp->add_option("--machine-memory", up.machineMemory));
  last(upApp->add_option("--machine-pids", up.machinePids));

  add("down", Access::Locked, downCommand);
  add("status", Access::Anyone, statusCommand);

  auto* envApp = add("env", Access::Anyone, [this](const Target& t) {
    if (envOutOption->count() > 0) {
      env.out = envOut;
    }
    return envCommand(t, env);
  });
  last(envApp->add_flag("--config", env.config));
  last(envApp->add_flag("--json", env.json));
  envOutOption = last(envApp->add_option("--out", envOut));

  add("fault", Access::Locked, [this](const Target& t) { return faultCommand(t, words); });
  add("heal", Access::Locked, [this](const Target& t) { return healCommand(t, words); });
  add("ee", Access::Locked, [this](const Target& t) { return eeCommand(t, words); });

  auto* matrixApp = add("matrix", Access::Locked, [this](const Target& t) {
    matrix.cells = words;
    return matrixCommand(t, matrix);
  });
  last(matrixApp->add_option("--out", matrix.out));
  suite::addWaitOptions(*matrixApp, matrix.wait);

  add("serve", Access::Root, serveCommand);
  auto* echoApp = add("echo", Access::Anyone, [this](const Target&) { return echoCommand(echo); });
  last(echoApp->add_option("--address", echo.address));
  last(echoApp->add_option("--port", echo.port));
  last(echoApp->add_option("--machine", echo.machines));
}

CLI::App* CommandLine::add(const std::string& command, Access access,
                           std::function<Status(const Target&)> run) {
  auto* sub = app.add_subcommand(command);
  sub->add_option("words", words);
  commands.push_back({sub, access, std::move(run)});
  return sub;
}

// The one place where what went wrong is told: the help first where it
// helps, the "Error:" line, the line after it; exit status 1.
int finish(const Status& status) {
  if (status) {
    return *status;
  }
  const Failure& failure = status.error();
  if (failure.usage) {
    std::cerr << kUsage;
  }
  std::cerr << "Error: " << failure.text << "\n";
  if (!failure.after.empty()) {
    std::cerr << failure.after << "\n";
  }
  return 1;
}

// The value of --option, else of the environment variable when it is set and
// not empty, else fallback.
std::string setting(const CLI::Option* option, const std::string& value, const char* variable,
                    const std::string& fallback) {
  if (option->count() > 0) {
    return value;
  }
  const char* set = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe)
  return set != nullptr && *set != '\0' ? set : fallback;
}

// --version and --help, which answer before anything else: the exit status,
// or none to go on.
std::optional<int> answered(const CommandLine& line, bool command) {
  if (line.version) {
    std::cout << "meshward-lab " << MW_VERSION << "\n";
    return 0;
  }
  if (line.help || !command) {
    std::cout << kUsage;
    return line.help ? 0 : 1;
  }
  return std::nullopt;
}

// The lab the line names, its name checked.
std::expected<Target, Failure> target(const CommandLine& line) {
  Target out;
  out.name = setting(line.nameOption, line.name, "MESHWARD_LAB_NAME", "");
  if (auto valid = lab::checkLabName(out.name); !valid) {
    return fail(valid.error().text);
  }
  out.dir = setting(line.dirOption, line.dir, "MESHWARD_LAB_DIR", lab::defaultLabDir(out.name));
  return out;
}

// What the parser left over: an option no command takes, or a first word
// that is no command.
int leftOver(CommandLine& line, const std::vector<std::string>& rest) {
  for (const auto& arg : rest) {
    if (arg.starts_with("-") && arg.size() > 1) {
      return finish(fail("unknown option " + arg, true));
    }
  }
  if (auto status = answered(line, true)) {
    return *status;
  }
  if (auto lab = target(line); !lab) {
    return finish(std::unexpected(lab.error()));
  }
  return finish(fail("unknown command " + rest.front(), true));
}

Status runCommand(const Command& command, const Target& lab, const std::vector<std::string>& argv,
                  bool wait) {
  if (command.access != Access::Anyone && geteuid() != 0) {
    return fail("meshward-lab " + command.app->get_name() + " needs root");
  }
  // One command at a time changes a lab; it holds the lab's lock until it ends.
  std::optional<lab::LabLock> lock;
  if (command.access == Access::Locked) {
    auto taken = lab::lockLab(lab.name, argv, wait);
    if (!taken) {
      return fail(taken.error().text);
    }
    lock = std::move(*taken);
  }
  return command.run(lab);
}

}  // namespace

int run(int argc, char** argv) {
  CommandLine line;
  try {
    line.app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    return leftOver(line, line.app.remaining(true));
  } catch (const CLI::ArgumentMismatch& e) {
    // "--dir: 1 required TEXT missing"
    const std::string what = e.what();
    return finish(fail("option " + what.substr(0, what.find(':')) + " needs a value", true));
  } catch (const CLI::ParseError& e) {
    return finish(fail(e.what()));
  }
  const auto chosen = line.app.get_subcommands();
  if (auto status = answered(line, !chosen.empty())) {
    return *status;
  }
  const auto lab = target(line);
  if (!lab) {
    return finish(std::unexpected(lab.error()));
  }
  const auto command =
      std::find_if(line.commands.begin(), line.commands.end(),
                   [&](const Command& known) { return known.app == chosen.front(); });
  return finish(
      runCommand(*command, *lab, std::vector<std::string>(argv, argv + argc), !line.noWait));
}

}  // namespace mw::labcli
