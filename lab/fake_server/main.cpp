// meshward-fake-server: the substitute management server as a process.
//
//   meshward-fake-server [--address ADDR] [--port PORT] [--master-key-file FILE]
//                        [--seed FILE] [--state-out FILE]
//
// The master key comes from --master-key-file when given, else from the
// environment variable MESHWARD_MASTER_KEY; there is no built-in key. Once it
// listens it prints "listening on http://ADDR:PORT" on standard output. It
// runs until SIGINT or SIGTERM.

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/private_file.hpp"
#include "fake_server/fake_server.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: meshward-fake-server [--address ADDR] [--port PORT] [--master-key-file FILE]\n"
    "                            [--seed FILE] [--state-out FILE]\n"
    "The master key is read from FILE, or else from MESHWARD_MASTER_KEY.\n";

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;
  std::optional<std::string> keyFile;
  std::optional<std::string> seed;
  std::optional<std::string> stateOut;
  bool help = false;
};

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& reason) {
  std::cerr << "Error: " << reason << "\n";
  return 1;
}

// Sets error only when the file can't be opened; an empty file gives an empty string, not nullopt.
std::optional<std::string> readFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = mw::systemError("open", path, errno).text;
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads options in pairs: for "--port 8080" the name is at i and ++i takes the value, so the loop
// goes on after both. A repeated option keeps its last value. Help ends parsing at once, so later
// arguments go unchecked.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return options;
    }
    // Runs before the name is looked up, so an unknown option in last place is also reported as
    // needing a value.
    if (i + 1 >= args.size()) {
      error = arg.starts_with("--") ? fmt::format("option {} needs a value", arg)
                                    : fmt::format("unknown argument {}", arg);
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // strtol leaves end at the first character it can't use, so "80x" fails on the 'x'. An empty
      // value needs its own test: end would point at the NUL and the port would pass as 0.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        error = fmt::format("invalid port {}", value);
        return std::nullopt;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--master-key-file") {
      options.keyFile = value;
    } else if (arg == "--seed") {
      options.seed = value;
    } else if (arg == "--state-out") {
      options.stateOut = value;
    } else {
      error = fmt::format("unknown option {}", arg);
      return std::nullopt;
    }
  }
  return options;
}

// Drops the line end an editor or echo leaves in a key file: "abc\r\n" becomes "abc". Spaces stay
// part of the key.
std::string trimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = parse(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::cerr << kUsage;
    return fail(error);
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }

  // Read before any thread starts.
  const char* env = std::getenv("MESHWARD_MASTER_KEY");  // NOLINT(concurrency-mt-unsafe)
  std::string key;
  // A given key file wins even when it is empty: the key then stays empty and startup fails,
  // without falling back to the environment.
  if (options->keyFile) {
    const auto text = readFile(*options->keyFile, error);
    if (!text) {
      return fail(error);
    }
    key = trimLineEnd(*text);
  } else if (env != nullptr) {
    key = env;
  }
  if (key.empty()) {
    return fail("no master key: set MESHWARD_MASTER_KEY or give --master-key-file");
  }

  mw::lab::MeshState state;
  if (options->seed) {
    const auto text = readFile(*options->seed, error);
    if (!text) {
      return fail(error);
    }
    auto loaded = mw::lab::MeshState::fromJson(*text);
    if (!loaded) {
      return fail(loaded.error().text);
    }
    state = std::move(*loaded);
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask, so neither signal can end the process by its default action in
  // a server thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mw::lab::FakeServer server(key, std::move(state));
  if (options->stateOut) {
    // The lambda holds its own copy of the path, because the listener outlives this block; server
    // is captured by reference and must outlive the listener.
    const std::string path = *options->stateOut;
    const auto save = [&server, path] {
      // The text is made under the state lock and written after its release. Listeners run outside
      // that lock, which isn't recursive, so taking it here doesn't deadlock.
      const std::string text =
          server.withState([](mw::lab::MeshState& st) { return st.toJson().dump(2) + "\n"; });
      // The state holds the hosts' private keys.
      if (auto written = mw::config::writePrivateFile(path, text); !written) {
        // A failed write is only reported; the server keeps running.
        std::cerr << "Error: " << written.error().text << "\n";
      }
    };
    // Listeners hear only of changes, so this first call writes the starting state. Registering
    // before start() means no API change goes unsaved.
    save();
    server.addChangeListener([save](const mw::lab::Change&) { save(); });
  }
  const auto port = server.start(options->address, options->port);
  if (!port) {
    return fail(port.error().text);
  }
  // With port 0 this line is how the caller learns the chosen port; endl flushes it, so a reader
  // on a pipe sees it at once.
  std::cout << "listening on " << server.baseUrl() << std::endl;

  int received = 0;
  // A signal that came after the mask was set is still pending and ends the wait immediately.
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
