// The echo service on the lab's internet machine: it answers with the caller's
// address, and once its port is bound it runs as nobody rather than root.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http/client.hpp"
#include "lab/process.hpp"

namespace mw::labtest {
namespace {

// A port that was free a moment ago on 127.0.0.1.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t length = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The "Uid:" line of a process: real, effective, saved and file system user.
std::string uidLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:")) {
      return line;
    }
  }
  return "";
}

// The core file limits of a process, soft and hard, as /proc shows them.
std::string coreLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max core file size")) {
      std::istringstream fields(line.substr(std::string("Max core file size").size()));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

// Like every program of the lab's (it is meshward-lab), it leaves no core file.
TEST(EchoService, AnswersWithTheCallersAddressAndRunsAsNobody) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string log = std::filesystem::temp_directory_path() / "mw-echo-test.log";
  const int port = freePort();
  const auto pid = lab::spawnDetached(
      {MW_LAB_BINARY, "echo", "--address", "127.0.0.1", "--port", std::to_string(port)}, log);
  ASSERT_TRUE(pid.has_value()) << pid.error().text;

  http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::expected<http::Response, http::Failure> answer = std::unexpected(http::Failure{});
  for (int i = 0; i < 100 && !answer; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = http::perform(request);
  }
  const std::string uid = uidLine(*pid);
  const std::string core = coreLimits(*pid);
  lab::stopProcess(*pid);
  std::filesystem::remove(log);

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "127.0.0.1\n");
  const std::string n = std::to_string(nobody->pw_uid);
  EXPECT_EQ(uid, "Uid:\t" + n + "\t" + n + "\t" + n + "\t" + n);
  EXPECT_EQ(core, "0 0");
}

}  // namespace
}  // namespace mw::labtest
