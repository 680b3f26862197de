#pragma once
// What each meshward-lab command does once its command line is read: one
// function per command, returning the exit status or what went wrong.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "suite/wait_options.hpp"

namespace mw::labcli {

// What went wrong, as meshward-lab reports it: "Error: " and the text on
// standard error (after the help when usage is set), then the line after
// it, if any; the exit status is 1.
struct Failure {
  std::string text;
  bool usage = false;
  std::string after;
};

// A command's exit status, or what went wrong.
using Status = std::expected<int, Failure>;

inline std::unexpected<Failure> fail(std::string text, bool usage = false) {
  return std::unexpected(Failure{std::move(text), usage, ""});
}

// The lab a command works on.
struct Target {
  std::string name;  // checked: "" for the default lab
  std::string dir;   // where the lab keeps its keys and state
};

struct UpArgs {
  std::string hosts = "0";
  std::string network = "harbor";
  std::string ee = "true";
  std::string delay = "0";
  std::string machineMemory;  // "" for the default
  std::string machinePids;    // "" for the default
};

struct EnvArgs {
  bool config = false;
  bool json = false;
  std::optional<std::string> out;  // a file instead of standard output
};

struct MatrixArgs {
  std::string out;
  suite::WaitOptionValues wait;
  std::vector<std::string> cells;
};

struct EchoArgs {
  std::string address = "0.0.0.0";
  std::string port = "80";
  std::vector<std::string> machines;  // NAME=ADDRESS, each machine's uplink address
};

Status upCommand(const Target& target, const UpArgs& args);
Status downCommand(const Target& target);
Status statusCommand(const Target& target);
Status envCommand(const Target& target, const EnvArgs& args);
// words: MACHINE KIND [ARGUMENT], or api KIND OPERATION.
Status faultCommand(const Target& target, const std::vector<std::string>& words);
// words: MACHINE, or api.
Status healCommand(const Target& target, const std::vector<std::string>& words);
// words: true or false.
Status eeCommand(const Target& target, const std::vector<std::string>& words);
Status matrixCommand(const Target& target, const MatrixArgs& args);
Status serveCommand(const Target& target);
Status echoCommand(const EchoArgs& args);

}  // namespace mw::labcli
