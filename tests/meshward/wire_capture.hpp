#pragma once
// A loopback listener that takes each request off the wire exactly as sent
// and answers it with one fixed response. It shows what the substitute server
// cannot: cpp-httplib never reads the body of a GET.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mw::apitest {

struct WireRequest {
  std::string requestLine;  // "GET /api/nodes HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, by name without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class WireCapture {
 public:
  // response: the whole answer, status line to body. With a pace, the head
  // goes out at once and the body one byte per pace (a slow-loris server).
  explicit WireCapture(std::string response =
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\nConnection: close\r\n\r\n[]",
                       std::chrono::milliseconds pace = std::chrono::milliseconds(0));
  WireCapture(const WireCapture&) = delete;
  WireCapture& operator=(const WireCapture&) = delete;
  ~WireCapture();

  [[nodiscard]] std::string baseUrl() const;
  [[nodiscard]] std::vector<WireRequest> requests() const;
  void clear();

 private:
  void serve();

  void answer(int fd) const;

  std::string response_;
  std::chrono::milliseconds pace_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<WireRequest> requests_;
  std::thread thread_;
};

}  // namespace mw::apitest
