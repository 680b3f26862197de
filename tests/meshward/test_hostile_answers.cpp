// Servers that answer badly on purpose: every answer ends the call with one
// ERROR record and nothing returned, within the call's limits. (Truncated and
// wrongly shaped JSON, error statuses and a server that never answers are
// rows of ApiTest.EachFailureReturnsNothingAndLogsOneRecord.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "meshward/api.hpp"
#include "models/api_node.hpp"
#include "wire_capture.hpp"

namespace mw::apitest {
namespace {

using ::testing::HasSubstr;
using Nodes = std::vector<models::ApiNode>;

std::string answer(const std::string& statusLine, const std::string& headers,
                   const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(ApiTest, HostileAnswersEndTheCallWithOneError) {
  struct Row {
    std::string name;
    // Prepares the server and returns the base URL to call.
    std::function<std::string()> setup;
    std::string msg;
    ::testing::Matcher<std::string> err;
  };
  std::unique_ptr<WireCapture> wire;
  // Larger than the 32 MiB the client keeps, and valid JSON: without the
  // limit it would be read and decoded whole.
  const std::string huge = "[\"" + std::string(50U * 1024U * 1024U, 'x') + "\"]";
  const std::vector<Row> rows = {
      {"a 50 MB body",
       [&] {
         server.addHook({.method = "GET", .route = "/api/nodes", .status = 200, .body = huge});
         return server.baseUrl();
       },
       "Client could not read response body:",
       HasSubstr("response body larger than 33554432 bytes")},
      {"a slow-loris server: the head at once, then one byte every 50 ms",
       [&] {
         // The whole body would take ten seconds; the call's limit is 1.5 s.
         wire = std::make_unique<WireCapture>(answer("200 OK", "", std::string(200, ' ') + "[]"),
                                              std::chrono::milliseconds(50));
         meshward::setApiTimeouts(std::chrono::seconds(1), std::chrono::milliseconds(1500));
         return wire->baseUrl();
       },
       "Client error making http request:", HasSubstr("timed out")},
      {"a redirect to another scheme",
       [&] {
         wire = std::make_unique<WireCapture>(
             answer("302 Found", "Location: ftp://127.0.0.1:1/api/nodes\r\n", ""));
         return wire->baseUrl();
       },
       "Client error making http request:", HasSubstr("Protocol \"ftp\" not supported")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearHooks();
    logs.clear();
    meshward::setApiTimeouts(std::chrono::seconds(5), std::chrono::seconds(10));
    meshward::SetCxt(row.setup(), kKey);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(meshward::callapi<Nodes>("GET", "/api/nodes").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].msg, row.msg);
    EXPECT_THAT(records[0].attrs.value("err", ""), row.err);
    wire.reset();
  }
}

}  // namespace
}  // namespace mw::apitest
