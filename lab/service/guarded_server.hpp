#pragma once
// An HTTP server for the lab's loopback services that a local user cannot tie
// up or fill: a request must arrive whole within a time limit, a body may not
// be larger than a limit, and a gate (the token check) decides on the request
// line and headers alone, before any body is read.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace mw::lab {

struct ServiceLimits {
  // The largest body a request may announce.
  std::size_t maxBody = 1024U * 1024U;
  // From a request's first byte until it has been read whole.
  std::chrono::milliseconds requestTime{std::chrono::seconds(10)};
  // How long one read or write may wait for the peer.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(5)};
  // How long a kept-alive connection may sit between requests.
  std::chrono::milliseconds idleTime{std::chrono::seconds(5)};
};

// Equal secrets, compared in a time that does not depend on where they differ.
bool sameSecret(std::string_view given, std::string_view expected);

class GuardedServer : public httplib::Server {
 public:
  // Decides on a request before its body is read: true lets it go on; false
  // refuses it with the answer the gate put in the response.
  using Gate = std::function<bool(const httplib::Request&, httplib::Response&)>;

  explicit GuardedServer(ServiceLimits limits = {});

  // Set before the server starts. The server owns the pre-routing handler;
  // do not set another.
  void setGate(Gate gate) { gate_ = std::move(gate); }
  [[nodiscard]] const ServiceLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Refuses, before its body is read, a request the gate refuses or whose
  // body is too large or of unknown length.
  HandlerResponse screen(const httplib::Request& req, httplib::Response& res);

  ServiceLimits limits_;
  Gate gate_;
};

}  // namespace mw::lab
