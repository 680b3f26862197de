/*
 * Builds the seed document of a mesh and runs the substitute server on it as a child process. The
 * same index-based helper gives a node's address to both the seed and the address list, so the two
 * agree. Starting goes in a fixed order: write the seed, spawn the server with its standard output
 * on a pipe, then read the line that carries its URL. The resulting object owns the process and
 * ends it on destruction.
 */
#include "mesh_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/fd.hpp"

namespace mw::bench {
namespace {

std::string nodeAddress(std::size_t i) {
  return fmt::format("10.101.{}.{}", (i + 1) / 256, (i + 1) % 256);
}

std::string hostName(std::size_t i) {
  return i == 0 ? std::string("egress") : fmt::format("machine-{}", i);
}

}  // namespace

std::string meshSeed(std::size_t hosts) {
  nlohmann::ordered_json seed;
  seed["networks"] =
      nlohmann::ordered_json::array({{{"netid", kNetwork}, {"addressrange", "10.101.0.0/16"}}});
  auto hostList = nlohmann::ordered_json::array();
  auto nodeList = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < hosts; ++i) {
    hostList.push_back({{"id", fmt::format("host-{}", i)},
                        {"name", hostName(i)},
                        {"endpointip", fmt::format("198.18.{}.{}", i / 250, i % 250 + 1)},
                        {"listenport", 51821}});
    // hostid must repeat the id pushed for the host in the same pass, since nodes are paired with
    // hosts by it.
    nodeList.push_back({{"id", fmt::format("node-{}", i)},
                        {"hostid", fmt::format("host-{}", i)},
                        {"network", kNetwork},
                        {"address", nodeAddress(i) + "/16"}});
  }
  seed["hosts"] = std::move(hostList);
  seed["nodes"] = std::move(nodeList);
  seed["server"] = {{"Version", "v0.30.0"}, {"Is_EE", false}};
  return seed.dump();
}

std::vector<std::string> meshAddresses(std::size_t hosts) {
  std::vector<std::string> addresses;
  addresses.reserve(hosts);
  for (std::size_t i = 0; i < hosts; ++i) {
    addresses.push_back(nodeAddress(i));
  }
  return addresses;
}

std::expected<MeshServer, Error> MeshServer::start(const std::filesystem::path& folder,
                                                   std::size_t hosts) {
  const auto seedPath = folder / "seed.json";
  {
    // The inner block closes the file before the server is spawned, and the flush makes a failed
    // write show up here.
    std::ofstream seed(seedPath);
    seed << meshSeed(hosts);
    if (!seed.flush()) {
      return std::unexpected(Error{"could not write " + seedPath.string()});
    }
  }
  std::array<int, 2> pipe{};
  // Close-on-exec keeps both original descriptors out of the server; the dup2 action below hands
  // it the write end as standard output, without that flag.
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
    return std::unexpected(systemError("pipe", "", errno));
  }
  const config::Fd readEnd(pipe[0]);
  config::Fd writeEnd(pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Port 0 lets the system pick a free port, which is why the URL has to be read back from the
  // output.
  std::vector<std::string> args = {
      MW_FAKE_SERVER_BINARY, "--address", "127.0.0.1", "--port", "0", "--seed", seedPath.string()};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) {
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the spawn.
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string keyVariable = std::string("MESHWARD_MASTER_KEY=") + kMasterKey;
  // This is the server's whole environment; nothing is inherited from the benchmark.
  std::array<char*, 2> envp = {keyVariable.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    return std::unexpected(systemError("posix_spawn", args[0], spawned));
  }
  // With the parent's write end closed, a server that dies early ends the read with 0 bytes
  // instead of leaving the loop to wait for the timeout.
  writeEnd = config::Fd();
  // From here the object owns the child, so every early return below also stops and reaps it.
  MeshServer server(pid, "");

  // "listening on http://127.0.0.1:PORT\n"
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd ready{readEnd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) {
      return std::unexpected(Error{"the server did not say it listens within a minute"});
    }
    std::array<char, 256> chunk{};
    const ssize_t n = ::read(readEnd.get(), chunk.data(), chunk.size());
    if (n <= 0) {
      return std::unexpected(Error{"the server ended before it listened"});
    }
    line.append(chunk.data(), static_cast<std::size_t>(n));
  }
  constexpr std::string_view kListening = "listening on ";
  if (!line.starts_with(kListening)) {
    return std::unexpected(Error{"the server said: " + line});
  }
  server.url_ = line.substr(kListening.size(), line.find('\n') - kListening.size());
  return server;
}

// Leaving -1 behind keeps the moved-from object's destructor from stopping the server that now
// belongs to the new one.
MeshServer::MeshServer(MeshServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), url_(std::move(other.url_)) {}

MeshServer::~MeshServer() {
  // The check also matters because kill with pid -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace mw::bench
