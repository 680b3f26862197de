// Snapshots: listing and matching with their DEBUG lines, and deletion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/snapshot.hpp"
#include "cloud_fixture.hpp"
#include "support/log_capture.hpp"

namespace mw::cloud {
namespace {

using Json = nlohmann::json;

class SnapshotTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cloud_.addSnapshot(lab::makeSnapshot("100", "egress-snapshot-old"));
    cloud_.addSnapshot(lab::makeSnapshot("101", "base"));
    cloud_.addSnapshot(lab::makeSnapshot("102", "egress"));
    cloud_.addSnapshot(lab::makeSnapshot("103", "egress"));
    cloud_.addSnapshot(lab::makeSnapshot("104", "data", "volume"));
  }

  // (name, id) of every DEBUG "snapshot" line.
  static std::vector<std::pair<std::string, std::string>> logged(const test::LogCapture& logs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : logs.records("DEBUG")) {
      EXPECT_EQ(record.at("msg"), "snapshot");
      out.emplace_back(record.at("name"), record.at("id"));
    }
    return out;
  }
};

TEST_F(SnapshotTest, ListSnapshotReturnsTheFirstMatchAndLogsEachSnapshotUpToIt) {
  struct Case {
    std::string name;
    std::string id;  // empty: not found
    std::vector<std::pair<std::string, std::string>> logged;
  };
  const std::vector<Case> cases = {
      {"egress", "102", {{"egress-snapshot-old", "100"}, {"base", "101"}, {"egress", "102"}}},
      {"egress-snapshot-old", "100", {{"egress-snapshot-old", "100"}}},
      {"data",
       "104",  // volume snapshots count too
       {{"egress-snapshot-old", "100"},
        {"base", "101"},
        {"egress", "102"},
        {"egress", "103"},
        {"data", "104"}}},
      {"Egress",
       "",
       {{"egress-snapshot-old", "100"},
        {"base", "101"},
        {"egress", "102"},
        {"egress", "103"},
        {"data", "104"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::LogCapture logs;
    const auto snapshot = ListSnapshot(c.name, kToken);
    if (c.id.empty()) {
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error().text, "snapshot not found");
    } else {
      ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
      EXPECT_EQ(snapshot->ID, c.id);
      EXPECT_EQ(snapshot->Name, c.name);
      EXPECT_EQ(snapshot->Raw.at("id"), c.id);
    }
    EXPECT_EQ(logged(logs), c.logged);
  }
  const auto request = cloud_.requests().front();
  EXPECT_EQ(request.path, "/v2/snapshots");
  EXPECT_EQ(request.param("page"), "1");
  EXPECT_EQ(request.param("per_page"), "200");
  EXPECT_EQ(request.param("resource_type"), "");  // every kind
  EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
}

TEST_F(SnapshotTest, SnapshotBeyondTheFirstPageIsNotFound) {
  cloud_.clear();
  for (int i = 1; i <= 200; ++i) {
    cloud_.addSnapshot(lab::makeSnapshot(std::to_string(i), "s-" + std::to_string(i)));
  }
  cloud_.addSnapshot(lab::makeSnapshot("201", "egress"));
  const test::LogCapture logs;
  const auto snapshot = ListSnapshot("egress", kToken);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().text, "snapshot not found");
  EXPECT_EQ(logs.records("DEBUG").size(), 200U);
}

TEST_F(SnapshotTest, NumericIdIsTurnedIntoText) {
  Json numeric = lab::makeSnapshot("0", "numbered");
  numeric["id"] = 7781;
  cloud_.addSnapshot(numeric);
  const auto snapshot = ListSnapshot("numbered", kToken);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
  EXPECT_EQ(snapshot->ID, "7781");
}

TEST_F(SnapshotTest, ListFailureIsWrapped) {
  const std::string url = cloud_.url() + "/v2/snapshots?page=1&per_page=200";
  const test::LogCapture logs;
  const auto badToken = ListSnapshot("egress", "wrong");
  ASSERT_FALSE(badToken.has_value());
  EXPECT_EQ(badToken.error().text,
            "list snapshots GET " + url + ": 401 Unable to authenticate you");

  cloud_.failNext(429);
  const auto limited = ListSnapshot("egress", kToken);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().text, "list snapshots GET " + url + ": 429 API Rate limit exceeded.");
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SnapshotTest, DeleteSnapshotRemovesItOrGivesTheClientError) {
  cloud_.addSnapshot(lab::makeSnapshot("a/b c", "odd"));
  struct Case {
    std::string id;
    std::string token;
    std::string target;    // what went over the wire; empty: not recorded (a wrong token)
    std::string expected;  // empty: success
  };
  const std::string base = cloud_.url();
  const std::vector<Case> cases = {
      {"102", kToken, "/v2/snapshots/102", ""},
      {"102", kToken, "/v2/snapshots/102",
       "DELETE " + base + "/v2/snapshots/102: 404 The resource you requested could not be found."},
      {"a/b c", kToken, "/v2/snapshots/a%2Fb%20c", ""},
      {"103", "wrong", "", "DELETE " + base + "/v2/snapshots/103: 401 Unable to authenticate you"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.token);
    const std::size_t recorded = cloud_.requests().size();
    const auto deleted = DeleteSnapshot(c.id, c.token);
    if (c.expected.empty()) {
      EXPECT_TRUE(deleted.has_value()) << deleted.error().text;
    } else {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error().text, c.expected);
    }
    if (c.target.empty()) {
      EXPECT_EQ(cloud_.requests().size(), recorded);
      continue;
    }
    EXPECT_EQ(cloud_.requests().back().method, "DELETE");
    EXPECT_EQ(cloud_.requests().back().target, c.target);
  }
  std::vector<std::string> left;
  for (const auto& snapshot : cloud_.snapshots()) {
    left.push_back(snapshot.at("id"));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"100", "101", "103", "104"}));
}

TEST_F(SnapshotTest, RequestCarriesTheTokenForBothOperations) {
  Request request = Default();
  EXPECT_EQ(request.Token, "");
  const auto anonymous = request.ListSnapshot("egress");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_THAT(anonymous.error().text, testing::HasSubstr(": 401 "));

  request.Token = kToken;
  const auto found = request.ListSnapshot("egress");
  ASSERT_TRUE(found.has_value()) << found.error().text;
  ASSERT_TRUE(request.DeleteSnapshot(found->ID).has_value());
  const auto next = request.ListSnapshot("egress");
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(next->ID, "103");
}

}  // namespace
}  // namespace mw::cloud
