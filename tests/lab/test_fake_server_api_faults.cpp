// API faults: the lab makes one operation of the substitute server fail with
// HTTP 500 (refuse), or answer 200 as if done (ignore), and that request
// changes nothing until the fault is healed; or it strips the [Peer] off the
// client file.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fake_server_fixture.hpp"

namespace mw::labtest {
namespace {

// One request and the fault name that should catch it. The refuse and ignore tests both walk the
// table of these rows on one server. Each pass sets a fault, sends the request, checks that
// nothing moved, heals, and sends the same request again, so the healed request leaves the state
// that later rows build on: the ingress gateway on n3 before the client, the client before its two
// reads. A row put in the wrong place can therefore break rows after it.
struct OperationCase {
  // The name as parseApiOperation() takes it. It need not be unique: getnodes has two rows because
  // two routes belong to it.
  std::string operation;
  std::string method;
  std::string path;
  std::optional<std::string> body;
};

// In an order where each request, once healed, succeeds on the seeded state.
const std::vector<OperationCase> kOperations = {
    {"getnodes", "GET", "/api/nodes", std::nullopt},
    {"getnodes", "GET", "/api/nodes/harbor", std::nullopt},
    {"gethosts", "GET", "/api/hosts", std::nullopt},
    {"updatenode", "PUT", "/api/nodes/harbor/n2", R"({"id":"n2","address":"10.101.0.50/16"})"},
    {"updatehost", "PUT", "/api/hosts/h2", R"({"id":"h2","verbosity":3})"},
    {"getserverinfo", "GET", "/api/server/getserverinfo", std::nullopt},
    {"creategateway", "POST", "/api/nodes/harbor/n1/creategateway",
     R"({"ranges":["10.9.0.0/16"]})"},
    {"deletegateway", "DELETE", "/api/nodes/harbor/n1/deletegateway", std::nullopt},
    {"createingress", "POST", "/api/nodes/harbor/n3/createingress", std::nullopt},
    {"createextclient", "POST", "/api/extclients/harbor/n3", R"({"clientid":"road-warrior"})"},
    {"getextclient", "GET", "/api/extclients/harbor/road-warrior", std::nullopt},
    {"extclientfile", "GET", "/api/extclients/harbor/road-warrior/file", std::nullopt},
    {"deleteingress", "DELETE", "/api/nodes/harbor/n3/deleteingress", std::nullopt},
    {"createrelay", "POST", "/api/nodes/harbor/n1/createrelay", R"({"relayaddrs":["n2"]})"},
    {"deleterelay", "DELETE", "/api/nodes/harbor/n1/deleterelay", std::nullopt},
    {"createinternetgateway", "POST", "/api/nodes/harbor/n3/inet_gw",
     R"({"inet_node_client_ids":["n1"]})"},
    {"deleteinternetgateway", "DELETE", "/api/nodes/harbor/n3/inet_gw", std::nullopt},
};

// An answer with its "lastmodified" times left out.
std::string withoutStamps(const std::string& body) {
  // Two answers made in different seconds differ in these digits alone, so a stamp such as
  // "lastmodified":1700000000 becomes "lastmodified":0 in both. The pattern allows no space after
  // the colon, so it fits compact JSON only.
  return std::regex_replace(body, std::regex(R"("lastmodified":[0-9]+)"), R"("lastmodified":0)");
}

// Runs every row, reads included, since a refusal applies to any operation. Three things are held
// against each other around the refused request: the answer, the dumped state and the number of
// changes heard.
TEST_F(FakeServerTest, ARefusedOperationAnswers500AndChangesNothingUntilHealed) {
  int changes = 0;
  // The count is read as soon as call() returns, so the test relies on listeners having run by the
  // time the answer is back.
  server.addChangeListener([&changes](const lab::Change&) { ++changes; });
  for (const auto& row : kOperations) {
    SCOPED_TRACE(row.operation + ": " + row.method + " " + row.path);
    const auto operation = lab::parseApiOperation(row.operation);
    // Stops here on an unknown name, because the next line dereferences the result.
    ASSERT_TRUE(operation.has_value());
    server.apiFaults().refuse(*operation);
    // Taken after the fault is set, so the comparison below covers the request alone.
    const std::string before = server.snapshot().toJson().dump();
    const int changesBefore = changes;

    const auto refused = call(row.method, row.path, row.body);

    EXPECT_EQ(refused.status, 500);
    // For getnodes the pieces join to {"code":500,"message":"getnodes refused: a lab fault"}.
    EXPECT_EQ(refused.body,
              R"({"code":500,"message":")" + row.operation + R"( refused: a lab fault"})");
    EXPECT_EQ(server.snapshot().toJson().dump(), before);
    EXPECT_EQ(changes, changesBefore);

    // Clears the fault before the repeat, and also leaves the next row to start with no fault but
    // its own.
    server.apiFaults().healAll();
    const auto healed = call(row.method, row.path, row.body);
    EXPECT_EQ(healed.status, 200) << healed.body;
  }
  // Every healed change was made and heard: updatenode, updatehost, the eight
  // gateway, ingress, relay and internet gateway changes, the client's creation
  // and its removal with its ingress gateway.
  EXPECT_EQ(changes, 12);
}

// All four refusals stay set for the whole test, so each 200 below is answered beside them and
// each 500 comes from one of them.
TEST_F(FakeServerTest, ARefusalHitsOnlyItsOwnOperation) {
  for (const char* name : {"createrelay", "createinternetgateway", "getextclient", "getnodes"}) {
    server.apiFaults().refuse(*lab::parseApiOperation(name));
  }
  // Same routes with another method, and neighbours of the refused ones.
  EXPECT_EQ(call("GET", "/api/hosts").status, 200);
  // Shares its node with the refused createrelay. No relay was made in this test, and the delete
  // still answers 200.
  EXPECT_EQ(call("DELETE", "/api/nodes/harbor/n1/deleterelay").status, 200);
  EXPECT_EQ(call("DELETE", "/api/nodes/harbor/n3/inet_gw").status, 200);
  // The ingress gateway on n3 comes before the client that is created on it, the same order as in
  // the table of operations.
  EXPECT_EQ(call("POST", "/api/nodes/harbor/n3/createingress").status, 200);
  EXPECT_EQ(call("POST", "/api/extclients/harbor/n3", R"({"clientid":"road-warrior"})").status,
            200);
  // The path extends that of the refused getextclient by one segment, yet it is an operation of
  // its own.
  EXPECT_EQ(call("GET", "/api/extclients/harbor/road-warrior/file").status, 200);
  // Errors that come before the operation is known stay what they were.
  EXPECT_EQ(call("GET", "/api/nodes", std::nullopt, "Bearer wrong").status, 401);
  // One segment more than the refused createrelay route: the path matches no route, so the answer
  // is 404 and not the fault's 500.
  EXPECT_EQ(call("POST", "/api/nodes/harbor/n1/createrelay/extra", "{}").status, 404);
  // The path is that of the refused getnodes, but PUT is not allowed on it, so 405 wins over the
  // refusal.
  EXPECT_EQ(call("PUT", "/api/nodes").status, 405);
  // The route for one network is getnodes too, so a single refusal covers it along with
  // /api/nodes.
  EXPECT_EQ(call("GET", "/api/nodes/harbor").status, 500);
  // The client exists, as its file was just read, so the 500 is the refusal and not a missing
  // client.
  EXPECT_EQ(call("GET", "/api/extclients/harbor/road-warrior").status, 500);
}

TEST_F(FakeServerTest, AnIgnoredChangeAnswersAsIfDoneAndChangesNothingUntilHealed) {
  int changes = 0;
  server.addChangeListener([&changes](const lab::Change&) { ++changes; });
  // Counts the rows really tried, so that the skip of reads below cannot quietly empty the test.
  int ignored = 0;
  for (const auto& row : kOperations) {
    if (row.method == "GET") {
      continue;  // reads change nothing: ignore does not take them
    }
    SCOPED_TRACE(row.operation + ": " + row.method + " " + row.path);
    ++ignored;
    server.apiFaults().add({lab::ApiFaultKind::Ignore, *lab::parseApiOperation(row.operation)});
    const std::string before = server.snapshot().toJson().dump();
    const int changesBefore = changes;

    const auto answer = call(row.method, row.path, row.body);

    EXPECT_EQ(answer.status, 200) << answer.body;
    // The answer says 200, so only the state and the change count can show that nothing was done.
    EXPECT_EQ(server.snapshot().toJson().dump(), before);
    EXPECT_EQ(changes, changesBefore);

    server.apiFaults().healAll();
    const auto healed = call(row.method, row.path, row.body);
    // An assertion that ends the test, since later rows need the state this request leaves.
    ASSERT_EQ(healed.status, 200) << healed.body;
    // Proves that the row does change the state when it is let through; without this the equality
    // above could hold for a request that never changes anything.
    EXPECT_NE(server.snapshot().toJson().dump(), before);
    // The lie is the real answer: a client cannot tell from the body. Both
    // stamp the change with the time; the second may fall into the next one.
    EXPECT_EQ(withoutStamps(answer.body), withoutStamps(healed.body));
  }
  // Of the 17 rows, 6 are reads, which leaves 11.
  EXPECT_EQ(ignored, 11);
  // One more than the 11 requests, because deleteingress also removes the client and that is heard
  // as a change of its own.
  EXPECT_EQ(changes, 12);
}

TEST_F(FakeServerTest, StripPeerAnswersTheClientFileWithoutItsPeer) {
  ASSERT_EQ(call("POST", "/api/nodes/harbor/n3/createingress").status, 200);
  ASSERT_EQ(call("POST", "/api/extclients/harbor/n3", R"({"clientid":"road-warrior"})").status,
            200);
  const std::string path = "/api/extclients/harbor/road-warrior/file";
  server.apiFaults().add({lab::ApiFaultKind::StripPeer, lab::ApiOperation::ExtClientFile});

  const auto stripped = call("GET", path);

  EXPECT_EQ(stripped.status, 200);
  EXPECT_TRUE(stripped.body.starts_with("[Interface]\nAddress = 10.101.")) << stripped.body;
  EXPECT_NE(stripped.body.find("\nPrivateKey = "), std::string::npos) << stripped.body;
  // Searched as substrings anywhere in the text, so a longer key that ends in Keepalive is caught
  // as well. PrivateKey does not match PublicKey and may stay.
  for (const char* gone : {"[Peer]", "PublicKey", "AllowedIPs", "Endpoint", "Keepalive"}) {
    EXPECT_EQ(stripped.body.find(gone), std::string::npos) << gone << " in\n" << stripped.body;
  }
  // Other reads of the client are untouched.
  EXPECT_EQ(call("GET", "/api/extclients/harbor/road-warrior").status, 200);

  server.apiFaults().healAll();
  const auto whole = call("GET", path);
  // The stripped file has to be an exact prefix of the whole one, so the peer section must come
  // last and the interface part must be the same on both reads.
  EXPECT_TRUE(whole.body.starts_with(stripped.body)) << whole.body;
  EXPECT_NE(whole.body.find("\n[Peer]\nPublicKey = "), std::string::npos) << whole.body;
}

// An operation holds one fault at a time, and the last one given wins, whether faults arrive one
// by one through add() or together through set().
TEST_F(FakeServerTest, ALaterFaultOnAnOperationTakesThePlaceOfTheEarlierOne) {
  server.apiFaults().refuse(lab::ApiOperation::CreateRelay);
  server.apiFaults().add({lab::ApiFaultKind::Ignore, lab::ApiOperation::CreateRelay});
  EXPECT_EQ(call("POST", "/api/nodes/harbor/n1/createrelay", R"({"relayaddrs":["n2"]})").status,
            200);
  // A missing isrelay counts as false here, so the check holds whether the node leaves the key out
  // or writes it as false.
  EXPECT_FALSE(node("n1").value("isrelay", false));
  ASSERT_EQ(server.apiFaults().list().size(), 1U);
  EXPECT_EQ(lab::apiFaultText(server.apiFaults().list().front()), "ignore createrelay");

  // The same two kinds in the opposite order: refuse is now last, so the same request goes from
  // 200 to 500.
  server.apiFaults().set({{lab::ApiFaultKind::Ignore, lab::ApiOperation::CreateRelay},
                          {lab::ApiFaultKind::Refuse, lab::ApiOperation::CreateRelay}});
  EXPECT_EQ(call("POST", "/api/nodes/harbor/n1/createrelay", R"({"relayaddrs":["n2"]})").status,
            500);
}

TEST(ApiFaultNames, EachKindTakesOnlyTheOperationsItAppliesTo) {
  struct Case {
    std::string kind;
    std::string operation;
    std::string expected;  // the fault's text, or the error
  };
  // The first four rows parse and the rest fail. The ignore errors list the 11 operations that the
  // ignore test above tries, and the last row shows that kinds are matched with their case.
  const std::vector<Case> cases = {
      {"refuse", "getnodes", "refuse getnodes"},
      {"ignore", "updatenode", "ignore updatenode"},
      {"ignore", "createinternetgateway", "ignore createinternetgateway"},
      {"strip-peer", "extclientfile", "strip-peer extclientfile"},
      {"ignore", "getnodes",
       "getnodes changes nothing to ignore; ignore takes one of: updatenode, updatehost, "
       "creategateway, deletegateway, createingress, deleteingress, createrelay, deleterelay, "
       "createinternetgateway, deleteinternetgateway, createextclient"},
      {"ignore", "extclientfile",
       "extclientfile changes nothing to ignore; ignore takes one of: updatenode, updatehost, "
       "creategateway, deletegateway, createingress, deleteingress, createrelay, deleterelay, "
       "createinternetgateway, deleteinternetgateway, createextclient"},
      {"strip-peer", "getextclient", "strip-peer applies to extclientfile only, not getextclient"},
      {"drop", "createrelay", "unknown API fault drop; known: refuse, ignore, strip-peer"},
      {"Ignore", "createrelay", "unknown API fault Ignore; known: refuse, ignore, strip-peer"},
  };
  for (const auto& c : cases) {
    const auto fault = lab::parseApiFault(c.kind, c.operation);
    // One comparison serves both outcomes: a row that should fail but parses yields the fault's
    // text, which differs from the expected error.
    EXPECT_EQ(fault ? lab::apiFaultText(*fault) : fault.error().text, c.expected)
        << c.kind << " " << c.operation;
  }
  // An empty operation gets a message of its own. Only its beginning is compared, so the names
  // after updatenode are not pinned here.
  const auto missing = lab::parseApiFault("ignore", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with(
      "fault api ignore needs an operation; known: getnodes, gethosts, updatenode,"))
      << missing.error().text;
}

TEST(WithoutPeerSections, DropsEveryPeerSectionAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A peer section runs from its header to the next section header or the end of the text. The
  // blank line before [Peer] belongs to the section above and stays, so the first output ends in
  // two newlines. The second row has a peer on either side of the interface, one with spaces
  // around its header and no final newline.
  const std::vector<Case> cases = {
      {"[Interface]\nPrivateKey = k\n\n[Peer]\nPublicKey = p\nEndpoint = e:1\n",
       "[Interface]\nPrivateKey = k\n\n"},
      {"[Peer]\nPublicKey = a\n[Interface]\nAddress = x\n  [Peer]  \nPublicKey = b",
       "[Interface]\nAddress = x\n"},
      {"[Interface]\nAddress = x\n", "[Interface]\nAddress = x\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lab::withoutPeerSections(c.in), c.out) << c.in;
  }
}

TEST(ApiOperationNames, ParseOnlyTheNamesTheLabOffers) {
  // The table of operations has 17 rows and names getnodes twice, which gives the same 16 names. A
  // new operation changes this number.
  EXPECT_EQ(lab::apiOperationNames().size(), 16U);
  for (const auto name : lab::apiOperationNames()) {
    const auto operation = lab::parseApiOperation(name);
    ASSERT_TRUE(operation.has_value()) << name;
    EXPECT_EQ(lab::apiOperationName(*operation), name);
  }
  // Names must match exactly: an empty name, other capitals, a trailing space, and the path
  // segments inet_gw and file are all turned down.
  for (const char* bad : {"", "CreateRelay", "inet_gw", "createrelay ", "file"}) {
    EXPECT_FALSE(lab::parseApiOperation(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace mw::labtest
