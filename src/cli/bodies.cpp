#include "cli/bodies.hpp"

#include <functional>
#include <iostream>
#include <map>

#include "log/logger.hpp"
#include "remote/runner.hpp"
#include "scenarios/clean.hpp"
#include "scenarios/context.hpp"
#include "scenarios/discovery.hpp"
#include "scenarios/egress.hpp"
#include "scenarios/ingress.hpp"
#include "scenarios/internet_gateway.hpp"
#include "scenarios/peer_update.hpp"
#include "scenarios/ping.hpp"
#include "scenarios/relay.hpp"

namespace mw::cli {
namespace {

using scenarios::Context;

// A test scenario: its log name and the function that gives its result.
struct TestBody {
  const char* logName;
  std::function<bool(config::Config&, Context&)> run;
};

const std::map<std::string, TestBody>& testBodies() {
  static const std::map<std::string, TestBody> bodies = {
      {"clean",
       {"clean", [](config::Config& c, Context& x) { return scenarios::cleanNetwork(c, x); }}},
      {"egress",
       {"egress", [](config::Config& c, Context& x) { return scenarios::egresstest(c, x); }}},
      {"ingress",
       {"ingress", [](config::Config& c, Context& x) { return scenarios::ingresstest(c, x); }}},
      {"internetGateway",
       {"internetGateway",
        [](config::Config& c, Context& x) { return scenarios::internetGateway(c, x); }}},
      {"peerUpdate",
       {"peerupdate",
        [](config::Config& c, Context& x) { return scenarios::peerupdatetest(c, x); }}},
      {"ping", {"ping", [](config::Config& c, Context& x) { return scenarios::pingtest(c, x); }}},
      {"relay",
       {"relay", [](config::Config& c, Context& x) { return scenarios::relaytest(c, x); }}},
  };
  return bodies;
}

bool setupLog(const std::string& name, const CommandLine& line) {
  if (auto opened = log::setupLoging(name, line.debug); !opened) {
    std::cerr << "Error: " << opened.error().text << "\n";
    return false;
  }
  return true;
}

}  // namespace

int runBody(const CommandSpec& command, config::Config& config, const CommandLine& line) {
  remote::SshRunner runner;
  scenarios::RealSleeper sleeper;
  auto echoService = scenarios::echoServiceFromEnvironment();
  if (!echoService) {
    std::cerr << "Error: " << echoService.error().text << "\n";
    return 1;
  }
  Context context{runner, sleeper, *echoService};

  if (const auto it = testBodies().find(command.name); it != testBodies().end()) {
    if (!setupLog(it->second.logName, line)) {
      return 1;
    }
    if (command.name == "peerUpdate") {
      config.Server = line.server;
    }
    std::cout << (it->second.run(config, context) ? "true" : "false") << "\n";
    return 0;
  }
  if (command.name == "deleteEgressSnapshot") {
    if (!setupLog("deleteEgressSnapshot", line)) {
      return 1;
    }
    if (!scenarios::deleteEgressSnapshot(config)) {
      return 1;
    }
    std::cout << "deleteEgressSnapshot called\n";
    return 0;
  }
  if (command.name == "getapi" || command.name == "getmasterkey") {
    auto value = command.name == "getapi" ? scenarios::getAPI(config, context)
                                          : scenarios::getMasterkey(config, context);
    if (!value) {
      std::cerr << "Error: " << value.error().text << "\n";
      return 1;
    }
    std::cout << *value << "\n";
    return 0;
  }
  std::cerr << "Error: the " << command.name << " command has no body\n";
  return 1;
}

}  // namespace mw::cli
