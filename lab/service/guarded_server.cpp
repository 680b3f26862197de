#include "service/guarded_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace mw::lab {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How many requests one connection may carry.
constexpr std::size_t kRequestsPerConnection = 100;
// How often a connection waiting for its next request looks whether the
// server is stopping.
constexpr milliseconds kStopCheck{100};

// Set while a connection's request was refused before its body was read: the
// connection must close, since the unread body would pass for the next request.
thread_local bool refusedUnread = false;

// Waits until fd is ready for events, at most wait; false on time out or error.
bool ready(int fd, short events, milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    if (n > 0) {
      return true;
    }
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    port = ntohs(in6->sin6_port);
  }
  ip = text.data();
}

// A connection whose reads end at the current request's deadline.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, const ServiceLimits& limits) : fd_(fd), limits_(limits) {}

  void startRequest() { deadline_ = Clock::now() + limits_.requestTime; }
  [[nodiscard]] bool buffered() const { return begin_ < end_; }

  bool is_readable() const override { return buffered() || ready(fd_, POLLIN, readWait()); }
  bool is_writable() const override { return ready(fd_, POLLOUT, limits_.ioTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!ready(fd_, POLLIN, readWait())) {
        return -1;
      }
      ssize_t n = -1;
      do {
        n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        return n;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!ready(fd_, POLLOUT, limits_.ioTimeout)) {
      return -1;
    }
    ssize_t n = -1;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      addressOf(addr, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      addressOf(addr, ip, port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  // Until the next read must have data: the I/O timeout, cut at the deadline.
  [[nodiscard]] milliseconds readWait() const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    return std::clamp(left, milliseconds(0), limits_.ioTimeout);
  }

  int fd_;
  const ServiceLimits& limits_;
  Clock::time_point deadline_ = Clock::now();
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

bool sameSecret(std::string_view given, std::string_view expected) {
  // Runs over the expected secret whatever is given, so that neither the
  // first difference nor the given length shows in the time taken.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

GuardedServer::GuardedServer(ServiceLimits limits) : limits_(limits) {
  set_payload_max_length(limits_.maxBody);
  set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
}

httplib::Server::HandlerResponse GuardedServer::screen(const httplib::Request& req,
                                                       httplib::Response& res) {
  const auto refuse = [&res](int status, const char* message) {
    if (status != 0) {
      res.status = status;
      res.set_content(message, "text/plain");
    }
    res.set_header("Connection", "close");
    refusedUnread = true;
    return HandlerResponse::Handled;
  };
  if (gate_ && !gate_(req, res)) {
    return refuse(0, "");
  }
  if (req.has_header("Transfer-Encoding")) {
    return refuse(411, "a request body needs a Content-Length\n");
  }
  if (req.has_header("Content-Length")) {
    const std::string text = req.get_header_value("Content-Length");
    const bool digits =
        !text.empty() && text.size() <= 19 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      return refuse(400, "invalid Content-Length\n");
    }
    if (std::stoull(text) > limits_.maxBody) {
      return refuse(413, "request body too large\n");
    }
  }
  return HandlerResponse::Unhandled;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  GuardedStream stream(sock, limits_);
  bool ok = false;
  for (std::size_t left = kRequestsPerConnection; left > 0; --left) {
    // Wait for the next request while the server runs, up to the idle time.
    const auto idleUntil = Clock::now() + limits_.idleTime;
    bool arrived = stream.buffered();
    while (!arrived && svr_sock_ != INVALID_SOCKET && Clock::now() < idleUntil) {
      arrived = ready(sock, POLLIN, kStopCheck);
    }
    if (!arrived || svr_sock_ == INVALID_SOCKET) {
      break;
    }
    stream.startRequest();
    refusedUnread = false;
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed || refusedUnread) {
      break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace mw::lab
