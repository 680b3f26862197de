#pragma once
// An HTTP server for the lab's loopback services that a local user cannot tie
// up or fill: a request must arrive whole within a time limit, a body may not
// be larger than a limit, a gate (the token check) decides on the request
// line and headers alone, before any body is read, and one client (a local
// user, else an address) is served on only so many connections at once.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mw::lab {

struct ServiceLimits {
  // The largest body a request may announce.
  std::size_t maxBody = std::size_t{1024} * 1024;
  // From a request's first byte until it has been read whole.
  std::chrono::milliseconds requestTime{std::chrono::seconds(10)};
  // How long one read or write may wait for the peer.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(5)};
  // How long a kept-alive connection may sit between requests.
  std::chrono::milliseconds idleTime{std::chrono::seconds(5)};
  // Connections served at once (the worker threads).
  std::size_t workers = 24;
  // Connections of one client served at once. A client is the local user
  // owning the other end, or the address of a peer on another machine. Its
  // further connections wait, holding no worker, until one of its own ends.
  std::size_t perClient = 8;
  // At most this many of a client's connections wait; more are answered 503
  // and closed, as is one that has waited longer than waitTime when its
  // turn comes.
  std::size_t waitingPerClient = 64;
  std::chrono::milliseconds waitTime{std::chrono::seconds(60)};
};

// Who is at the other end of a connection, for counting its connections:
// "uid N" for a socket of this machine's (its owner, as the kernel's socket
// diagnostics tell), else "address A".
std::string clientOf(int fd);

// Equal secrets, compared in a time that does not depend on where they differ.
bool sameSecret(std::string_view given, std::string_view expected);

class GuardedServer : public httplib::Server {
 public:
  // Decides on a request before its body is read: true lets it go on; false
  // refuses it with the answer the gate put in the response.
  using Gate = std::function<bool(const httplib::Request&, httplib::Response&)>;

  explicit GuardedServer(ServiceLimits limits = {});
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;
  ~GuardedServer() override;

  // Set before the server starts. The server owns the pre-routing handler;
  // do not set another.
  void setGate(Gate gate) { gate_ = std::move(gate); }
  [[nodiscard]] const ServiceLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Serves one connection: its requests, until it closes or a limit ends it.
  bool serveConnection(socket_t sock);
  // Ends a served connection of client; returns its next waiting one, now
  // counted as served, if any.
  std::optional<socket_t> release(const std::string& client);
  // Refuses, before its body is read, a request the gate refuses or whose
  // body is too large or of unknown length.
  HandlerResponse screen(const httplib::Request& req, httplib::Response& res);

  ServiceLimits limits_;
  Gate gate_;

  struct Waiting {
    socket_t sock;
    std::chrono::steady_clock::time_point since;
  };
  struct Client {
    std::size_t serving = 0;
    std::deque<Waiting> waiting;
  };
  std::mutex clientsMutex_;
  std::map<std::string, Client> clients_;
};

}  // namespace mw::lab
