// External clients, server side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "meshward/extclients.hpp"
#include "meshward/gateways.hpp"
#include "support/temp_dir.hpp"

namespace mw::apitest {
namespace {

namespace fs = std::filesystem;
using meshward::Wardagent;
using test::TempDir;

// Runs the external client calls against the test server and checks the request sent, the log
// records, the server's state and the file left on disk. The fixture seeds the mesh and makes node
// n4 of network harbor an ingress gateway, because the server refuses to register a client on a
// node that is not one. Tests then register a client, download its configuration into a temporary
// folder or read its record back. Requests and log records pile up in the fixture, so a test
// clears them after its own preparation and before the call it measures.
class ExtClientTest : public ApiTest {
 protected:
  void SetUp() override {
    // Has to come first, since the lines below already use the server and the log capture of the
    // base fixture.
    ApiTest::SetUp();
    server.withState(seedMesh);
    gateway = *meshward::GetHost("egress", *meshward::GetWardagent("harbor"));  // n4
    // An ASSERT, because without the ingress the registrations in the tests would fail for the
    // wrong reason.
    ASSERT_TRUE(meshward::CreateIngress(gateway));
    // Drops the traffic of the setup itself, so that a test sees only its own requests and
    // records.
    server.clearRequests();
    logs.clear();
  }

  [[nodiscard]] std::string file() const { return dir.read("meshward.conf"); }
  [[nodiscard]] std::string path() const { return (dir.path() / "meshward.conf").string(); }
  // The names in the folder, sorted.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, and the tests compare the list with ElementsAre,
    // which is strict about order.
    std::sort(names.begin(), names.end());
    return names;
  }

  Wardagent gateway;
  // GoogleTest builds a new fixture for each test, so no file is carried over from one test to the
  // next.
  TempDir dir;
};

// Each test network registers its one client under a fixed ID: what the
// server receives, and what the caller gets back. Any other name, however
// close, registers nothing.
TEST_F(ExtClientTest, EachTestNetworkRegistersItsOwnClientId) {
  struct Row {
    std::string network;
    std::string id;
    std::string body;  // empty: no request
  };
  // All rows use the same gateway, so the four clients end up together on network harbor; their
  // IDs differ and do not collide. The refused names differ from a known one by case, a trailing
  // blank or a digit, which shows that the lookup is an exact match.
  const std::vector<Row> rows = {
      {"harbor", "road-warrior", R"({"clientid":"road-warrior"})"},
      {"harbor4", "road-warrior2", R"({"clientid":"road-warrior2"})"},
      {"harborv6", "road-warrior3", R"({"clientid":"road-warrior3"})"},
      {"meshward", "road-warrior4", R"({"clientid":"road-warrior4"})"},
      {"Harbor", "", ""},
      {"harbor ", "", ""},
      {"harbor6", "", ""},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    // Without this the count of one request below would hold for the first row only.
    server.clearRequests();
    const auto created = meshward::CreateExtClient(row.network, gateway);
    // A network without a client ID is an error: nothing to register.
    EXPECT_EQ(created.has_value(), !row.id.empty());
    // An error turns into "", which is also the id of the refused rows, so one comparison covers
    // both outcomes.
    EXPECT_EQ(created.value_or(""), row.id);
    const auto requests = server.requests();
    if (row.body.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1U);
      EXPECT_EQ(requests[0].body, row.body);
    }
  }
}

TEST_F(ExtClientTest, RegistersTheNetworksClientOnTheGatewaysOwnNetwork) {
  // The table is looked up by the argument; the route uses the gateway's network.
  EXPECT_EQ(meshward::CreateExtClient("harborv6", gateway).value_or(""), "road-warrior3");

  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/extclients/harbor/n4");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"clientid":"road-warrior3"})");
  // The setup cleared the log, so the ingress line here is written by CreateExtClient itself. In
  // the second record the client ID is the field's name and the network argument its value. The
  // comparison is exact, down to the newline that ends the last message.
  EXPECT_EQ(logs.records(), (std::vector<Record>{
                                rec("INFO", "creating ingress on node", {{"node", "n4"}}),
                                rec("INFO", "creating ext client", {{"road-warrior3", "harborv6"}}),
                                rec("INFO", "Successfully created client 'road-warrior3'\n"),
                            }));
  const auto client = server.snapshot().extClient("harbor", "road-warrior3");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->IngressGatewayID, "n4");
}

TEST_F(ExtClientTest, NetworkWithoutClientIdCallsNoServer) {
  const auto created = meshward::CreateExtClient("harbor5", gateway);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text, "no client ID for network harbor5");
  EXPECT_TRUE(server.requests().empty());
  // The ID is looked up before the second line is logged, so its field name is empty here. The
  // ingress line appears although no request was sent.
  EXPECT_EQ(logs.records(),
            (std::vector<Record>{
                rec("INFO", "creating ingress on node", {{"node", "n4"}}),
                rec("INFO", "creating ext client", {{"", "harbor5"}}),
                rec("ERROR", "No client ID found for network", {{"network", "harbor5"}}),
            }));
}

TEST_F(ExtClientTest, RefusedRegistrationIsAnErrorAndNoSuccessIsLogged) {
  // Takes back the ingress made in SetUp, which is what makes the server answer 400 to the
  // registration.
  ASSERT_TRUE(meshward::DeleteIngress("n4", "harbor"));
  logs.clear();
  const auto created = meshward::CreateExtClient("harbor", gateway);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text, "the server did not create client road-warrior");
  const auto records = logs.records();
  // Two INFO lines and the error; a success line would make it four.
  ASSERT_EQ(records.size(), 3U);
  // A JSON error body is reduced to its size and its key names, so values the server sends do not
  // reach the log.
  EXPECT_EQ(records[2].msg,
            "Error Status: 400 Response: (58 bytes, not logged; JSON keys: code, message)");
}

TEST_F(ExtClientTest, DownloadStoresTheServersFileOwnerOnly) {
  // The calling, debuging and received lines counted below show only at Debug level, and the
  // search for secrets at the end is stricter with them included.
  logs.setLevel(log::Level::Debug);
  // The server has a configuration to send only once the client is registered.
  ASSERT_EQ(meshward::CreateExtClient("harbor", gateway).value_or(""), "road-warrior");
  server.clearRequests();
  logs.clear();

  const auto stored = meshward::DownloadExtClientConfig("road-warrior", gateway, path());
  ASSERT_TRUE(stored.has_value()) << stored.error().text;

  // The server's own state supplies the expected text, so the stored file and the returned string
  // are both compared with it byte for byte.
  const auto expected = server.snapshot().extClientConfig("harbor", "road-warrior");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(file(), *expected);
  EXPECT_EQ(*stored, *expected);
  // Compares the full set of permission bits, so any group or other access fails too. The file
  // holds a private key.
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto request = onlyRequest();
  EXPECT_EQ(request.method + " " + request.path, "GET /api/extclients/harbor/road-warrior/file");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0], rec("INFO", "downloading config for", {{"harbor", "road-warrior"}}));
  EXPECT_EQ(records[1].msg, "calling api");
  EXPECT_EQ(records[2].msg, "debuging");
  EXPECT_EQ(records[3], rec("DEBUG", "received file"));
  // Neither the master key nor the client's private key reaches the log.
  const auto privateKey = server.snapshot().extClient("harbor", "road-warrior")->PrivateKey;
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(privateKey)));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(kKey)));
  }
}

TEST_F(ExtClientTest, OnlyASuccessfulDownloadReplacesTheFile) {
  const std::string route = "/api/extclients/harbor/road-warrior/file";
  struct Row {
    std::string name;
    int status;
    std::string body;
    bool ok;
    std::string file;  // what the path holds afterwards
  };
  // The least a client file must hold: an interface and a peer to reach.
  const std::string peer = "[Peer]\nPublicKey = p\nAllowedIPs = 10.0.0.0/8\nEndpoint = 1.2.3.4:1\n";
  const std::string shortFile = "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n" + peer;
  // The 300 characters make this file much longer than the next one, so a write that did not drop
  // the old content would leave a tail behind.
  const std::string longFile =
      "[Interface]\nPrivateKey = " + std::string(300, 'x') + "\nAddress = 10.0.0.2/32\n" + peer;
  // Has the same length as shortFile but other content, so only comparing the text can tell
  // whether the file was replaced.
  const std::string otherFile = "[Interface]\nAddress = 10.0.0.3/32\nPrivateKey = j\n" + peer;
  // The order of the rows matters: they write to the same path, and the file expected after each
  // failure is the one left by the success before it.
  const std::vector<Row> rows = {
      {"a long file", 200, longFile, true, longFile},
      {"a shorter one replaces it whole", 200, shortFile, true, shortFile},
      {"a 404 is an error and keeps the last good file", 404, "not found", false, shortFile},
      {"so is a 500", 500, "boom", false, shortFile},
      {"and a good one replaces it again", 200, otherFile, true, otherFile},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the hook of the previous row, which sits on the same route.
    server.clearHooks();
    // The hook alone answers here: no client was registered in this test.
    server.addHook({.route = route, .status = row.status, .body = row.body});
    const auto stored = meshward::DownloadExtClientConfig("road-warrior", gateway, path());
    EXPECT_EQ(stored.has_value(), row.ok);
    if (stored) {
      EXPECT_EQ(*stored, row.body);
    } else {
      EXPECT_EQ(stored.error().text,
                "the server did not send the configuration of client road-warrior");
    }
    EXPECT_EQ(file(), row.file);
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Holds after failures as well as successes, so no temporary file may stay beside the target.
    EXPECT_THAT(entries(), ::testing::ElementsAre("meshward.conf"));
  }
}

TEST_F(ExtClientTest, FailedDownloadCreatesNoFile) {
  server.addHook({.route = "/api/extclients/harbor/road-warrior/file", .status = 404});
  EXPECT_FALSE(meshward::DownloadExtClientConfig("road-warrior", gateway, path()).has_value());
  EXPECT_THAT(entries(), ::testing::IsEmpty());
}

TEST_F(ExtClientTest, DownloadReportsAFileThatCannotBeWritten) {
  ASSERT_EQ(meshward::CreateExtClient("harbor", gateway).value_or(""), "road-warrior");
  // A directory at the target path lets the download succeed and makes the last step fail, when
  // the finished temporary file is renamed into place.
  fs::create_directory(path());
  const auto written = meshward::DownloadExtClientConfig("road-warrior", gateway, path());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "rename " + path() + ": is a directory");
  // Neither the directory nor a temporary file is left changed or behind.
  EXPECT_THAT(entries(), ::testing::ElementsAre("meshward.conf"));
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(ExtClientTest, ReadsTheClientRecordBack) {
  ASSERT_EQ(meshward::CreateExtClient("harbor", gateway).value_or(""), "road-warrior");
  server.clearRequests();
  logs.clear();

  const auto client = meshward::GetExtClient("harbor", "road-warrior");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(*client, *server.snapshot().extClient("harbor", "road-warrior"));
  EXPECT_EQ(client->Address, "10.101.0.5");  // after the four harbor nodes
  // Checked before the second lookup below, which sends a request of its own.
  const auto request = onlyRequest();
  EXPECT_EQ(request.method + " " + request.path, "GET /api/extclients/harbor/road-warrior");

  // The same client ID under another network is not found, so a client is identified by network
  // and ID together.
  const auto missing = meshward::GetExtClient("harbor4", "road-warrior");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "could not fetch client road-warrior of network harbor4");
  // Only the failed lookup left a record; the successful one logs nothing at this level.
  EXPECT_EQ(logs.records(),
            (std::vector<Record>{rec(
                "ERROR",
                "Error Status: 404 Response: (73 bytes, not logged; JSON keys: code, message)")}));
}

}  // namespace
}  // namespace mw::apitest
