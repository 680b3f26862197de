/*
 * Runs the scenario registered under a command's name and turns its outcome into printed output
 * and an exit code.
 */
#include "cli/bodies.hpp"

#include <iostream>

#include "log/logger.hpp"
#include "remote/runner.hpp"
#include "scenarios/context.hpp"
#include "scenarios/registry.hpp"

namespace mw::cli {
namespace {

using scenarios::Context;

}  // namespace

// Returns 1 so that a caller can print the error and leave in one statement.
int fail(std::string_view text, std::string_view after) {
  std::cerr << "Error: " << text << "\n" << after;
  return 1;
}

int runBody(const CommandSpec& command, config::Config& config, const CommandLine& line) {
  const scenarios::ScenarioEntry* entry = scenarios::findScenarioEntry(command.name);
  if (entry == nullptr) {
    return fail("the " + command.name + " command has no body");
  }
  remote::SshRunner runner;
  scenarios::RealSleeper sleeper;
  auto echoService = scenarios::echoServiceFromEnvironment();
  if (!echoService) {
    return fail(echoService.error().text);
  }
  Context context{runner, sleeper, *echoService};
  if (entry->opensLog) {
    if (auto opened = log::setupLoging(entry->logName, line.debug); !opened) {
      return fail(opened.error().text);
    }
  }
  if (entry->takesServer) {
    config.Server = line.server;
  }

  if (entry->isTest()) {
    // A false verdict still exits with 0: the answer is the printed word, and 1 is kept for
    // commands that could not do their work.
    std::cout << (entry->verdict(config, context) ? "true" : "false") << "\n";
    return 0;
  }
  auto value = entry->answer(config, context);
  if (!value) {
    // An error the body has already logged is not printed again.
    return entry->errorLogged ? 1 : fail(value.error().text);
  }
  std::cout << *value << "\n";
  return 0;
}

}  // namespace mw::cli
