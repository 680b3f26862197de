#pragma once
// A substitute management server on cpp-httplib: the REST routes the harness
// calls, over an in-memory MeshState, behind the bearer master key. It runs
// in-process for tests (start() binds and returns once the port is known) and
// as the meshward-fake-server executable for the lab.
//
// Test hooks: a route can be told to answer with a given status or body, to
// wait first, or to break its answer off; every request is recorded; listeners
// hear of every successful change.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_server/api_faults.hpp"
#include "fake_server/state.hpp"
#include "log/error.hpp"
#include "service/guarded_server.hpp"

namespace mw::lab {

// One request as it arrived.
struct ReceivedRequest {
  std::string method;
  std::string path;    // as sent, still percent-encoded, without the query
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as read. cpp-httplib never reads the body of a GET or HEAD, so
  // for those it is empty even when contentLength announces one.
  std::string body;
  std::optional<std::size_t> contentLength;  // the Content-Length header, when sent

  // The first value of a header, by name without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Changes what one route answers. A hook matches a request when the method is
// equal (or the hook's is empty) and the route regex matches the whole raw path.
// The first matching hook with uses left applies: it waits for delay, then
// answers with status and body when either is set, or else lets the request go
// on to the real route.
struct RouteHook {
  std::string method{};
  std::string route{};
  std::optional<int> status{};
  std::optional<std::string> body{};
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  // Announce the whole body but send only this many bytes, then drop the connection.
  std::optional<std::size_t> cutAfter{};
  int uses = -1;  // how many requests it applies to; -1 for all
};

enum class ChangeKind {
  HostUpdated,
  NodeUpdated,
  EgressCreated,
  EgressDeleted,
  IngressCreated,
  IngressDeleted,
  RelayCreated,
  RelayDeleted,
  InternetGatewayCreated,
  InternetGatewayDeleted,
  ExtClientCreated,
  ExtClientDeleted,
};

std::string_view changeKindName(ChangeKind kind);

// One successful change made through the API.
struct Change {
  ChangeKind kind;
  std::string network;  // empty for host changes
  std::string id;       // the node, host or client the change is about
  bool operator==(const Change&) const = default;
};

using ChangeListener = std::function<void(const Change&)>;

class FakeServer {
 public:
  FakeServer(std::string masterKey, MeshState state = {});
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  // The limits on requests; takes effect at the next start().
  void setLimits(ServiceLimits limits) { limits_ = limits; }

  // Binds to address (port 0 picks a free one) and serves in a thread. Returns
  // once the socket listens, with the port.
  std::expected<int, Error> start(const std::string& address = "127.0.0.1", int port = 0);
  // Stops serving and waits for the thread; hooks that are waiting end early.
  void stop();

  [[nodiscard]] int port() const { return port_; }
  // "http://<address>:<port>", the API base URL.
  [[nodiscard]] std::string baseUrl() const;

  // Test hooks.
  void addHook(RouteHook hook);
  void clearHooks();
  // The requests received so far, oldest first: at most the last 10,000, and
  // fewer when their bodies come to more than 64 MiB.
  // A request refused for its key is kept without its body, which is never read.
  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  void clearRequests();

  // Listeners run after each successful change, one change at a time and in
  // the order the changes were made, outside the state lock: they may read the
  // state through withState but must not call the server's API.
  void addChangeListener(ChangeListener listener);

  // The lab's faults on operations: a refused one answers 500 without reading
  // its body or touching the state; an ignored one answers as if it changed
  // the state and changes nothing; until healed.
  ApiFaults& apiFaults() { return apiFaults_; }

  // Reads or changes the state directly (seeding and inspection; no listeners run).
  template <typename F>
  auto withState(F&& f) -> decltype(f(std::declval<MeshState&>())) {
    const std::scoped_lock lock(stateMutex_);
    return std::forward<F>(f)(state_);
  }
  [[nodiscard]] MeshState snapshot() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // Refuses a request without the master key, before its body is read.
  bool admit(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req, bool withBody);
  // Applies a hook; true when the hook produced the whole answer.
  bool applyHook(const std::string& method, const std::string& path, httplib::Response& res);
  // Finds the request's handler in the route table (fake_server.cpp) and runs
  // it; a known path with another method answers 405, any other path 404.
  // fault: the lab fault on the request's operation (refused ones never get here).
  void route(const std::string& method, const std::vector<std::string>& segments,
             const httplib::Request& req, httplib::Response& res,
             std::optional<ApiFaultKind> fault);
  // A request on its way through the route table reads and changes the state.
  friend class RouteCall;
  void notify(const std::vector<Change>& changes);

  std::string masterKey_;
  ServiceLimits limits_;
  std::string address_;
  int port_ = 0;

  mutable std::mutex stateMutex_;
  MeshState state_;

  // Held from before a change until its listeners have run.
  std::mutex changeMutex_;
  std::vector<ChangeListener> listeners_;

  ApiFaults apiFaults_;

  mutable std::mutex hookMutex_;
  struct CompiledHook {
    RouteHook hook;
    std::regex pattern;
  };
  std::vector<CompiledHook> hooks_;
  std::deque<ReceivedRequest> requests_;
  std::size_t recordedBytes_ = 0;  // of the kept requests' bodies
  std::condition_variable stopping_;
  bool stopped_ = false;

  std::unique_ptr<GuardedServer> server_;
  std::thread thread_;
};

}  // namespace mw::lab
