// meshward-fake-cloud: the substitute DigitalOcean API as a program for the
// lab.
//
//   meshward-fake-cloud [--address A] [--port P] [--token T | --token-file F] [--seed FILE]
//
// The token may also come from MW_FAKE_CLOUD_TOKEN. The seed file holds
// {"droplets": [...], "snapshots": [...]} in the API's record form. Once the
// socket listens, one line "listening on http://A:P" goes to standard output;
// SIGINT or SIGTERM ends the program.

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_cloud/fake_cloud.hpp"

namespace {

int usage(const std::string& problem) {
  std::cerr << "meshward-fake-cloud: " << problem << "\n"
            << "usage: meshward-fake-cloud [--address A] [--port P] [--token T | --token-file F]"
               " [--seed FILE]\n";
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string token;
  std::string seedPath;
  // Read at start-up, before any thread.
  if (const char* fromEnv = std::getenv("MW_FAKE_CLOUD_TOKEN")) {  // NOLINT(concurrency-mt-unsafe)
    token = fromEnv;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage("a substitute DigitalOcean API");
      return 0;
    }
    if (i + 1 >= argc) {
      return usage("missing value for " + arg);
    }
    const std::string value = argv[++i];
    if (arg == "--address") {
      address = value;
    } else if (arg == "--port") {
      try {
        port = std::stoi(value);
      } catch (const std::exception&) {
        return usage("bad port " + value);
      }
    } else if (arg == "--token") {
      token = value;
    } else if (arg == "--token-file") {
      if (!readFile(value, token)) {
        return usage("cannot read " + value);
      }
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
        token.pop_back();
      }
    } else if (arg == "--seed") {
      seedPath = value;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (token.empty()) {
    return usage("no token: give --token, --token-file or MW_FAKE_CLOUD_TOKEN");
  }

  // Signals are taken by sigwait below, never by a handler in another thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  mw::lab::FakeCloud cloud(token);
  if (!seedPath.empty()) {
    std::string text;
    if (!readFile(seedPath, text)) {
      return usage("cannot read " + seedPath);
    }
    const auto seed = nlohmann::json::parse(text, nullptr, false);
    if (!seed.is_object()) {
      return usage(seedPath + " is not a JSON object");
    }
    cloud.load(seed);
  }
  const auto bound = cloud.start(address, port);
  if (!bound) {
    std::cerr << "meshward-fake-cloud: " << bound.error() << "\n";
    return 1;
  }
  std::cout << "listening on " << cloud.url() << std::endl;
  int signal = 0;
  sigwait(&stopSignals, &signal);
  cloud.stop();
  return 0;
}
