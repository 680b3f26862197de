// Answers of the cloud API that lack the list asked for read like empty lists.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/api.hpp"
#include "cloud/droplet.hpp"
#include "cloud/snapshot.hpp"

namespace mw::cloud {
namespace {

// Answers every GET with the body last set.
class FixedAnswer : public testing::Test {
 protected:
  void SetUp() override {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      const std::scoped_lock lock(mutex_);
      res.set_content(body_, "application/json");
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // The socket listens from bind on; connections wait for the accept loop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ::setenv(std::string(ApiUrlVariable).c_str(),
             ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  void answer(std::string body) {
    const std::scoped_lock lock(mutex_);
    body_ = std::move(body);
  }
  void TearDown() override {
    ::unsetenv(std::string(ApiUrlVariable).c_str());
    server_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string body_;
};

TEST_F(FixedAnswer, NoListMeansNothingFound) {
  const std::vector<std::string> bodies = {"{}", R"({"links":{},"meta":{"total":0}})",
                                           R"({"droplets":null,"snapshots":null})", "[]", "null"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    answer(body);
    const auto droplet = Name("extclient", "mesh", "token");
    ASSERT_FALSE(droplet.has_value());
    EXPECT_EQ(droplet.error().text, "droplet not found");
    const auto snapshot = ListSnapshot("egresssnapshotmesh", "token");
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().text, "snapshot not found");
  }
}

}  // namespace
}  // namespace mw::cloud
