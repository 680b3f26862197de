// Whatever way a request fails, its error shows the URL without the user
// information it may carry ("http://user:password@host").

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client.hpp"

namespace mw::http {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(Failures, NoErrorShowsTheUserInformationOfItsUrl) {
  struct Row {
    std::string name;
    std::string url;
    FailureKind kind;
    std::string shown;  // the start of the error text
  };
  const std::vector<Row> rows = {
      {"a port that is no port", "http://operator:s3cr3t-pw@127.0.0.1:99999/api/nodes",
       FailureKind::CreateRequest, "parse \"http://***@127.0.0.1:99999/api/nodes\": "},
      {"an unclosed IPv6 bracket", "http://operator:s3cr3t-pw@[::1/api/nodes",
       FailureKind::CreateRequest, "parse \"http://***@[::1/api/nodes\": "},
      {"a blank in the URL", "http://operator:s3cr3t-pw@127.0.0.1/api/no des",
       FailureKind::CreateRequest, "parse \"http://***@127.0.0.1/api/no des\": "},
      {"another scheme", "ftp://operator:s3cr3t-pw@127.0.0.1/api/nodes", FailureKind::Transport,
       "GET \"ftp://***@127.0.0.1/api/nodes\": unsupported protocol scheme \"ftp\""},
      {"nobody listening", "http://operator:s3cr3t-pw@127.0.0.1:1/api/nodes",
       FailureKind::Transport, "GET \"http://***@127.0.0.1:1/api/nodes\": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request request;
    request.method = "GET";
    request.url = row.url;
    const auto result = perform(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, row.kind);
    EXPECT_THAT(result.error().error.text, testing::StartsWith(row.shown));
    EXPECT_THAT(result.error().error.text, Not(HasSubstr("s3cr3t-pw")));
    EXPECT_THAT(result.error().error.text, Not(HasSubstr("operator")));
  }
}

}  // namespace
}  // namespace mw::http
