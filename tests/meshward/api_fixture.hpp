#pragma once
// Client tests against the substitute server: an in-process server on a free
// loopback port, the API settings pointing at it, and the log captured.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server/fake_server.hpp"
#include "log/logger.hpp"
#include "meshward/api.hpp"

namespace mw::apitest {

// One log record without its time and source: level, message and the
// attributes in the order they were written.
struct Record {
  std::string level;
  std::string msg;
  nlohmann::ordered_json attrs = nlohmann::ordered_json::object();

  bool operator==(const Record& other) const {
    return level == other.level && msg == other.msg && attrs == other.attrs;
  }
};

void PrintTo(const Record& record, std::ostream* out);

// Installs a logger that keeps every record; the previous logger comes back
// when it goes out of scope.
class LogRecorder {
 public:
  explicit LogRecorder(log::Level level = log::Level::Info);
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;
  ~LogRecorder();

  void setLevel(log::Level level) { logger_->setLevel(level); }
  [[nodiscard]] std::vector<Record> records() const;
  [[nodiscard]] std::vector<std::string> lines() const;
  void clear();

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<log::Logger> previous_;
  std::shared_ptr<log::Logger> logger_;
};

Record rec(std::string level, std::string msg,
           nlohmann::ordered_json attrs = nlohmann::ordered_json::object());

// A small mesh over two networks, in this node order:
//   n1 harbor  on h-relay1 ("relay")     n2 harbor4 on h-relay1 ("relay")
//   n3 harbor  on h-gone   ("gone")      n4 harbor  on h-egress ("egress")
//   n5 harbor4 on h-egress ("egress")    n6 harbor  on h-relay2 ("relay")
// harbor has 10.101.0.0/16 and fd00::/64, harbor4 10.104.0.0/16; every node
// gets the next free addresses.
void seedMesh(lab::MeshState& state);

// The record encoded as the server sends it, parsed for comparison.
template <typename T>
nlohmann::ordered_json encoded(const T& value) {
  return nlohmann::ordered_json::parse(*models::encode(value));
}

class ApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "test-master-key-7f3a";

  void SetUp() override;
  void TearDown() override;

  // The one request the server received; fails the test when there were more or none.
  lab::ReceivedRequest onlyRequest() const;

  lab::FakeServer server{kKey};
  LogRecorder logs;
};

}  // namespace mw::apitest
