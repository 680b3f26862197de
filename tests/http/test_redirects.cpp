// Redirects as the request core follows them: within a scheme and from http
// to https, never from https down to http.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/temp_dir.hpp"

namespace mw::http {
namespace {

using testing::HasSubstr;

// Runs a server on a free loopback port until it goes out of scope.
class Running {
 public:
  explicit Running(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Redirects, HttpsIsNeverFollowedDownToHttp) {
  const test::TempDir dir;
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string made =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(made.c_str()), 0);

  std::atomic<int> plainHits{0};
  std::string tlsUrl;  // known once the TLS server has its port
  httplib::Server plain;
  plain.Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    ++plainHits;
    res.set_redirect(tlsUrl + "/here");
  });
  plain.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
    ++plainHits;
    res.set_content("plain", "text/plain");
  });
  const Running plainRunning(plain);
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainRunning.port());

  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  int tlsPort = 0;
  tls.Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plainUrl + "/api/nodes");
  });
  tls.Get("/along", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:" + std::to_string(tlsPort) + "/here");
  });
  tls.Get("/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("tls", "text/plain");
  });
  const Running tlsRunning(tls);
  tlsPort = tlsRunning.port();
  tlsUrl = "https://127.0.0.1:" + std::to_string(tlsPort);

  struct Row {
    std::string url;
    std::string body;  // of the answer; empty: the request fails
  };
  const std::vector<Row> rows = {
      {tlsUrl + "/along", "tls"},
      {plainUrl + "/up", "tls"},
      {tlsUrl + "/down", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    Request request;
    request.method = "GET";
    request.url = row.url;
    request.caFile = cert;
    const auto answer = perform(request);
    if (!row.body.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().error.text;
      EXPECT_EQ(answer->body, row.body);
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << answer->body;
    EXPECT_EQ(answer.error().kind, FailureKind::Transport);
    EXPECT_THAT(answer.error().error.text,
                HasSubstr("GET \"" + row.url + "\": Protocol \"http\" not supported"));
  }
  EXPECT_EQ(plainHits.load(), 1) << "only the request to /up reaches the plain server";
}

}  // namespace
}  // namespace mw::http
