// The request core against the substitute server: what goes over the wire,
// what each failure logs, and how answers are decoded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "meshward/api.hpp"
#include "models/api_node.hpp"
#include "wire_capture.hpp"

namespace mw::apitest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using Nodes = std::vector<models::ApiNode>;

// A body whose JSON encoding fails.
struct Unencodable {};
// The JSON library finds this function by its argument's type. Looking up a key that the empty
// object lacks throws, which gives the encoder a real library error to report.
void to_json(Json& out, const Unencodable& /*value*/) {
  out = Json::object();
  static_cast<void>(std::as_const(out).at("missing"));
}

// On the wire, byte for byte: the substitute server cannot show the body of a GET.
TEST(ApiWire, SendsMethodRouteHeadersAndBodyExactly) {
  const LogRecorder logs;
  WireCapture wire;
  const std::string key = "wire-key";
  meshward::SetCxt(wire.baseUrl(), key);

  models::ApiNode node;
  node.ID = "n1";
  node.Network = "harbor";
  node.Address = "10.101.0.9/16";
  // The expected body comes from the same encoder the client's models use, so this test checks
  // that the bytes arrive unchanged, not how a node is encoded.
  const std::string nodeJson = *models::encode(node);

  struct Row {
    std::string name;
    std::function<void()> call;
    std::string requestLine;
    std::optional<std::string> body;  // nothing: no body and no Content-Type
  };
  // The rows separate having no body from having an empty one: leaving out the argument sends
  // nothing, while an empty string sends the two quotes. They cover callapi and download, which
  // have to build their requests alike.
  const std::vector<Row> rows = {
      {"GET without body", [] { meshward::callapi<Nodes>("GET", "/api/nodes"); },
       "GET /api/nodes HTTP/1.1", std::nullopt},
      {"GET with the empty text",
       [] { meshward::callapi<Nodes>("GET", "/api/nodes/harbor", std::string()); },
       "GET /api/nodes/harbor HTTP/1.1", "\"\""},
      {"PUT with a record",
       [&node] { meshward::callapi<models::ApiNode>("PUT", "/api/nodes/harbor/n1", node); },
       "PUT /api/nodes/harbor/n1 HTTP/1.1", nodeJson},
      {"POST without body",
       [] { meshward::callapi<models::ApiNode>("POST", "/api/nodes/harbor/n1/createingress"); },
       "POST /api/nodes/harbor/n1/createingress HTTP/1.1", std::nullopt},
      {"DELETE without body",
       [] { meshward::callapi<models::ApiNode>("DELETE", "/api/nodes/harbor/n1/deleterelay"); },
       "DELETE /api/nodes/harbor/n1/deleterelay HTTP/1.1", std::nullopt},
      {"download without body",
       [] { meshward::download("GET", "/api/extclients/harbor/road-warrior/file"); },
       "GET /api/extclients/harbor/road-warrior/file HTTP/1.1", std::nullopt},
      {"download with a body",
       [] { meshward::download("POST", "/api/extclients/harbor/x/file", std::string("a")); },
       "POST /api/extclients/harbor/x/file HTTP/1.1", "\"a\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the previous row's request, so that exactly one is expected after each call.
    wire.clear();
    row.call();
    const auto requests = wire.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& request = requests.front();
    EXPECT_EQ(request.requestLine, row.requestLine);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    std::vector<std::string> names;
    for (const auto& header : request.headers) {
      names.push_back(header.first);
    }
    // Sorted because the order of headers does not matter here. Comparing the complete list also
    // catches a header that should not be sent, which looking up single names would miss.
    std::sort(names.begin(), names.end());
    const bool isGet = row.requestLine.starts_with("GET ");
    if (row.body) {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      // The length counts encoded bytes: the text a becomes "a" with its quotes, so 3.
      EXPECT_EQ(request.header("Content-Length"), std::to_string(row.body->size()));
      EXPECT_EQ(request.body, *row.body);
      EXPECT_THAT(names, ::testing::ElementsAre("Accept", "Authorization", "Content-Length",
                                                "Content-Type", "Host"));
    } else if (isGet) {
      // A GET without a body carries neither a length nor a content type, unlike the other methods
      // below.
      EXPECT_EQ(request.body, "");
      EXPECT_THAT(names, ::testing::ElementsAre("Accept", "Authorization", "Host"));
    } else {
      // No body and no content type; the zero length tells the server so.
      EXPECT_EQ(request.header("Content-Length"), "0");
      EXPECT_EQ(request.body, "");
      EXPECT_THAT(names,
                  ::testing::ElementsAre("Accept", "Authorization", "Content-Length", "Host"));
    }
  }
  meshward::SetCxt("", "");
}

// Every row makes one call fail in its own way and checks three things: the call returns nothing,
// exactly one ERROR record is logged, and the server saw a request only if the failure came after
// sending.
TEST_F(ApiTest, EachFailureReturnsNothingAndLogsOneRecord) {
  int closedPort = 0;
  {
    // Starting a server and letting it go out of scope yields a port that was just free and on
    // which nothing should be listening any more. The connection refused row relies on this.
    lab::FakeServer gone("k");
    closedPort = *gone.start();
  }
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::function<bool()> call;  // true when the call returned nothing
    std::string msg;
    // Matcher for the "err" attribute; nothing when the record has no attributes.
    std::optional<::testing::Matcher<std::string>> err;
    // False for failures before a request gets through, such as a bad URL or a refused connection.
    // It decides whether one request or none is expected at the server.
    bool reachesServer = true;
  };
  const auto get = [] { return !meshward::callapi<Nodes>("GET", "/api/nodes").has_value(); };
  // Builds a row's setup step. The inner lambda copies status and body, because it runs in the
  // loop below, long after this call has returned.
  const auto hook = [this](int status, std::string body) {
    return [this, status, body] {
      server.addHook({.method = "GET", .route = "/api/nodes", .status = status, .body = body});
    };
  };
  // The rows follow a call from start to end: encoding the body, forming the request, sending it,
  // reading the answer, checking the status and decoding. The message tells the stage, and err
  // carries the detail. Status failures have no err, since the code and the body are part of the
  // message itself. Only 200 counts as success, so 201 and 204 are errors too.
  const std::vector<Row> rows = {
      {"body cannot be encoded", [] {},
       [] { return !meshward::callapi<Nodes>("POST", "/api/nodes", Unencodable{}).has_value(); },
       "Error in request JSON marshalling:",
       ::testing::Eq("[json.exception.out_of_range.403] key 'missing' not found"), false},
      {"method cannot form a request", [] {},
       [] { return !meshward::callapi<Nodes>("GE T", "/api/nodes").has_value(); },
       "Client could not create request:", ::testing::Eq("net/http: invalid method \"GE T\""),
       false},
      {"URL cannot form a request", [this] { meshward::SetCxt(server.baseUrl() + " x", kKey); },
       get, "Client could not create request:", ::testing::StartsWith("parse \"http://127.0.0.1:"),
       false},
      {"port that is no number", [] { meshward::SetCxt("http://127.0.0.1:abc", kKey); }, get,
       "Client could not create request:",
       ::testing::Eq("parse \"http://127.0.0.1:abc/api/nodes\": Port number was not a decimal "
                     "number between 0 and 65535"),
       false},
      {"IPv6 host without its closing bracket", [] { meshward::SetCxt("http://[::1", kKey); }, get,
       "Client could not create request:",
       ::testing::Eq("parse \"http://[::1/api/nodes\": Bad IPv6 address"), false},
      {"no base URL, so no scheme", [] { meshward::SetCxt("", kKey); }, get,
       "Client error making http request:",
       ::testing::Eq("GET \"/api/nodes\": unsupported protocol scheme \"\""), false},
      {"base URL without scheme",
       [this] { meshward::SetCxt(fmt::format("127.0.0.1:{}", server.port()), kKey); }, get,
       "Client error making http request:", HasSubstr("unsupported protocol scheme"), false},
      {"connection refused",
       [closedPort] { meshward::SetCxt(fmt::format("http://127.0.0.1:{}", closedPort), kKey); },
       get, "Client error making http request:",
       ::testing::AllOf(
           StartsWith(fmt::format("GET \"http://127.0.0.1:{}/api/nodes\": ", closedPort)),
           HasSubstr("Failed to connect")),
       false},
      {"no answer within the time limit",
       [this] {
         // The answer is held back for 5 seconds against a limit of 300 milliseconds, so the call
         // gives up long before it. The request has still arrived, so the server counts it.
         server.addHook({.method = "GET",
                         .route = "/api/nodes",
                         .status = 200,
                         .body = "[]",
                         .delay = std::chrono::seconds(5)});
         meshward::setApiTimeouts(std::chrono::seconds(1), std::chrono::milliseconds(300));
       },
       get, "Client error making http request:", HasSubstr("timed out")},
      {"body broken off",
       [this] {
         // The body stops after 7 bytes, at [{"id":, although the status is 200. This has to be
         // reported as a reading error and must not reach the decoder, which would blame the JSON.
         server.addHook({.method = "GET",
                         .route = "/api/nodes",
                         .status = 200,
                         .body = R"([{"id":"n1"},{"id":"n2"}])",
                         .cutAfter = 7});
       },
       get, "Client could not read response body:", HasSubstr("transfer closed")},
      {"404 with a text", hook(404, "not found"), get, "Error Status: 404 Response: not found",
       std::nullopt},
      {"201 is not success", hook(201, "[]"), get, "Error Status: 201 Response: []", std::nullopt},
      {"204 is not success", hook(204, ""), get, "Error Status: 204 Response: ", std::nullopt},
      {"500 with a JSON body", hook(500, R"({"code":500})"), get,
       R"(Error Status: 500 Response: {"code":500})", std::nullopt},
      {"200 that is not JSON", hook(200, "nodes: none"), get,
       "Error unmarshalling JSON:", StartsWith("[json.exception.parse_error.101]")},
      {"200 of the wrong shape", hook(200, R"({"id":"n1"})"), get,
       "Error unmarshalling JSON:", ::testing::Eq("cannot decode object into a list")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows leave broken URLs, short time limits and hooks behind, so everything is put
    // back before each row. The row's own setup has to run after this, or its changes would be
    // lost.
    meshward::SetCxt(server.baseUrl(), kKey);
    meshward::setApiTimeouts(std::chrono::seconds(5), std::chrono::seconds(10));
    server.clearHooks();
    server.clearRequests();
    logs.clear();
    row.setup();

    EXPECT_TRUE(row.call());

    const auto records = logs.records();
    // Ends the test unless there is exactly one record, which makes the index below valid.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].msg, row.msg);
    if (row.err) {
      // Exactly one attribute is allowed, so an additional one fails even when err matches.
      ASSERT_EQ(records[0].attrs.size(), 1U) << records[0].attrs.dump();
      EXPECT_THAT(records[0].attrs.value("err", ""), *row.err);
    } else {
      EXPECT_TRUE(records[0].attrs.empty()) << records[0].attrs.dump();
    }
    EXPECT_EQ(server.requests().size(), row.reachesServer ? 1U : 0U);
  }
}

// Each body is decoded as a single node, a list, or both, depending on which expected values the
// row sets.
TEST_F(ApiTest, DecodesSuccessfulAnswers) {
  struct Row {
    std::string body;
    std::optional<models::ApiNode> node;
    std::optional<Nodes> nodes;
  };
  models::ApiNode n1;
  n1.ID = "n1";
  n1.Network = "harbor";
  // An empty body and null both decode to a default value, which is a success and differs from the
  // empty optional a failure returns. Keys match in either spelling, id or ID, and unknown ones
  // such as extra are ignored.
  const std::vector<Row> rows = {
      {"", models::ApiNode{}, Nodes{}},
      {"null", models::ApiNode{}, Nodes{}},
      {R"({"id":"n1","network":"harbor","extra":1})", n1, std::nullopt},
      {R"([{"ID":"n1","Network":"harbor"}])", std::nullopt, Nodes{n1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    server.clearHooks();
    server.addHook({.route = "/api/x", .status = 200, .body = row.body});
    if (row.node) {
      // Comparing optionals also checks that the call succeeded, because an empty result never
      // equals a set one.
      EXPECT_EQ(meshward::callapi<models::ApiNode>("GET", "/api/x"), row.node);
    }
    if (row.nodes) {
      EXPECT_EQ(meshward::callapi<Nodes>("GET", "/api/x"), row.nodes);
    }
  }
  // At INFO a successful call writes nothing at all.
  EXPECT_TRUE(logs.lines().empty());
}

// The three calls differ in their body: a record, an empty text and none. The payload record must
// appear for the first two only, so an empty text still counts as a payload.
TEST_F(ApiTest, DebugLevelShowsEndpointAndPayload) {
  logs.setLevel(log::Level::Debug);
  models::ApiNode node;
  node.ID = "n1";
  node.Network = "harbor";
  // The route is a pattern that matches all three calls, and null decodes as a node as well as a
  // list.
  server.addHook({.route = ".*", .status = 200, .body = "null"});

  meshward::callapi<models::ApiNode>("PUT", "/api/nodes/harbor/n1", node);
  meshward::callapi<Nodes>("GET", "/api/nodes/harbor", std::string());
  meshward::callapi<Nodes>("GET", "/api/hosts");

  const std::string base = server.baseUrl();
  // The whole log is compared in order, so each endpoint has to come before its own payload, and
  // no further record may appear.
  EXPECT_EQ(logs.records(),
            (std::vector<Record>{
                rec("DEBUG", "calling api", {{"endpoint", base + "/api/nodes/harbor/n1"}}),
                rec("DEBUG", "debugging", {{"payload", Json::parse(*models::encode(node))}}),
                rec("DEBUG", "calling api", {{"endpoint", base + "/api/nodes/harbor"}}),
                rec("DEBUG", "debugging", {{"payload", ""}}),
                rec("DEBUG", "calling api", {{"endpoint", base + "/api/hosts"}}),
            }));
}

TEST_F(ApiTest, DownloadReturnsTheBodyUnchangedOrNothing) {
  const std::string file = "[Interface]\nPrivateKey = abc=\n\n";
  server.addHook({.route = "/api/extclients/harbor/rw/file", .status = 200, .body = file});
  // The file ends in two newlines, and both must survive: the body is returned as it came, without
  // JSON decoding or trimming.
  EXPECT_EQ(meshward::download("GET", "/api/extclients/harbor/rw/file"), file);

  // An empty file is a file; a failure is no file at all.
  server.addHook({.route = "/api/extclients/harbor/empty/file", .status = 200, .body = ""});
  // The expected value is a set optional holding an empty string, which is not equal to
  // std::nullopt.
  EXPECT_EQ(meshward::download("GET", "/api/extclients/harbor/empty/file"), std::string());

  server.addHook({.route = "/api/extclients/harbor/gone/file", .status = 404, .body = "gone"});
  EXPECT_EQ(meshward::download("GET", "/api/extclients/harbor/gone/file"), std::nullopt);
  // The body of a failed download may still hold a key: only its size shows.
  EXPECT_EQ(
      logs.records(),
      (std::vector<Record>{rec("ERROR", "Error Status: 404 Response: (4 bytes, not logged)")}));
}

// Makes the same download twice: first with a plain base URL, then with the key as the password
// inside it. The request record of the second must show *** in place of the user and password.
TEST_F(ApiTest, DownloadDebugRecordNeverShowsTheMasterKey) {
  logs.setLevel(log::Level::Debug);
  server.addHook({.route = ".*", .status = 200, .body = "x"});
  const int port = server.port();

  meshward::download("GET", "/api/extclients/harbor/rw/file");
  // The key is passed twice, inside the URL and as the setting for the header, so the test can
  // tell the masked place from the one where it is needed.
  meshward::SetCxt(fmt::format("http://user:{}@127.0.0.1:{}", kKey, port), kKey);
  meshward::download("GET", "/api/extclients/harbor/rw/file");

  const std::string url = fmt::format("http://127.0.0.1:{}/api/extclients/harbor/rw/file", port);
  const std::string masked =
      fmt::format("http://***@127.0.0.1:{}/api/extclients/harbor/rw/file", port);
  const auto records = logs.records();
  // Each call writes two records, so the request records are at 1 and 3.
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[1], rec("DEBUG", "debuging", {{"request", {{"method", "GET"}, {"url", url}}}}));
  EXPECT_EQ(records[3],
            rec("DEBUG", "debuging", {{"request", {{"method", "GET"}, {"url", masked}}}}));
  // The first record of each call is "calling api" with the URL as configured.
  EXPECT_EQ(records[0].msg, "calling api");
  // Searches the raw lines, because records() leaves out the time and source fields and a
  // comparison of records would not cover them.
  EXPECT_THAT(logs.lines()[1], ::testing::Not(HasSubstr(kKey)));
  EXPECT_THAT(logs.lines()[3], ::testing::Not(HasSubstr(kKey)));
  // The key still travels, in the header only.
  EXPECT_EQ(server.requests().front().header("Authorization"), std::string("Bearer ") + kKey);
}

}  // namespace
}  // namespace mw::apitest
