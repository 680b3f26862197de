// meshward-fake-server as its own process: options, the master key setting,
// the seed and state files, and a clean stop on SIGTERM.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_server_fixture.hpp"
#include "http/client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::labtest {
namespace {

using test::ProcessOptions;
using test::runProcess;
using test::TempDir;

// The server process, started with a pipe on its standard output; stopped
// with SIGTERM when the test is done with it.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    // Both ends are close-on-exec, but the duplicate that dup2 puts on standard output does not
    // inherit that flag, so it is the only end of the pipe the server keeps.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {MW_FAKE_SERVER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The server gets exactly these entries and nothing of the test's own environment, so a master
    // key set in the shell that runs the tests cannot change a result.
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) {
      envText.push_back(name + "=" + value);
    }
    pid_ = ::fork();
    // execve returns only on failure; the child then leaves through _exit, which skips the test
    // program's exit handlers, and stop() reports the 127.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argp;
      for (auto& a : argv) {
        argp.push_back(a.data());
      }
      argp.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envText) {
        envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, the server's exit gives firstLine() end of file instead
    // of leaving it to wait out its timeout.
    out_ = out[0];
  }
  // A copy would signal and reap the same process and close the same descriptor a second time.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    // stop() sets pid_ to -1, so a server the test has already stopped is not signalled again;
    // kill with -1 would reach every process the user may signal.
    if (pid_ > 0) {
      static_cast<void>(stop());
    }
    ::close(out_);
  }

  // The first line of standard output, waiting at most ten seconds.
  std::string firstLine() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      // A timeout (0) or an error (-1) ends the loop, as end of file does below, so a result
      // without a newline means the line never became complete.
      if (::poll(&p, 1, 10000) <= 0) {
        break;
      }
      std::array<char, 256> chunk{};
      const ssize_t n = ::read(out_, chunk.data(), chunk.size());
      if (n <= 0) {
        break;
      }
      line.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return line;
  }

  // Sends SIGTERM and returns the exit status (-1 when killed by a signal).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

http::Response get(const std::string& url, const std::string& key) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + key}};
  auto response = http::perform(request);
  // A request without a response fails the test here, and the empty Response returned below lets
  // the caller go on without reading an absent value.
  EXPECT_TRUE(response.has_value());
  return response.value_or(http::Response{});
}

TEST(FakeServerProcess, ServesTheSeedWithTheKeyFromTheEnvironment) {
  const TempDir dir;
  const auto seed = dir.write("seed.json", kSeed);
  // Port 0 lets the kernel pick a free port, so the test learns the real one from the line the
  // server prints.
  ServerProcess server({"--address", "127.0.0.1", "--port", "0", "--seed", seed.string()},
                       {{"MESHWARD_MASTER_KEY", "env-key"}});

  const std::string line = server.firstLine();
  ASSERT_THAT(line, ::testing::MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+\n"));
  const std::string base = line.substr(13, line.size() - 14);

  const auto nodes = get(base + "/api/nodes", "env-key");
  EXPECT_EQ(nodes.status, 200);
  EXPECT_EQ(nlohmann::json::parse(nodes.body).size(), 4U);
  EXPECT_EQ(get(base + "/api/nodes", "other").status, 401);
  EXPECT_EQ(server.stop(), 0);
}

TEST(FakeServerProcess, KeyFileWinsAndStateIsSavedAfterEachChange) {
  const TempDir dir;
  const auto seed = dir.write("seed.json", kSeed);
  // The file ends in a newline, yet the bare "file-key" is accepted below, so the newline must not
  // count as part of the key.
  const auto keyFile = dir.write("key", "file-key\n");
  const auto state = dir.path() / "state.json";
  ServerProcess server({"--master-key-file", keyFile.string(), "--seed", seed.string(),
                        "--state-out", state.string()},
                       {{"MESHWARD_MASTER_KEY", "env-key"}});
  const std::string line = server.firstLine();
  const std::string base = line.substr(13, line.size() - 14);
  EXPECT_EQ(get(base + "/api/hosts", "env-key").status, 401);
  EXPECT_EQ(get(base + "/api/hosts", "file-key").status, 200);

  http::Request request;
  request.method = "POST";
  request.url = base + "/api/nodes/harbor/n3/createingress";
  request.headers = {{"Authorization", "Bearer file-key"}, {"Content-Length", "0"}};
  ASSERT_EQ(http::perform(request)->status, 200);

  // The file is read as soon as the reply is in, with no wait, so the server has to write the
  // state before it answers.
  const auto saved = lab::MeshState::fromJson(dir.read("state.json"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_TRUE(saved->node("harbor", "n3")->IsIngressGateway);
  // The state holds host private keys: owner-only.
  EXPECT_EQ(std::filesystem::status(state).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(server.stop(), 0);
}

TEST(FakeServerProcess, RefusesToStartWithoutWhatItNeeds) {
  const TempDir dir;
  const auto badSeed = dir.write("seed.json", R"({"nodes":[{"id":"n1","network":"x"}]})");
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  } rows[] = {
      {{}, {}, "Error: no master key: set MESHWARD_MASTER_KEY or give --master-key-file\n"},
      {{},
       {{"MESHWARD_MASTER_KEY", ""}},
       "Error: no master key: set MESHWARD_MASTER_KEY or give --master-key-file\n"},
      {{"--master-key-file", (dir.path() / "missing").string()},
       {},
       "Error: open " + (dir.path() / "missing").string() + ": no such file or directory\n"},
      {{"--seed", badSeed.string()},
       {{"MESHWARD_MASTER_KEY", "k"}},
       "Error: node n1: unknown network \"x\"\n"},
      {{"--port", "70000"}, {{"MESHWARD_MASTER_KEY", "k"}}, "Error: invalid port 70000\n"},
      {{"--verbose"}, {{"MESHWARD_MASTER_KEY", "k"}}, "Error: option --verbose needs a value\n"},
      {{"--colour", "red"}, {{"MESHWARD_MASTER_KEY", "k"}}, "Error: unknown option --colour\n"},
      {{"--address", "203.0.113.1"},
       {{"MESHWARD_MASTER_KEY", "k"}},
       "Error: cannot listen on 203.0.113.1:0\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::string> argv = {MW_FAKE_SERVER_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto result = runProcess(argv, ProcessOptions{.cwd = {}, .env = row.env});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, ::testing::EndsWith(row.error));
    // The "listening on" line must not appear when the start fails, since a reader takes it as the
    // sign that the server is up.
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace mw::labtest
