#pragma once
// An HTTP server for the lab's services that a local user or a lab machine
// cannot tie up or fill: a request must arrive whole within a time limit, a
// body may not be larger than a limit, a gate (the token check) decides on
// the request line and headers alone, before any body is read, and no
// connection lives longer than a limit.
//
// Connections are counted by client, and a client is who the kernel says
// it is, never an address the client picks:
// - "uid N": the other end is a socket of this network namespace that a
//   process still holds, owned by N as the kernel's socket diagnostics tell
//   (the services on the host's loopback; an unprivileged user cannot
//   change its uid, nor reach loopback from another namespace);
// - "machine NAME": the peer's address is a lab machine's uplink address,
//   which the lab's bridge lets only that machine send from (the echo
//   service on the internet machine, set with setMachines);
// - "others": every other peer, one client for all of them, so that an
//   address a machine adds to its links (or a socket closed before it was
//   counted, whose owner the kernel no longer tells) gains it nothing.
// Every connection is accepted at once and waits, holding no worker, until a
// worker takes it: the clients take turns, each with at most perClient of
// its connections served at a time. A connection is answered 503 and closed
// when its client already has perClient served and waitingPerClient
// waiting, when its life is over before its turn comes, and when
// waitingTotal wait in all: then the client with the most waiting gives up
// its latest instead, so that a flood of one client leaves room for
// another's.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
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
  // A connection's whole life, from its acceptance: its wait for a worker,
  // its requests, the waits between them and the sending of its answers all
  // end by then, and it is closed. A route's own work is not cut short: an
  // answer whose route ends after that still has ioTimeout to be sent.
  std::chrono::milliseconds connectionTime{std::chrono::seconds(30)};
  // Connections served at once (the worker threads).
  std::size_t workers = 24;
  // Connections of one client served at once.
  std::size_t perClient = 8;
  // Connections of one client that may wait beyond those served, and of all
  // clients together; one more is answered 503 and closed.
  std::size_t waitingPerClient = 64;
  std::size_t waitingTotal = 256;
};

// Lab machines by uplink address ("198.18.0.11" -> "relay").
using MachineAddresses = std::map<std::string, std::string, std::less<>>;

// Who is at the other end of a connection, for counting its connections:
// "uid N", "machine NAME" or "others", as told above.
std::string clientOf(int fd, const MachineAddresses& machines = {});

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
  // The machines whose peers count by machine; set before the server starts.
  void setMachines(MachineAddresses machines) { machines_ = std::move(machines); }
  [[nodiscard]] const ServiceLimits& limits() const { return limits_; }

 private:
  class Workers;
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    socket_t sock;
    Clock::time_point accepted;
  };
  struct Client {
    std::size_t serving = 0;
    std::deque<Waiting> waiting;
  };

  // Called on the accepting thread for each accepted connection: counts it
  // under its client to wait for a worker, or refuses it.
  bool process_and_close_socket(socket_t sock) override;
  // A worker's loop: takes the next client's turn, serves its connection,
  // until the workers stop.
  void work();
  // Once the workers have stopped: closes every connection still waiting.
  void closeWaiting();
  // Serves one connection: its requests, until it closes, its life is over
  // or a limit ends it.
  void serveConnection(socket_t sock, Clock::time_point end);
  // Refuses, before its body is read, a request the gate refuses or whose
  // body is too large or of unknown length.
  HandlerResponse screen(const httplib::Request& req, httplib::Response& res);

  ServiceLimits limits_;
  Gate gate_;
  MachineAddresses machines_;

  std::mutex clientsMutex_;
  std::condition_variable turnReady_;
  std::map<std::string, Client> clients_;
  // The clients with a connection waiting and fewer than perClient served,
  // in the order of their turns.
  std::deque<std::string> turns_;
  std::size_t waitingCount_ = 0;
  bool stopping_ = false;
};

}  // namespace mw::lab
