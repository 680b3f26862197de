/*
 * Runs client tests against an in-process server and turns what the client logs into comparable
 * records. SetUp starts the server first, because only then is its port known, and then points the
 * process-wide API settings at it; TearDown undoes this. Meanwhile the recorder replaces the
 * default logger, collects raw JSON lines under a lock and parses them only when a test asks.
 * seedMesh fills the server's state with a fixed mesh whose addresses depend on the order of
 * insertion.
 */
#include "api_fixture.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

namespace mw::apitest {

// GoogleTest finds this overload through the namespace of Record and uses it to print records in
// failed comparisons.
void PrintTo(const Record& record, std::ostream* out) {
  *out << record.level << " \"" << record.msg << "\" " << record.attrs.dump();
}

LogRecorder::LogRecorder(log::Level level) : previous_(log::defaultLogger()) {
  // The sink holds its own reference, so the lines outlive the recorder if someone still keeps the
  // logger.
  auto shared = shared_;
  log::Sink sink = [shared](std::string_view line) {
    const std::scoped_lock lock(shared->mutex);
    shared->lines.emplace_back(line);
  };
  logger_ = std::make_shared<log::Logger>(std::nullopt, std::vector<log::Sink>{sink}, level);
  log::setDefaultLogger(logger_);
}

LogRecorder::~LogRecorder() {
  // Recorders have to end in the reverse order of their creation, or an older logger is put back
  // too early.
  log::setDefaultLogger(previous_);
}

std::vector<std::string> LogRecorder::lines() const {
  const std::scoped_lock lock(shared_->mutex);
  return shared_->lines;
}

std::vector<Record> LogRecorder::records() const {
  std::vector<Record> out;
  // lines() returns a copy, so the lock is not held while parsing.
  for (const auto& line : lines()) {
    auto json = nlohmann::ordered_json::parse(line);
    Record record{json.at("level").get<std::string>(), json.at("msg").get<std::string>()};
    for (const auto& [key, value] : json.items()) {
      if (key != "time" && key != "level" && key != "source" && key != "msg") {
        record.attrs[key] = value;
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

void LogRecorder::clear() {
  const std::scoped_lock lock(shared_->mutex);
  shared_->lines.clear();
}

Record rec(std::string level, std::string msg, nlohmann::ordered_json attrs) {
  return Record{std::move(level), std::move(msg), std::move(attrs)};
}

void seedMesh(lab::MeshState& state) {
  const auto must = [](const auto& result) {
    if (!result) {
      throw std::runtime_error(result.error().text);
    }
  };
  // Networks and hosts come before the nodes that refer to them.
  must(state.addNetwork({"harbor", "10.101.0.0/16", "fd00::/64"}));
  must(state.addNetwork({"harbor4", "10.104.0.0/16", ""}));
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"h-relay1", "relay"}, {"h-gone", "gone"}, {"h-egress", "egress"}, {"h-relay2", "relay"}};
  int endpoint = 1;
  for (const auto& [id, name] : hosts) {
    models::ApiHost host;
    host.ID = id;
    host.Name = name;
    host.EndpointIP = "198.18.0." + std::to_string(endpoint++);
    host.ListenPort = 51821;
    must(state.addHost(host));
  }
  const std::vector<std::array<std::string, 3>> nodes = {
      {"n1", "harbor", "h-relay1"}, {"n2", "harbor4", "h-relay1"}, {"n3", "harbor", "h-gone"},
      {"n4", "harbor", "h-egress"}, {"n5", "harbor4", "h-egress"}, {"n6", "harbor", "h-relay2"}};
  for (const auto& [id, network, hostId] : nodes) {
    models::ApiNode node;
    node.ID = id;
    node.Network = network;
    node.HostID = hostId;
    must(state.addNode(node));
  }
}

void ApiTest::SetUp() {
  const auto port = server.start();
  ASSERT_TRUE(port.has_value()) << port.error().text;
  meshward::SetCxt(server.baseUrl(), kKey);
  meshward::setApiTimeouts(std::chrono::seconds(5), std::chrono::seconds(10));
}

void ApiTest::TearDown() {
  server.stop();
  meshward::SetCxt("", "");
}

lab::ReceivedRequest ApiTest::onlyRequest() const {
  const auto received = server.requests();
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; hence the
  // empty request below.
  EXPECT_EQ(received.size(), 1U);
  return received.empty() ? lab::ReceivedRequest{} : received.front();
}

}  // namespace mw::apitest
