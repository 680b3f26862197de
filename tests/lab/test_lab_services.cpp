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

  std::array<int, 2> ready{};
  ASSERT_EQ(::pipe2(ready.data(), O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here, and raw ones: the parent has threads.
    int opened = 0;
    if (::syscall(SYS_setgroups, 0, nullptr) == 0 &&
        ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
        ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0) {
      for (int i = 0; i < flood; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
          ++opened;
        }
      }
    }
    (void)!::write(ready[1], &opened, sizeof opened);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Ended however the test ends.
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> reaper(&child, [](const pid_t* pid) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  });
  ::close(ready[1]);
  int opened = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_EQ(::read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  ::close(ready[0]);
  EXPECT_EQ(opened, flood);

  // Each request answered well within 5 s, though the idle ones stay.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.hello(5s), 200);
  EXPECT_EQ(server.hello(5s), 200);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ::testing::Test::RecordProperty("two_requests_ms", static_cast<int>(took.count()));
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

}  // namespace
}  // namespace mw::labtest
