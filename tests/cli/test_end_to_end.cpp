// The real binary against the substitute management server, the substitute
// cloud API and a real sshd playing the machines, all inside the test
// process's private network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud/fake_cloud.hpp"
#include "fake_server/fake_server.hpp"
#include "support/process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mw::cli {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kMasterKey = "e2e-master-key";
constexpr const char* kToken = "e2e-cloud-token";
constexpr const char* kPass = "10 packets transmitted, 10 received, 0% packet loss, time 9011ms\n";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd().reset();
    ASSERT_TRUE(server.start().has_value());
    ASSERT_TRUE(cloud.start().has_value());
    home.write(".ssh/id_ed25519", sshd().clientKey().privateKey);
    env = {{"HOME", home.path().string()},
           {"TMPDIR", tmp.path().string()},
           {"PATH", "/usr/bin:/bin"},
           {"DIGITALOCEAN_API_URL", cloud.url()}};
    const auto added = server.withState([](lab::MeshState& state) {
      return state.addNetwork(lab::Network{"harbor", "10.101.0.0/16", ""});
    });
    ASSERT_TRUE(added.has_value());
  }
  void TearDown() override {
    server.stop();
    cloud.stop();
  }

  static test::SshServer& sshd() { return test::SshServer::shared(); }

  void addMachine(const std::string& name, const std::string& endpoint, const std::string& address,
                  const std::string& network = "harbor") {
    const std::string id = "host-" + name;
    server.withState([&](lab::MeshState& state) {
      models::ApiHost host;
      host.ID = id;
      host.Name = name;
      host.EndpointIP = endpoint;
      EXPECT_TRUE(state.addHost(host).has_value());
      models::ApiNode node;
      node.ID = "node-" + name;
      node.HostID = id;
      node.Network = network;
      node.Address = address;
      EXPECT_TRUE(state.addNode(node).has_value());
    });
  }

  // Runs the binary with the server's address and master key on the line.
  test::ProcessResult run(std::vector<std::string> args, bool withServer = true,
                          std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    std::vector<std::string> argv = {test::harnessBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (withServer) {
      argv.insert(argv.end(), {"--api", server.baseUrl(), "--masterkey", kMasterKey});
    }
    test::ProcessOptions options;
    options.cwd = cwd.path().string();
    options.env = env;
    options.timeout = timeout;
    return test::runProcess(argv, options);
  }

  [[nodiscard]] std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& request : server.requests()) {
      lines.push_back(request.method + " " + request.path);
    }
    return lines;
  }

  static std::vector<nlohmann::json> records(const std::string& text) {
    std::vector<nlohmann::json> out;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (nlohmann::json::accept(line)) {
        out.push_back(nlohmann::json::parse(line));
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    return out;
  }

  static std::vector<nlohmann::json> withMessage(const std::string& text, const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (auto& record : records(text)) {
      if (record["msg"] == msg) {
        out.push_back(record);
      }
    }
    return out;
  }

  lab::FakeServer server{kMasterKey};
  lab::FakeCloud cloud{kToken};
  test::TempDir home;
  test::TempDir tmp;
  test::TempDir cwd;
  std::map<std::string, std::string> env;
};

TEST_F(EndToEnd, NetworkComesFromTheFirstLayerThatHasIt) {
  struct Row {
    std::optional<std::string> option, variable, dotenv, file;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"opt", "env", "dot", "file", "opt"},
      {std::nullopt, "env", "dot", "file", "env"},
      {std::nullopt, std::nullopt, "dot", "file", "dot"},
      {std::nullopt, std::nullopt, std::nullopt, "file", "file"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "harbor"},
  };
  for (const char* name : {"opt", "env", "dot", "file"}) {
    server.withState([&](lab::MeshState& state) {
      EXPECT_TRUE(state.addNetwork(lab::Network{name, "10.102.0.0/16", ""}).has_value());
    });
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    server.clearRequests();
    env.erase("NETWORK");
    std::filesystem::remove(cwd.path() / ".env");
    std::filesystem::remove(home.path() / ".test.yaml");
    std::vector<std::string> args = {"ping"};
    if (row.option) {
      args.insert(args.end(), {"-n", *row.option});
    }
    if (row.variable) {
      env["NETWORK"] = *row.variable;
    }
    if (row.dotenv) {
      cwd.write(".env", "NETWORK=" + *row.dotenv + "\n");
    }
    if (row.file) {
      home.write(".test.yaml", "network: " + *row.file + "\n");
    }
    const auto result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The networks have no machines, so there is nothing to ping: the run
    // fails and names the network it looked at.
    EXPECT_EQ(result.out, "false\n");
    const auto empty = withMessage(result.err, "no hosts in network");
    ASSERT_EQ(empty.size(), 1U);
    EXPECT_EQ(empty[0]["network"], row.want);
  }
}

TEST_F(EndToEnd, SettingsFromFileEnvironmentAndLine) {
  // The API endpoint and master key from the configuration file alone.
  home.write(".test.yaml", "api: " + server.baseUrl() + "\nmasterkey: " + kMasterKey + "\n");
  auto result = run({"ping"}, false);
  // The server answered both lists (an empty network), so the key was accepted.
  EXPECT_EQ(result.out, "false\n");
  EXPECT_EQ(withMessage(result.err, "no hosts in network").size(), 1U);
  EXPECT_THAT(result.err,
              HasSubstr("Using config file: " + (home.path() / ".test.yaml").string() + "\n"));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().header("Authorization"), std::string("Bearer ") + kMasterKey);

  // The command line's master key beats the environment's.
  server.clearRequests();
  env["MASTERKEY"] = "from-environment";
  result = run({"ping", "--masterkey", "from-line", "--api", server.baseUrl()}, false);
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().header("Authorization"), std::string("Bearer from-line"));
}

TEST_F(EndToEnd, DebugRecordsOnlyWithTheDebugOption) {
  env["DEBUG"] = "true";
  auto quiet = run({"ping", "extra", "words", "--timeout", "5", "--cleanup"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "false\n");  // an empty network
  EXPECT_THAT(quiet.err, Not(HasSubstr("\"DEBUG\"")));
  EXPECT_EQ(tmp.read("ping.log"), quiet.err);

  auto loud = run({"ping", "-d"});
  EXPECT_EQ(loud.out, "false\n");
  const auto calls = withMessage(loud.err, "calling api");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["level"], "DEBUG");
  EXPECT_EQ(calls[0]["TEST"], "ping");
  EXPECT_THAT(loud.err, Not(HasSubstr(kMasterKey)));
  // The file holds only the second run's records.
  EXPECT_EQ(tmp.read("ping.log"), loud.err);
}

TEST_F(EndToEnd, PeerUpdateUsesItsOwnServerOption) {
  home.write(".test.yaml", "server: from-file\n");
  env["SERVER"] = "from-env";
  auto result = run({"peerUpdate"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "false\n");
  auto getting = withMessage(result.err, "getting server");
  ASSERT_EQ(getting.size(), 1U);
  EXPECT_EQ(getting[0]["server-name"], "server");
  EXPECT_EQ(withMessage(tmp.read("peerupdate.log"), "did not find server").size(), 1U);

  result = run({"peerUpdate", "-s", "srv1"});
  getting = withMessage(result.err, "getting server");
  ASSERT_EQ(getting.size(), 1U);
  EXPECT_EQ(getting[0]["server-name"], "srv1");
}

TEST_F(EndToEnd, OptionsMayStandBeforeTheCommandName) {
  struct Row {
    std::vector<std::string> args;
    std::string server;
  };
  const std::vector<Row> rows = {
      {{"-s", "srv1", "peerUpdate"}, "srv1"},
      {{"--server", "srv2", "peerUpdate"}, "srv2"},
      {{"--server=srv3", "-n", "harbor", "peerUpdate"}, "srv3"},
      {{"-n", "harbor", "peerUpdate", "-s", "srv4"}, "srv4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    const auto result = run(row.args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "false\n");
    const auto getting = withMessage(result.err, "getting server");
    ASSERT_EQ(getting.size(), 1U);
    EXPECT_EQ(getting[0]["server-name"], row.server);
  }
  // An option of another command stays an error wherever it stands.
  const auto wrong = run({"-s", "srv1", "ping"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_TRUE(wrong.err.starts_with("Error: unknown shorthand flag: 's' in -s\n")) << wrong.err;
}

TEST_F(EndToEnd, RangesReachTheServerInOrder) {
  addMachine("egress", "127.0.0.2", "10.101.0.2/16");
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> variable;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {{"--ranges", "10.1.0.0/24", "--ranges", "10.2.0.0/24", "egress"},
       "10.9.0.0/24",
       {"10.1.0.0/24", "10.2.0.0/24"}},
      {{"egress"}, "10.1.0.0/24,10.2.0.0/24", {"10.1.0.0/24", "10.2.0.0/24"}},
      {{"egress"}, std::nullopt, {"10.0.3.0/24"}},
  };
  for (const auto& row : rows) {
    server.clearRequests();
    env.erase("RANGES");
    if (row.variable) {
      env["RANGES"] = *row.variable;
    }
    // The request goes out before the scenario's 30 s wait; the run is ended there.
    (void)run(row.args, true, std::chrono::seconds(4));
    std::optional<nlohmann::json> body;
    for (const auto& request : server.requests()) {
      if (request.method == "POST" &&
          request.path == "/api/nodes/harbor/node-egress/creategateway") {
        body = nlohmann::json::parse(request.body);
      }
    }
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["ranges"], nlohmann::json(row.want));
    EXPECT_EQ((*body)["natenabled"], "yes");
  }
}

TEST_F(EndToEnd, PingPassesAndFailsOnRealMachines) {
  addMachine("alpha", "127.0.0.2", "10.101.0.2/16");
  addMachine("beta", "127.0.0.3", "10.101.0.3/16");
  sshd().script("127.0.0.2", "ping -c 10 10.101.0.3 | grep packet", {.out = kPass});
  sshd().script("127.0.0.3", "ping -c 10 10.101.0.2 | grep packet", {.out = kPass});
  auto result = run({"ping"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "true\n") << result.err;
  EXPECT_EQ(withMessage(result.err, "ping success").size(), 2U);

  // A machine whose sshd does not answer fails the run with exit status 0.
  addMachine("gamma", test::SshServer::refusedAddress(), "10.101.0.4/16");
  sshd().script("127.0.0.2", "ping -c 10 10.101.0.4 | grep packet", {.out = kPass});
  sshd().script("127.0.0.3", "ping -c 10 10.101.0.4 | grep packet", {.out = kPass});
  result = run({"ping"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "false\n");
  const auto failures = withMessage(result.err, "ping failures");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0]["host"], "gamma");
  EXPECT_EQ(failures[0]["failure"], "unable to connect");
}

// With a known-hosts file, a machine whose host key it does not list is not
// logged into: the scenario fails on it, naming its address and the key's
// fingerprint. A file that cannot be read ends the run before it starts.
TEST_F(EndToEnd, KnownHostsDecideWhichMachinesAreLoggedInto) {
  addMachine("alpha", "127.0.0.2", "10.101.0.2/16");
  addMachine("beta", "127.0.0.3", "10.101.0.3/16");
  sshd().script("127.0.0.2", "ping -c 10 10.101.0.3 | grep packet", {.out = kPass});
  sshd().script("127.0.0.3", "ping -c 10 10.101.0.2 | grep packet", {.out = kPass});
  std::istringstream words(sshd().hostPublicKey());
  std::string type;
  std::string key;
  words >> type >> key;
  const std::string known = home.write("known_hosts", "127.0.0.2 " + type + " " + key + "\n");

  auto result = run({"ping", "--known-hosts", known});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "false\n");
  EXPECT_THAT(result.err, HasSubstr("error connecting to host 127.0.0.3 the host key SHA256:"));
  EXPECT_THAT(result.err, HasSubstr(" is not in the known-hosts file " + known));
  EXPECT_THAT(sshd().calls("127.0.0.2"),
              testing::ElementsAre("ping -c 10 10.101.0.3 | grep packet"));
  EXPECT_THAT(sshd().calls("127.0.0.3"), testing::IsEmpty());

  // Both listed, from the environment this time.
  home.write("known_hosts", "127.0.0.2,127.0.0.3 " + type + " " + key + "\n");
  env["KNOWNHOSTS"] = known;
  result = run({"ping"});
  EXPECT_EQ(result.out, "true\n") << result.err;

  server.clearRequests();
  const std::string missing = (home.path() / "missing").string();
  result = run({"ping", "--known-hosts", missing});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: the known-hosts file cannot be read: open " + missing +
                            ": no such file or directory\n");
  EXPECT_TRUE(requestLines().empty());
}

TEST_F(EndToEnd, RelayAgainstAServerThatIsNotEnterprise) {
  addMachine("relay", "127.0.0.2", "10.101.0.2/16");
  addMachine("relayed", "127.0.0.3", "10.101.0.3/16");
  addMachine("egress", "127.0.0.4", "10.101.0.4/16");
  server.withState([](lab::MeshState& state) { state.setIsEE(false); });
  const auto result = run({"relay"});
  EXPECT_EQ(result.out, "true\n");
  EXPECT_EQ(withMessage(result.err, "server is not EE, skipping ...").size(), 1U);
  for (const auto& line : requestLines()) {
    EXPECT_THAT(line, Not(HasSubstr("createrelay")));
  }
  EXPECT_TRUE(sshd().calls().empty());
}

TEST_F(EndToEnd, DiscoveryReadsTheServerMachinesFile) {
  cloud.addDroplet(lab::makeDroplet(1, "server", {"harbor"},
                                    {{"private", "10.0.0.9"}, {"public", "127.0.0.5"}}));
  std::filesystem::create_directories(sshd().home("127.0.0.5"));
  {
    std::ofstream file(sshd().home("127.0.0.5") / "meshward.env");
    file << "# settings\nMW_DOMAIN=\"lab.example.test\"\nMASTER_KEY=abc+def/ghi==\n";
  }
  const std::vector<std::string> cloudArgs = {"--digitalocean_token", kToken};
  auto args = std::vector<std::string>{"getapi"};
  args.insert(args.end(), cloudArgs.begin(), cloudArgs.end());
  auto api = run(args, false);
  EXPECT_EQ(api.exitCode, 0) << api.err;
  EXPECT_EQ(api.out, "https://api.lab.example.test\n");
  EXPECT_EQ(api.err, "");

  args[0] = "getmasterkey";
  auto key = run(args, false);
  EXPECT_EQ(key.exitCode, 0) << key.err;
  EXPECT_EQ(key.out, "abc+def/ghi==\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "getmasterkey.log"));

  std::filesystem::remove(sshd().home("127.0.0.5") / "meshward.env");
  auto blank = run(args, false);
  EXPECT_EQ(blank.exitCode, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(blank.err, "Error: masterkey is blank\n");

  args = {"getapi", "-t", "other"};
  args.insert(args.end(), cloudArgs.begin(), cloudArgs.end());
  auto missing = run(args, false);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "Error: droplet not found\n");
}

TEST_F(EndToEnd, DeleteEgressSnapshotOnceThenFails) {
  cloud.addSnapshot(lab::makeSnapshot("101", "egresssnapshot"));
  cloud.addSnapshot(lab::makeSnapshot("102", "egresssnapshotharbor"));
  const std::vector<std::string> args = {"deleteEgressSnapshot", "--digitalocean_token", kToken};
  auto first = run(args, false);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "deleteEgressSnapshot called\n");
  ASSERT_EQ(cloud.snapshots().size(), 1U);
  EXPECT_EQ(cloud.snapshots()[0]["name"], "egresssnapshot");

  auto second = run(args, false);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "");
  const auto failed = withMessage(tmp.read("deleteEgressSnapshot.log"), "error getting snapshot");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0]["name"], "egresssnapshotharbor");
  EXPECT_EQ(failed[0]["error"], "snapshot not found");
  EXPECT_THAT(second.err, Not(HasSubstr(kToken)));
}

// ECHO_SERVICE goes into a shell command on a machine: a value that is not
// a host with an optional port ends the run before anything is asked or
// changed.
TEST_F(EndToEnd, EchoServiceThatIsNoHostEndsTheRunBeforeAnyChange) {
  addMachine("node-gateway", "127.0.0.8", "10.101.0.8/16");
  addMachine("node-ingress", "127.0.0.9", "10.101.0.9/16");
  sshd().setStrict("127.0.0.9");
  env["ECHO_SERVICE"] = "icanhazip.com;touch /tmp/owned";
  const auto result = run({"internetGateway"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: ECHO_SERVICE \"icanhazip.com;touch /tmp/owned\" is not a host name, an IPv4 "
            "address or a bracketed IPv6 address, with an optional :port\n");
  EXPECT_TRUE(requestLines().empty());
  EXPECT_TRUE(sshd().calls("127.0.0.9").empty());
}

// The process holds the keys in memory: it leaves no core file, even where
// the user's limit allows one.
TEST_F(EndToEnd, NoCoreFileOfAProcessHoldingKeys) {
  server.addHook({.method = "GET", .route = "/api/nodes", .delay = std::chrono::seconds(8)});
  // Starts ping, which then waits for the server, shows its core limit,
  // ends it with SIGABRT (whose default action dumps core; a background job
  // of sh ignores SIGQUIT) and lists cwd, where a core file would land.
  const std::string script =
      "ulimit -c unlimited; \"$0\" ping --api \"$1\" --masterkey \"$2\" 2>/dev/null & pid=$!; "
      "sleep 2; grep 'Max core file size' /proc/$pid/limits | awk '{$1=$1; print}'; "
      "kill -ABRT $pid; wait $pid; echo \"status $?\"; ls";
  test::ProcessOptions options;
  options.cwd = cwd.path().string();
  options.env = env;
  const auto result = test::runProcess(
      {"/bin/sh", "-c", script, test::harnessBinary(), server.baseUrl(), kMasterKey}, options);
  EXPECT_EQ(result.out, "Max core file size 0 0 bytes\nstatus 134\n") << result.err;
}

// Every command at DEBUG level, with every credential in play: the master
// key on the command line, the cloud token in the environment, the SSH key in
// the configuration file, and an external client whose configuration is
// downloaded and copied. None of them may show in any record or log file.
TEST_F(EndToEnd, NoCredentialReachesAnyLog) {
  const std::string sshKey = sshd().clientKey().privateKey;
  std::string keyBlock = "key: |\n";
  std::vector<std::string> secrets = {kMasterKey, kToken};
  for (size_t start = 0; start < sshKey.size();) {
    const size_t end = std::min(sshKey.find('\n', start), sshKey.size());
    const std::string line = sshKey.substr(start, end - start);
    if (!line.empty()) {
      keyBlock += "  " + line + "\n";
      secrets.push_back(line);
    }
    start = end + 1;
  }
  home.write(".test.yaml", keyBlock);
  env["DIGITALOCEAN_TOKEN"] = kToken;

  addMachine("server", "127.0.0.2", "10.101.0.2/16");
  addMachine("relay", "127.0.0.3", "10.101.0.3/16");
  addMachine("relayed", "127.0.0.4", "10.101.0.4/16");
  addMachine("egress", "127.0.0.5", "10.101.0.5/16");
  addMachine("ingress", "127.0.0.6", "10.101.0.6/16");
  addMachine("node-gateway", "127.0.0.8", "10.101.0.8/16");
  addMachine("node-ingress", "127.0.0.9", "10.101.0.9/16");
  server.withState([](lab::MeshState& state) { state.setIsEE(true); });
  cloud.addDroplet(lab::makeDroplet(1, "extclient", {"harbor"}, {{"public", "127.0.0.7"}}));
  cloud.addDroplet(lab::makeDroplet(2, "server", {"harbor"}, {{"public", "127.0.0.10"}}));
  cloud.addSnapshot(lab::makeSnapshot("301", "egresssnapshotharbor"));

  // Unscripted commands fail rather than run; what is scripted lets each
  // scenario go all the way.
  for (const auto& address : sshd().addresses()) {
    sshd().setStrict(address);
  }
  sshd().script("127.0.0.2", "ip a show meshward", {.out = "inet 10.101.0.10/16 scope global\n"});
  sshd().script("127.0.0.4", "ping -c 3 10.101.0.5",
                {.out = "3 packets transmitted, 3 received\n"});
  sshd().script("127.0.0.5", "ping -c 3 10.101.0.4",
                {.out = "3 packets transmitted, 3 received\n"});
  const test::TempDir etc;
  sshd().scriptShell("127.0.0.7", "scp -t /etc/wireguard", "exec scp -t " + etc.path().string());
  sshd().script("127.0.0.7", "wg-quick up meshward", {});
  sshd().script("127.0.0.7", "wg-quick down meshward", {});
  sshd().script("127.0.0.9", "curl -s icanhazip.com && hostname -I | awk '{print $1}'",
                {.out = "198.51.100.8\n10.0.0.9\n"});
  sshd().script("127.0.0.9", "ping -c 10 1.1.1.1 | grep packet", {.out = kPass});
  sshd().script("127.0.0.10", "grep MW_DOMAIN meshward.env", {.out = "MW_DOMAIN=lab.test\n"});
  sshd().script("127.0.0.10", "grep MASTER_KEY meshward.env",
                {.out = std::string("MASTER_KEY=") + kMasterKey + "\n"});

  struct Ran {
    std::vector<std::string> args;
    test::ProcessResult result;
  };
  // A second deployment that answers the configuration download with an
  // error whose body still holds a key, reached through an API URL that
  // carries a user and a password. It has its own log directory and a tag
  // without droplets, so that it stops before the machines.
  const std::string failedDownloadKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string apiPassword = "api-pw-4d1c";
  lab::FakeServer hostile{kMasterKey};
  ASSERT_TRUE(hostile.start().has_value());
  hostile.withState([](lab::MeshState& state) {
    EXPECT_TRUE(state.addNetwork(lab::Network{"harbor", "10.101.0.0/16", ""}).has_value());
    models::ApiHost host;
    host.ID = "host-ingress";
    host.Name = "ingress";
    host.EndpointIP = "127.0.0.6";
    EXPECT_TRUE(state.addHost(host).has_value());
    models::ApiNode node;
    node.ID = "node-ingress";
    node.HostID = host.ID;
    node.Network = "harbor";
    node.Address = "10.101.0.6/16";
    EXPECT_TRUE(state.addNode(node).has_value());
  });
  hostile.addHook({.method = "GET",
                   .route = "/api/extclients/harbor/road-warrior/file",
                   .status = 500,
                   .body = "[Interface]\nPrivateKey = " + failedDownloadKey + "\n"});
  secrets.push_back(failedDownloadKey);
  secrets.push_back(apiPassword);
  const test::TempDir hostileTmp;
  const std::string hostileApi = "http://operator:" + apiPassword + "@" +
                                 hostile.baseUrl().substr(std::string("http://").size());
  test::ProcessResult failedDownload;

  // The scenarios that wait (30 s to 90 s) run side by side on separate
  // machines; the rest follow one by one, clean last so it finds gateways.
  std::vector<Ran> slow = {{{"ingress", "-d"}, {}},
                           {{"egress", "-d"}, {}},
                           {{"peerUpdate", "-d"}, {}},
                           {{"internetGateway", "-d"}, {}}};
  std::vector<std::thread> threads;
  for (auto& ran : slow) {
    threads.emplace_back(
        [&ran, this] { ran.result = run(ran.args, true, std::chrono::seconds(200)); });
  }
  threads.emplace_back([&] {
    // Both ingress runs keep the configuration at the same local path; this
    // one downloads 20 s after the other has downloaded and uploaded its own.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    test::ProcessOptions options;
    options.cwd = cwd.path().string();
    options.env = env;
    options.env["TMPDIR"] = hostileTmp.path().string();
    options.timeout = std::chrono::seconds(200);
    failedDownload = test::runProcess({test::harnessBinary(), "ingress", "-d", "--api", hostileApi,
                                       "--masterkey", kMasterKey, "--tag", "no-droplets"},
                                      options);
  });
  for (auto& thread : threads) {
    thread.join();
  }
  {
    SCOPED_TRACE("a failed download through an API URL with a password");
    EXPECT_EQ(failedDownload.out, "false\n") << failedDownload.err;
    EXPECT_THAT(failedDownload.err,
                HasSubstr(R"x("msg":"Error Status: 500 Response: (70 bytes, not logged)")x"));
    EXPECT_THAT(failedDownload.err, HasSubstr(R"("endpoint":"http://***@127.0.0.1:)"));
    const std::string file = hostileTmp.read("ingress.log");
    EXPECT_THAT(file, HasSubstr("(70 bytes, not logged)"));
    for (const auto& secret : {failedDownloadKey, apiPassword, std::string("operator")}) {
      EXPECT_THAT(failedDownload.err, Not(HasSubstr(secret))) << secret;
      EXPECT_THAT(file, Not(HasSubstr(secret))) << secret;
    }
  }
  // The client's key exists once ingress got as far as creating it (and
  // until clean removes the gateway).
  const auto clients = server.withState([](lab::MeshState& state) { return state.extClients(); });
  ASSERT_EQ(clients.size(), 1U) << slow[0].result.err;
  ASSERT_FALSE(clients[0].PrivateKey.empty());
  secrets.push_back(clients[0].PrivateKey);
  EXPECT_THAT(etc.read("meshward.conf"), HasSubstr(clients[0].PrivateKey));

  std::vector<Ran> all = std::move(slow);
  for (const char* command :
       {"ping", "relay", "deleteEgressSnapshot", "getapi", "getmasterkey", "clean"}) {
    all.push_back({{command, "-d"}, run({command, "-d"})});
  }

  for (const auto& ran : all) {
    const std::string& command = ran.args[0];
    SCOPED_TRACE(command);
    EXPECT_EQ(ran.result.exitCode, 0) << ran.result.err;
    if (command == "getmasterkey") {
      EXPECT_EQ(ran.result.out, std::string(kMasterKey) + "\n");  // its answer, on stdout alone
    }
    if (command == "getapi" || command == "getmasterkey") {
      // These two write no records at all.
      EXPECT_EQ(ran.result.err,
                "Using config file: " + (home.path() / ".test.yaml").string() + "\n");
    } else {
      EXPECT_THAT(ran.result.err, HasSubstr("\"level\":\"DEBUG\""));
    }
    for (const auto& secret : secrets) {
      EXPECT_THAT(ran.result.err, Not(HasSubstr(secret))) << "secret: " << secret.substr(0, 8);
    }
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    if (entry.path().extension() != ".log") {
      continue;
    }
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = tmp.read(entry.path().filename().string());
    EXPECT_FALSE(text.empty());
    for (const auto& secret : secrets) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << "secret: " << secret.substr(0, 8);
    }
  }
  EXPECT_EQ(files, 8U);

  // A failing meshward-suite run collects diagnostics from every machine
  // into its run folder. The machines answer as WireGuard would, each with a
  // private key of its own and a preshared key, the dump behind a login
  // banner: no file of the folder may hold one of them, nor any credential.
  std::set<std::string> publicKeys;
  const auto key = [](const std::string& stem, int n) {
    std::string text = stem + std::to_string(n);
    return text + std::string(43 - text.size(), 'A') + "=";
  };
  for (int n = 2; n <= 10; ++n) {
    const std::string address = "127.0.0." + std::to_string(n);
    const std::string privateKey = key("mwPrivate", n);
    const std::string presharedKey = key("mwPreshared", n);
    const std::string publicKey = key("mwPublic", n);
    const std::string peer = key("mwPeer", n);
    secrets.push_back(privateKey);
    secrets.push_back(presharedKey);
    publicKeys.insert(publicKey);
    publicKeys.insert(peer);
    const std::map<std::string, std::string> answers = {
        {"wg show meshward dump", "Welcome to " + address + "\n" + privateKey + "\t" + publicKey +
                                      "\t51820\toff\n" + peer + "\t" + presharedKey +
                                      "\t127.0.0.3:51820\t10.101.0.3/32\t0\t0\t0\toff\n"},
        {"wg show meshward private-key", privateKey + "\n"},
        {"wg show meshward preshared-keys", peer + "\t" + presharedKey + "\n"},
        {"wg show meshward public-key", publicKey + "\n"},
        {"wg show meshward listen-port", "51820\n"},
        {"wg show meshward endpoints", peer + "\t127.0.0.3:51820\n"},
        {"wg show meshward allowed-ips", peer + "\t10.101.0.3/32\n"},
        {"wg show meshward latest-handshakes", peer + "\t1765950421\n"},
        {"wg show meshward transfer", peer + "\t1024\t2048\n"},
        {"ip -br addr", "meshward UNKNOWN 10.101.0." + std::to_string(n) + "/16\n"},
        {"ip route", "10.101.0.0/16 dev meshward\n"},
        {"ip -6 route", ""},
    };
    for (const auto& [command, out] : answers) {
      sshd().script(address, command, {.out = out, .err = "", .exitCode = 0});
    }
  }
  const auto runFolder = cwd.path() / "suite-run";
  test::ProcessOptions options;
  options.cwd = cwd.path().string();
  options.env = env;
  options.timeout = std::chrono::seconds(200);
  const auto suite = test::runProcess({MW_SUITE_BINARY, "ping", "-d", "--out", runFolder.string(),
                                       "--api", server.baseUrl(), "--masterkey", kMasterKey},
                                      options);
  EXPECT_EQ(suite.exitCode, 1) << suite.out << suite.err;
  const std::regex base64Key("[A-Za-z0-9+/]{43}=");
  size_t diagnostics = 0;
  size_t suiteFiles = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(runFolder)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    ++suiteFiles;
    const auto relative = std::filesystem::relative(entry.path(), runFolder).string();
    SCOPED_TRACE(relative);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto& secret : secrets) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << "secret: " << secret.substr(0, 8);
    }
    // Only public keys may show, whatever their position in the output.
    for (std::sregex_iterator it(text.begin(), text.end(), base64Key), end; it != end; ++it) {
      EXPECT_TRUE(publicKeys.contains(it->str())) << it->str();
    }
    if (relative.starts_with("diagnostics/")) {
      ++diagnostics;
      if (relative != "diagnostics/ping/extclient.txt") {
        EXPECT_THAT(text, HasSubstr("$ wg show meshward public-key\nmwPublic"));
      }
    }
  }
  // Seven mesh hosts, the droplet server and extclient.
  EXPECT_EQ(diagnostics, 8U);
  EXPECT_GE(suiteFiles, diagnostics + 5);  // ping.log, suite.log and the three reports
}

}  // namespace
}  // namespace mw::cli
