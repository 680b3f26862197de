// The lab's loopback services under requests a local user could send: bodies
// over the limit, wrong tokens with a body behind them, clients that trickle,
// and more requests than a test would ever read back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud/fake_cloud.hpp"
#include "fake_server_fixture.hpp"
#include "service/guarded_server.hpp"

namespace mw::labtest {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to 127.0.0.1, for requests no HTTP client would send.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  bool send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything the server sends until it closes the connection, waiting at
  // most limit for each part.
  std::string readUntilClosed(std::chrono::milliseconds limit = 10s) {
    std::string out;
    char buffer[4096];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
        out += "<still open>";
        return out;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // True once the server has closed its side (nothing more to read).
  bool closedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
      return false;
    }
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// A body of exactly size bytes that is one JSON object.
std::string jsonBody(std::size_t size) {
  const std::string head = R"({"id":"h1","name":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(SameSecret, IsEqualityOfTheWholeText) {
  struct Case {
    std::string given;
    std::string expected;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Bearer k3y", "Bearer k3y", true},
      {"", "", true},
      {"Bearer k3x", "Bearer k3y", false},
      {"Bearer k3", "Bearer k3y", false},
      {"Bearer k3yy", "Bearer k3y", false},
      {"", "Bearer k3y", false},
      {"Bearer k3y", "", false},
      {std::string("Bearer k3y\0", 11), "Bearer k3y", false},
      {"bearer k3y", "Bearer k3y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lab::sameSecret(c.given, c.expected), c.same) << c.given << " / " << c.expected;
  }
}

class ServiceLimitsTest : public FakeServerTest {
 protected:
  void SetUp() override {
    server.setLimits({.requestTime = 1s});
    FakeServerTest::SetUp();
  }
};

TEST_F(ServiceLimitsTest, ABodyOverTheLimitIsRefusedBeforeItIsSent) {
  const std::string before = server.snapshot().toJson().dump();
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // Only the head is sent: the answer must come without the body.
  client.send(
      fmt::format("PUT /api/hosts/h1 HTTP/1.1\r\nHost: lab\r\nAuthorization: Bearer {}\r\n"
                  "Content-Type: application/json\r\nContent-Length: 1048577\r\n\r\n",
                  kKey));
  const std::string answer = client.readUntilClosed();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.snapshot().toJson().dump(), before);

  // A body of exactly the limit goes through.
  const auto whole = call("PUT", "/api/hosts/h1", jsonBody(1024 * 1024));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(host("h1").at("name").get<std::string>().size(), 1024U * 1024U - 21U);
}

TEST_F(ServiceLimitsTest, BodiesOfUnknownLengthAreRefused) {
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send(
      fmt::format("PUT /api/hosts/h1 HTTP/1.1\r\nHost: lab\r\nAuthorization: Bearer {}\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n100000\r\n",
                  kKey));
  EXPECT_EQ(statusLine(client.readUntilClosed()), "HTTP/1.1 411 Length Required");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServiceLimitsTest, AWrongKeyIsRefusedWithoutReadingTheBody) {
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // The body is announced but never sent: a server that waited for it would
  // answer only when the request's time is up, with the body missing.
  client.send(
      "POST /api/nodes/harbor/n1/createrelay HTTP/1.1\r\nHost: lab\r\n"
      "Authorization: Bearer wrong\r\nContent-Length: 500000\r\n\r\n{\"relayaddrs\":");
  const std::string answer = client.readUntilClosed();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(answer.ends_with(R"({"code":401,"message":"unauthorized"})")) << answer;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer wrong");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].contentLength, 500000U);
}

TEST_F(ServiceLimitsTest, AClientThatTricklesIsCutOff) {
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send("GET /api/nodes HTTP/1.1\r\nHost: lab\r\n");
  // A byte every 100 ms keeps each read short of its own time limit; only the
  // limit on the whole request (1 s here) ends it, well before 10 s.
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    cut = client.closedByServer() || !client.send("X");
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(server.requests().empty());
  // The server still serves others.
  EXPECT_EQ(call("GET", "/api/hosts").status, 200);
}

TEST_F(FakeServerTest, KeepsTheRequestRecordsBounded) {
  // 70 bodies of 1 MiB (refused by the route, but recorded) come to more than
  // the 64 MiB the records may hold.
  const std::string body(1024 * 1024, ' ');
  for (int i = 0; i < 70; ++i) {
    call("PUT", fmt::format("/api/hosts/h{}", i), body);
  }
  const auto requests = server.requests();
  std::size_t bytes = 0;
  for (const auto& r : requests) {
    bytes += r.body.size();
  }
  EXPECT_LE(bytes, 64U * 1024U * 1024U);
  ASSERT_FALSE(requests.empty());
  EXPECT_LT(requests.size(), 70U);
  EXPECT_EQ(requests.back().path, "/api/hosts/h69");
}

class FakeCloudServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "cloud-token-77";
  void SetUp() override {
    cloud.load({{"droplets", {lab::makeDroplet(1, "relay", {"lab"}, {{"public", "198.18.0.9"}})}},
                {"snapshots", {lab::makeSnapshot("42", "egresssnapshotlab")}}});
    ASSERT_TRUE(cloud.start().has_value());
  }
  Answer call(const std::string& method, const std::string& path,
              const std::string& token = kToken) {
    http::Request request;
    request.method = method;
    request.url = cloud.url() + path;
    request.headers = {{"Authorization", "Bearer " + token}};
    const auto response = http::perform(request);
    if (!response) {
      ADD_FAILURE() << response.error().error.text;
      return {};
    }
    return {response->status, response->body};
  }
  lab::FakeCloud cloud{kToken};
};

TEST_F(FakeCloudServiceTest, PathsMayEndInASlash) {
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/v2/droplets/?tag_name=lab", 200},
      {"GET", "/v2/droplets?tag_name=lab", 200},
      {"GET", "/v2/snapshots/?resource_type=droplet", 200},
      {"GET", "/v2/snapshots", 200},
      {"DELETE", "/v2/snapshots/42/", 204},
      {"DELETE", "/v2/snapshots/42/", 404},
      {"GET", "/v2/droplets//", 404},
      {"DELETE", "/v2/snapshots/42/x", 404},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.method, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << ": " << answer.body;
    if (c.status == 200 && c.path.starts_with("/v2/droplets")) {
      EXPECT_EQ(nlohmann::json::parse(answer.body).at("droplets").size(), 1U);
    }
  }
  EXPECT_EQ(cloud.snapshots().size(), 0U);
}

TEST_F(FakeCloudServiceTest, AWrongTokenOrAnOversizedBodyIsRefusedBeforeTheBody) {
  EXPECT_EQ(call("GET", "/v2/droplets", "other").status, 401);
  RawClient client(cloud.port());
  ASSERT_TRUE(client.connected());
  client.send(
      fmt::format("DELETE /v2/snapshots/42 HTTP/1.1\r\nHost: lab\r\nAuthorization: Bearer {}\r\n"
                  "Content-Length: 5000000\r\n\r\n",
                  kToken));
  EXPECT_EQ(statusLine(client.readUntilClosed()), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(cloud.snapshots().size(), 1U);
}

TEST_F(FakeCloudServiceTest, AWrongTokenLeavesTheRecordAndTheInjectedFailuresAlone) {
  cloud.failNext(503);
  for (const auto& token : std::vector<std::string>{"other", "", std::string(kToken) + "x"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(call("GET", "/v2/droplets", token).status, 401);
  }
  EXPECT_TRUE(cloud.requests().empty()) << "requests without the token are not recorded";
  // The failure waits for the first request with the token.
  EXPECT_EQ(call("GET", "/v2/droplets").status, 503);
  EXPECT_EQ(call("GET", "/v2/droplets").status, 200);
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& request : requests) {
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
  }
}

// A guarded server with one route, serving from a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(const lab::ServiceLimits& limits) : server_(limits) {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello\n", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }
  // GET /hello; the status, 0 when no answer came within limit.
  [[nodiscard]] long hello(std::chrono::milliseconds limit) const {
    http::Request request;
    request.method = "GET";
    request.url = fmt::format("http://127.0.0.1:{}/hello", port_);
    request.timeout = limit;
    const auto response = http::perform(request);
    if (!response) {
      ADD_FAILURE() << response.error().error.text;
      return 0;
    }
    return response->body == "hello\n" ? response->status : 0;
  }

 private:
  lab::GuardedServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Connects to 127.0.0.1:port; the socket, or -1.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another local user (nobody) that opens connections to 127.0.0.1:port,
// sends nothing on them, and closes them (or keeps them, with keep) before
// it waits to be killed at the end.
class OtherUser {
 public:
  OtherUser(int port, int connections, bool keep = true) {
    std::array<int, 2> ready{};
    if (::pipe2(ready.data(), O_CLOEXEC) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Only system calls here, and raw ones: the parent has threads.
      int opened = 0;
      if (::syscall(SYS_setgroups, 0, nullptr) == 0 &&
          ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
          ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0) {
        for (int i = 0; i < connections; ++i) {
          const int fd = connectTo(port);
          if (fd >= 0) {
            ++opened;
            if (!keep) {
              ::close(fd);
            }
          }
        }
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    if (child_ > 0 && ::poll(&p, 1, 30000) == 1 &&
        ::read(ready[0], &opened_, sizeof opened_) != static_cast<ssize_t>(sizeof opened_)) {
      opened_ = 0;
    }
    ::close(ready[0]);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  // How many connections it opened.
  [[nodiscard]] int opened() const { return opened_; }

 private:
  pid_t child_ = -1;
  int opened_ = 0;
};

// One local user opens more connections than the server has workers and
// sends nothing on any. Another user's request is still answered
// at once: only so many of the first user's connections are served at a time
// (the rest wait holding no worker). Were they all served, every worker would
// sit on an idle connection for 30 s and the request would time out.
TEST(GuardedServerClients, IdleConnectionsOfOneUserDoNotHoldUpAnother) {
  ASSERT_EQ(::geteuid(), 0U) << "the idle connections come from another user";
  lab::ServiceLimits limits;
  limits.idleTime = 30s;
  limits.requestTime = 30s;
  const RunningServer server(limits);
  const int flood = static_cast<int>(limits.workers + 2 * limits.perClient);
  const OtherUser other(server.port(), flood);
  EXPECT_EQ(other.opened(), flood);

  // Each request answered well within 5 s, though the idle ones stay.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.hello(5s), 200);
  EXPECT_EQ(server.hello(5s), 200);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ::testing::Test::RecordProperty("two_requests_ms", static_cast<int>(took.count()));
}

// With both workers on one user's idle connections, another user's
// connection is served as soon as one of them ends, ahead of the first
// user's many waiting ones: the clients take turns, whether the first user
// has as many served as it may (2) or could have more (8). Served in the
// order they came, the request would wait for ten rounds of idle
// connections (10 s) and time out.
TEST(GuardedServerClients, AnotherUsersConnectionTakesTheNextTurn) {
  ASSERT_EQ(::geteuid(), 0U) << "the idle connections come from another user";
  for (const std::size_t perClient : {2U, 8U}) {
    SCOPED_TRACE(perClient);
    lab::ServiceLimits limits;
    limits.workers = 2;
    limits.perClient = perClient;
    limits.idleTime = 1s;
    const RunningServer server(limits);
    const OtherUser other(server.port(), 22);
    ASSERT_EQ(other.opened(), 22);
    EXPECT_EQ(server.hello(4s), 200);
  }
}

// Reads from fd until what was read ends with suffix, waiting at most 5 s
// for each part; what was read.
std::string readUntil(int fd, std::string_view suffix) {
  std::string out;
  char buffer[4096];
  while (!out.ends_with(suffix)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// One client's connections beyond those served wait their turn, up to a
// number; one more is answered 503 at once. A waiting one is served as soon
// as one of the same client's connections ends.
TEST(GuardedServerClients, AClientsConnectionsWaitTheirTurnUpToALimit) {
  lab::ServiceLimits limits;
  limits.perClient = 2;
  limits.waitingPerClient = 1;
  limits.idleTime = 30s;
  limits.requestTime = 30s;
  const RunningServer server(limits);
  // Two connections served, kept alive after a request each.
  auto first = std::make_unique<RawClient>(server.port());
  RawClient second(server.port());
  for (RawClient* served : {first.get(), &second}) {
    ASSERT_TRUE(served->connected());
    served->send("GET /hello HTTP/1.1\r\nHost: lab\r\n\r\n");
    EXPECT_TRUE(readUntil(served->fd(), "hello\n").starts_with("HTTP/1.1 200 OK\r\n"));
  }
  // Two more: one may wait, the other is refused at once.
  std::array<RawClient, 2> more{RawClient(server.port()), RawClient(server.port())};
  std::vector<std::size_t> answered;
  for (int i = 0; i < 50 && answered.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    for (std::size_t k = 0; k < more.size(); ++k) {
      pollfd p{more[k].fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        answered.push_back(k);
      }
    }
  }
  ASSERT_EQ(answered.size(), 1U) << "exactly one of the two is answered at once";
  RawClient& refused = more[answered[0]];
  RawClient& waiting = more[1 - answered[0]];
  const std::string answer = refused.readUntilClosed(5s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntoo many connections from one client\n")) << answer;

  waiting.send("GET /hello HTTP/1.1\r\nHost: lab\r\nConnection: close\r\n\r\n");
  pollfd p{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "no answer while two of the client's connections are served";
  first.reset();
  const std::string served = waiting.readUntilClosed(5s);
  EXPECT_EQ(statusLine(served), "HTTP/1.1 200 OK");
  EXPECT_TRUE(served.ends_with("hello\n")) << served;
}

// However a connection is kept busy, it is closed when its life (1 s here)
// is over, though each of its requests and waits is within its own limit
// (30 s). Each row is one way of keeping it.
TEST(GuardedServerLimits, AConnectionIsClosedWhenItsLifeIsOver) {
  lab::ServiceLimits limits;
  limits.connectionTime = 1s;
  limits.idleTime = 30s;
  limits.requestTime = 30s;
  limits.ioTimeout = 30s;
  const RunningServer server(limits);
  struct Row {
    const char* name;
    // Sends the next part; false once the server has closed the connection.
    std::function<bool(RawClient&)> step;
  };
  const std::vector<Row> rows = {
      {"a request every 100 ms, kept alive",
       [](RawClient& client) {
         return client.send("GET /hello HTTP/1.1\r\nHost: lab\r\n\r\n") &&
                readUntil(client.fd(), "hello\n").ends_with("hello\n");
       }},
      {"nothing sent", [](RawClient& client) { return !client.closedByServer(); }},
      {"one request, a byte every 100 ms",
       [started = false](RawClient& client) mutable {
         const bool sent = client.send(started ? "X" : "GET /hello HTTP/1.1\r\nHost: lab\r\n");
         started = true;
         return sent && !client.closedByServer();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const auto opened = std::chrono::steady_clock::now();
    int steps = 0;
    while (steps < 100 && row.step(client)) {
      ++steps;
      std::this_thread::sleep_for(100ms);
    }
    const auto lived = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(steps, 5) << "closed before its life was over";
    EXPECT_LT(lived, 5s) << "still open after " << steps << " steps";
  }
  // The server serves on.
  EXPECT_EQ(server.hello(5s), 200);
}

// A client's waiting connections beyond a number, and all clients' beyond
// another, are answered 503 at once, with why; as is one whose life was over
// while it waited. Each row keeps one connection served (idle after a
// request), then opens three more.
TEST(GuardedServerClients, ConnectionsBeyondTheBoundsAreAnswered503) {
  struct Row {
    const char* name;
    std::size_t waitingPerClient;
    std::size_t waitingTotal;
    std::chrono::milliseconds life;
    std::size_t refused;      // of the three
    std::string_view answer;  // the refused ones' body
  };
  const std::vector<Row> rows = {
      {"more than may wait for one client", 2, 64, 30s, 1,
       "too many connections from one client\n"},
      {"more than may wait in all", 64, 1, 30s, 2, "too many connections\n"},
      {"waited past its life", 64, 64, 1s, 3, "no worker was free in time\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lab::ServiceLimits limits;
    limits.perClient = 1;
    limits.waitingPerClient = row.waitingPerClient;
    limits.waitingTotal = row.waitingTotal;
    limits.connectionTime = row.life;
    limits.idleTime = 30s;
    const RunningServer server(limits);
    RawClient served(server.port());
    ASSERT_TRUE(served.connected());
    served.send("GET /hello HTTP/1.1\r\nHost: lab\r\n\r\n");
    ASSERT_TRUE(readUntil(served.fd(), "hello\n").starts_with("HTTP/1.1 200 OK\r\n"));
    std::array<RawClient, 3> more{RawClient(server.port()), RawClient(server.port()),
                                  RawClient(server.port())};
    std::size_t refused = 0;
    for (auto& client : more) {
      ASSERT_TRUE(client.connected());
      const std::string answer = client.readUntilClosed(3s);
      if (answer == "<still open>") {
        continue;
      }
      ++refused;
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
      EXPECT_TRUE(answer.ends_with(fmt::format("\r\n\r\n{}", row.answer))) << answer;
    }
    EXPECT_EQ(refused, row.refused);
  }
}

// When as many connections wait as may in all, a new one of another client
// still waits its turn: the client with the most waiting gives up its latest.
TEST(GuardedServerClients, AFullQueueMakesRoomForAnotherClient) {
  ASSERT_EQ(::geteuid(), 0U) << "the other connection comes from another user";
  lab::ServiceLimits limits;
  limits.perClient = 1;
  limits.waitingTotal = 2;
  limits.idleTime = 30s;
  const RunningServer server(limits);
  RawClient served(server.port());
  ASSERT_TRUE(served.connected());
  served.send("GET /hello HTTP/1.1\r\nHost: lab\r\n\r\n");
  ASSERT_TRUE(readUntil(served.fd(), "hello\n").starts_with("HTTP/1.1 200 OK\r\n"));
  RawClient older(server.port());
  RawClient latest(server.port());
  ASSERT_TRUE(older.connected() && latest.connected());
  EXPECT_EQ(latest.readUntilClosed(500ms), "<still open>") << "two may wait";

  const OtherUser other(server.port(), 1);
  ASSERT_EQ(other.opened(), 1);
  const std::string answer = latest.readUntilClosed(5s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntoo many connections\n")) << answer;
  EXPECT_EQ(older.readUntilClosed(500ms), "<still open>");
  // The other's is served: one more of this client's may wait, and the next
  // is refused, there being no one with more waiting.
  RawClient more(server.port());
  EXPECT_EQ(more.readUntilClosed(500ms), "<still open>");
  RawClient again(server.port());
  EXPECT_TRUE(again.readUntilClosed(5s).ends_with("\r\n\r\ntoo many connections\n"));
}

// Who a connection is counted under: a local socket's owner while a process
// holds it. Once its process has closed it the kernel tells uid 0 for it
// (the socket waits out its last packets held by no one): it must not count
// as root's, or any user could crowd root out with connections it closes at
// once.
TEST(GuardedServerClients, AConnectionCountsUnderTheUserHoldingItsOtherEnd) {
  ASSERT_EQ(::geteuid(), 0U) << "the connections come from another user";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const int port = ntohs(at.sin_port);
  const lab::MachineAddresses machines = {{"127.0.0.1", "relay"}};
  struct Row {
    const char* name;
    bool keep;
    std::string client;
  };
  for (const Row& row :
       {Row{"held by nobody", true, "uid 65534"}, Row{"closed by nobody", false, "others"}}) {
    SCOPED_TRACE(row.name);
    const OtherUser other(port, 1, row.keep);
    ASSERT_EQ(other.opened(), 1);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // Its closing has reached this end.
    if (!row.keep) {
      pollfd p{accepted, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(lab::clientOf(accepted), row.client);
    // A local peer is never taken for the machine whose address it has.
    EXPECT_EQ(lab::clientOf(accepted, machines), row.client);
    ::close(accepted);
  }
  // This process is root, holding its end.
  const int mine = connectTo(port);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(lab::clientOf(accepted, machines), "uid 0");
  ::close(accepted);
  ::close(mine);
  ::close(listener);
}

}  // namespace
}  // namespace mw::labtest
