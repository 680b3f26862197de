// What a caller of each server operation gets when the server refuses (500)
// or answers with something that is not the record asked for: an error that
// says which operation failed on what. The reason (status, body, decoder
// message) is in the request core's log record, never in the error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "meshward/addresses.hpp"
#include "meshward/extclients.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "meshward/server.hpp"
#include "support/temp_dir.hpp"

namespace mw::apitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Turns any result type into plain text, so that operations with different return types fit one
// table. An operation that wrongly succeeds yields "succeeded", which then shows up as a readable
// mismatch.
template <typename T>
std::string outcomeText(const std::expected<T, Error>& outcome) {
  return outcome ? "succeeded" : outcome.error().text;
}

// Sets just the id and the network; every other member keeps its default, so the expected errors
// can rest on these two values alone.
meshward::Wardagent wrapperAgent(std::string network, std::string id) {
  meshward::Wardagent record;
  record.Node.ID = std::move(id);
  record.Node.Network = std::move(network);
  return record;
}

// Runs every row against both answers, 16 operations times 2. The catch-all hook fails whatever
// request an operation sends first, so no mesh state has to be seeded.
TEST_F(ApiTest, EachOperationNamesWhatFailedWhenTheServerRefusesOrAnswersGarbage) {
  const test::TempDir dir;
  const std::string confPath = (dir.path() / "meshward.conf").string();
  // The two ids differ on purpose: the relay and internet gateway rows pass both nodes, and their
  // errors must name n4, the gateway, and not n1.
  const meshward::Wardagent gateway = wrapperAgent("harbor", "n4");
  const meshward::Wardagent other = wrapperAgent("harbor", "n1");

  struct Answer {
    std::string name;
    int status;
    std::string body;
  };
  // The second answer has a success status but is not JSON, so it gets past a status check and
  // fails at decoding. Both bodies are texts that occur in no expected error, which the check for
  // leaked bodies relies on.
  const std::vector<Answer> answers = {
      {"500", 500, "nope"},
      {"garbage", 200, "<html>oops</html>"},
  };
  struct Row {
    std::string name;
    // Deferred, because each row is called once per answer, after that answer's hook is in place.
    // The lambdas capture locals of this test by reference, so the table must not outlive them.
    std::function<std::string()> call;
    std::string error;
    std::string garbageError = {};  // when a garbage answer fails differently
  };
  // Texts are compared whole, so a change of wording in an operation must be repeated here.
  // SetVerbosity fails on the host list, the step before any host is changed; its errors for
  // single hosts have their own test below.
  const std::vector<Row> rows = {
      {"CreateEgress",
       [&] { return outcomeText(meshward::CreateEgress(gateway, {"10.0.0.0/24"})); },
       "the server did not create the egress gateway on node n4"},
      {"DeleteEgress", [] { return outcomeText(meshward::DeleteEgress("n4", "harbor")); },
       "the server did not delete the egress gateway on node n4"},
      {"CreateIngress", [&] { return outcomeText(meshward::CreateIngress(gateway)); },
       "the server did not create the ingress gateway on node n4"},
      {"DeleteIngress", [] { return outcomeText(meshward::DeleteIngress("n4", "harbor")); },
       "the server did not delete the ingress gateway on node n4"},
      {"CreateRelay", [&] { return outcomeText(meshward::CreateRelay(gateway, other)); },
       "the server did not create the relay on node n4"},
      {"DeleteRelay", [&] { return outcomeText(meshward::DeleteRelay(gateway)); },
       "the server did not delete the relay on node n4"},
      {"CreateInternetGateway",
       [&] { return outcomeText(meshward::CreateInternetGateway(gateway, other)); },
       "the server did not create the internet gateway on node n4"},
      {"DeleteInternetGateway",
       [&] { return outcomeText(meshward::DeleteInternetGateway(gateway)); },
       "the server did not delete the internet gateway on node n4"},
      {"SetVerbosity", [] { return outcomeText(meshward::SetVerbosity(4)); },
       "could not fetch the host list"},
      {"UpdateNode", [&] { return outcomeText(meshward::UpdateNode(gateway.Node)); },
       "the server did not update node n4 of network harbor"},
      {"GetWardagent", [] { return outcomeText(meshward::GetWardagent("harbor")); },
       "could not fetch the node list"},
      {"GetWireGuardIPs", [] { return outcomeText(meshward::GetWireGuardIPs("harbor")); },
       "failled to retrieve network nodes"},
      {"ServerConfig", [] { return outcomeText(meshward::ServerConfig()); },
       "could not fetch the server information"},
      {"GetExtClient", [] { return outcomeText(meshward::GetExtClient("harbor", "road-warrior")); },
       "could not fetch client road-warrior of network harbor"},
      {"CreateExtClient", [&] { return outcomeText(meshward::CreateExtClient("harbor", gateway)); },
       "the server did not create client road-warrior"},
      {"DownloadExtClientConfig",
       [&] {
         // The one row with two texts: a 500 gives the "did not send" error, while the 200 is
         // accepted as a download and fails later, when the file content is checked.
         return outcomeText(meshward::DownloadExtClientConfig("road-warrior", gateway, confPath));
       },
       "the server did not send the configuration of client road-warrior",
       // A download takes any bytes; the check of the file refuses these.
       "the client configuration is refused: a line that is not key = value (line 1)"},
  };
  for (const auto& answer : answers) {
    // Without this the 500 hook of the first pass would still be registered beside the garbage
    // hook in the second.
    server.clearHooks();
    server.addHook({.route = ".*", .status = answer.status, .body = answer.body});
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + ", " + answer.name);
      // Logs and requests are both emptied for each row, since their counts are compared below and
      // leftovers from the previous row would upset that.
      logs.clear();
      server.clearRequests();

      const std::string error = row.call();

      const bool garbage = answer.status == 200;
      EXPECT_EQ(error, garbage && !row.garbageError.empty() ? row.garbageError : row.error);
      // The body belongs in the log; an error that quotes it, such as one containing "nope", fails
      // here.
      EXPECT_THAT(error, Not(HasSubstr(answer.body)));
      if (garbage && !row.garbageError.empty()) {
        continue;  // the refusal is the caller's to log
      }
      // The reason is logged where each answer was read, once per request.
      std::vector<Record> errors;
      // Only ERROR records count; whatever an operation logs at other levels is ignored.
      for (const auto& record : logs.records()) {
        if (record.level == "ERROR") {
          errors.push_back(record);
        }
      }
      // Guards the next check: with no request sent and nothing logged, 0 == 0 would pass without
      // proving anything.
      EXPECT_FALSE(server.requests().empty());
      EXPECT_EQ(errors.size(), server.requests().size());
      for (const auto& record : errors) {
        if (garbage) {
          EXPECT_EQ(record.msg, "Error unmarshalling JSON:");
        } else {
          // Just the prefix is fixed for a refusal, as the answer's body follows it; the decoding
          // message has to match in full.
          EXPECT_THAT(record.msg, ::testing::StartsWith("Error Status: 500 Response: "));
        }
      }
    }
  }
}

// Two of the four hosts fail in different ways. Both must be counted and named, so the operation
// has to carry on after the first failure instead of stopping there.
TEST_F(ApiTest, SetVerbosityNamesEveryHostThatRefused) {
  server.withState(seedMesh);
  // Limited to PUT on one host, so the host list is still answered from the seeded state and the
  // other hosts can be updated.
  server.addHook({.method = "PUT", .route = "/api/hosts/h-gone", .status = 500, .body = "no"});
  // A 200 whose body is an unfinished array counts as a failure just like the 500.
  server.addHook({.method = "PUT", .route = "/api/hosts/h-relay2", .status = 200, .body = "[1"});

  const auto set = meshward::SetVerbosity(4);

  // Must be an ASSERT: reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text,
            "the server did not set the verbosity of 2 of 4 hosts: h-gone, h-relay2");
}

}  // namespace
}  // namespace mw::apitest
