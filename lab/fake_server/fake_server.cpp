/*
 * Runs the substitute API server: it admits, records and answers HTTP requests against a MeshState
 * and tells listeners of the changes. A request passes admit() as the gate, then handle(), which
 * records it, lets a hook answer first, looks up a fault and hands over to route(); there kRoutes
 * picks a handler, which reaches the state through RouteCall::read() or change(). hookMutex_
 * guards the hooks, the recorded requests and the stop flag, stateMutex_ the state, and
 * changeMutex_ the listeners and the order of changes. Where both are needed, changeMutex_ is
 * taken before stateMutex_.
 */
#include "fake_server/fake_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "models/codec.hpp"

namespace mw::lab {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t kMaxRecorded = 10000;
constexpr std::size_t kMaxRecordedBytes = std::size_t{64} * 1024U * 1024U;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns 0 to 15, or -1 for a character that is no hex digit; decodeSegment() relies on the
// negative value to refuse the escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') {
    return lower - 'a' + 10;
  }
  return -1;
}

// Percent-decodes one path segment; nothing when an escape is malformed.
std::optional<std::string> decodeSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the segment: in "a%2" i is 1 and i + 2 = 3 equals the size, so
    // the escape is cut short and refused.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hexDigit(text[i + 1]);
    const int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The decoded segments of a path: "/api/nodes/a%2Fb" gives api, nodes, a/b.
std::optional<std::vector<std::string>> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  path.remove_prefix(1);
  while (true) {
    // Splitting comes before decoding, so an encoded slash stays inside its segment. A final slash
    // yields an empty last segment, so "/api/nodes/" has three segments and "/api/nodes" two.
    const std::size_t slash = path.find('/');
    auto segment = decodeSegment(path.substr(0, slash));
    if (!segment) {
      return std::nullopt;
    }
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) {
      return segments;
    }
    path.remove_prefix(slash + 1);
  }
}

void replyJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view message) {
  OrderedJson body = OrderedJson::object();
  body["code"] = status;
  body["message"] = message;
  replyJson(res, status, body.dump());
}

template <typename T>
void replyRecord(httplib::Response& res, const T& value) {
  auto encoded = models::encode(value);
  if (!encoded) {
    replyError(res, 500, encoded.error().text);
    return;
  }
  replyJson(res, 200, *encoded);
}

// The request body as a record; a body that is not one JSON object is refused.
template <typename T>
std::optional<T> bodyAs(const httplib::Request& req, httplib::Response& res) {
  // Looks at the first non-blank character, so arrays, bare values and an empty body get the plain
  // message before any decoding. Each failure has already filled res, so a handler that gets
  // nothing back just returns.
  const auto start = req.body.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || req.body[start] != '{') {
    replyError(res, 400, "invalid JSON body: a JSON object is required");
    return std::nullopt;
  }
  auto decoded = models::decode<T>(req.body);
  if (!decoded) {
    replyError(res, 400, "invalid JSON body: " + decoded.error().text);
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  // Header names compare without regard to case, as HTTP defines them; of several with the same
  // name the first counts.
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::string_view changeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::HostUpdated:
      return "host-updated";
    case ChangeKind::NodeUpdated:
      return "node-updated";
    case ChangeKind::EgressCreated:
      return "egress-created";
    case ChangeKind::EgressDeleted:
      return "egress-deleted";
    case ChangeKind::IngressCreated:
      return "ingress-created";
    case ChangeKind::IngressDeleted:
      return "ingress-deleted";
    case ChangeKind::RelayCreated:
      return "relay-created";
    case ChangeKind::RelayDeleted:
      return "relay-deleted";
    case ChangeKind::InternetGatewayCreated:
      return "internet-gateway-created";
    case ChangeKind::InternetGatewayDeleted:
      return "internet-gateway-deleted";
    case ChangeKind::ExtClientCreated:
      return "extclient-created";
    case ChangeKind::ExtClientDeleted:
      return "extclient-deleted";
  }
  return "unknown";
}

FakeServer::FakeServer(std::string masterKey, MeshState state)
    : masterKey_(std::move(masterKey)), state_(std::move(state)) {}

FakeServer::~FakeServer() {
  stop();
}

// Refuses an empty key and a second start. server_ stays set after stop(), so a stopped server
// cannot be started again; a failed bind clears it, so another port may be tried on the same
// object.
std::expected<int, Error> FakeServer::start(const std::string& address, int port) {
  if (masterKey_.empty()) {
    return std::unexpected(Error{"a master key is required"});
  }
  if (server_) {
    return std::unexpected(Error{"the server is already started"});
  }
  server_ = std::make_unique<GuardedServer>(limits_);
  server_->set_tcp_nodelay(true);
  server_->setGate(
      [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
  // One handler takes every path, because route() works on segments split from the raw target;
  // httplib matches its patterns on the decoded path, where an encoded slash can no longer be told
  // from a real one.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);

  // SO_REUSEADDR without the library's SO_REUSEPORT: a second server on the
  // same port must fail rather than share it.
  auto listenFd = std::make_shared<int>(-1);
  server_->set_socket_options([listenFd](socket_t sock) {
    // The callback stays in server_ after start() returns, hence the shared pointer. It passes on
    // the socket, which the listen() call below needs.
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listenFd = sock;
  });
  const int bound = port == 0 ? server_->bind_to_any_port(address)
                              : (server_->bind_to_port(address, port) ? port : -1);
  if (bound < 0) {
    server_.reset();
    return std::unexpected(errorf("cannot listen on {}:{}", address, port));
  }
  // The library listens with a backlog of 5; a burst of clients would see
  // dropped connection attempts and retry only after a second.
  if (*listenFd >= 0) {
    ::listen(*listenFd, SOMAXCONN);
  }
  address_ = address;
  port_ = bound;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // ended is shared because the thread sets it after start() has returned; it also ends the wait
  // below if listen_after_bind() comes back at once.
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    ended->store(true);
  });
  // The socket already queues connections; wait until the accept loop runs too,
  // so that stop() cannot come before it.
  while (!server_->is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void FakeServer::stop() {
  {
    // The flag is set under hookMutex_, the lock a delayed hook waits with, so the wake-up cannot
    // fall between that hook's test and its sleep.
    const std::scoped_lock lock(hookMutex_);
    stopped_ = true;
  }
  // Delayed hooks are woken first: listen_after_bind() returns only once the worker threads are
  // done, so a hook still sleeping would hold up the join.
  stopping_.notify_all();
  if (server_) {
    server_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string FakeServer::baseUrl() const {
  // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 8081
  // becomes [::1]:8081.
  if (address_.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", address_, port_);
  }
  return fmt::format("http://{}:{}", address_, port_);
}

void FakeServer::addHook(RouteHook hook) {
  const std::scoped_lock lock(hookMutex_);
  // The pattern must be compiled before the hook is moved from. std::regex throws on a malformed
  // route, and hooks_ is then unchanged.
  std::regex pattern(hook.route);
  hooks_.push_back(CompiledHook{std::move(hook), std::move(pattern)});
}

void FakeServer::clearHooks() {
  const std::scoped_lock lock(hookMutex_);
  hooks_.clear();
}

std::vector<ReceivedRequest> FakeServer::requests() const {
  const std::scoped_lock lock(hookMutex_);
  return {requests_.begin(), requests_.end()};
}

void FakeServer::clearRequests() {
  const std::scoped_lock lock(hookMutex_);
  requests_.clear();
  recordedBytes_ = 0;
}

void FakeServer::addChangeListener(ChangeListener listener) {
  // changeMutex_ is held while listeners run, so a listener must not add another from inside its
  // call, nor wait there for a change made through the API.
  const std::scoped_lock lock(changeMutex_);
  listeners_.push_back(std::move(listener));
}

MeshState FakeServer::snapshot() const {
  const std::scoped_lock lock(stateMutex_);
  return state_;
}

bool FakeServer::admit(const httplib::Request& req, httplib::Response& res) {
  if (sameSecret(req.get_header_value("Authorization"), "Bearer " + masterKey_)) {
    return true;
  }
  record(req, false);
  replyError(res, 401, "unauthorized");
  return false;
}

void FakeServer::record(const httplib::Request& req, bool withBody) {
  ReceivedRequest received;
  received.method = req.method;
  received.path = req.target.substr(0, req.target.find('?'));
  received.target = req.target;
  for (const auto& [name, value] : req.headers) {
    received.headers.emplace_back(name, value);
  }
  if (withBody) {
    received.body = req.body;
  }
  // Keeps the announced size even for a request recorded without its body.
  if (req.has_header("Content-Length")) {
    received.contentLength =
        static_cast<std::size_t>(req.get_header_value<std::uint64_t>("Content-Length"));
  }
  const std::scoped_lock lock(hookMutex_);
  // A long-running lab server keeps only the most recent requests.
  while (!requests_.empty() && (requests_.size() >= kMaxRecorded ||
                                recordedBytes_ + received.body.size() > kMaxRecordedBytes)) {
    // With 60 MiB held and a 10 MiB body arriving, entries go from the front until at most 54 MiB
    // are left. The loop ends at an empty log, so a single body above the limit is still kept.
    // Only body bytes are counted, and clearRequests() must reset the count together with the log.
    recordedBytes_ -= requests_.front().body.size();
    requests_.pop_front();
  }
  recordedBytes_ += received.body.size();
  requests_.push_back(std::move(received));
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  record(req, true);
  // Hooks come before the path is parsed, so they match its encoded form and can answer even a
  // malformed or unknown path.
  if (applyHook(req.method, path, res)) {
    return;
  }
  const auto segments = splitPath(path);
  if (!segments) {
    replyError(res, 400, "malformed path");
    return;
  }
  const auto operation = operationOf(req.method, *segments);
  const auto fault = operation ? apiFaults_.on(*operation) : std::nullopt;
  // A refusal is answered before route(), so the body is not decoded and the state not touched.
  // The other kinds travel on with the call: change() acts on Ignore and extClientFile() on
  // StripPeer.
  if (operation && fault == ApiFaultKind::Refuse) {
    replyError(res, 500, fmt::format("{} refused: a lab fault", apiOperationName(*operation)));
    return;
  }
  route(req.method, *segments, req, res, fault);
}

bool FakeServer::applyHook(const std::string& method, const std::string& path,
                           httplib::Response& res) {
  std::unique_lock lock(hookMutex_);
  // The first matching hook in the order of adding wins. uses counts down to 0, at which a hook is
  // passed over but stays in the list; a negative number never runs out. An empty method matches
  // every method, and regex_match needs the whole path to fit.
  const auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const CompiledHook& h) {
    return h.hook.uses != 0 && (h.hook.method.empty() || h.hook.method == method) &&
           std::regex_match(path, h.pattern);
  });
  if (it == hooks_.end()) {
    return false;
  }
  // The use is spent before the wait, so two requests arriving together cannot share the last one.
  if (it->hook.uses > 0) {
    --it->hook.uses;
  }
  // A copy is needed because wait_for() lets go of the lock, and clearHooks() or addHook() may
  // meanwhile change hooks_ and leave the iterator dangling.
  const RouteHook hook = it->hook;
  if (hook.delay.count() > 0) {
    stopping_.wait_for(lock, hook.delay, [this] { return stopped_; });
  }
  lock.unlock();
  // A hook with only a delay slows the request down and then lets it take its normal way.
  if (!hook.status && !hook.body && !hook.cutAfter) {
    return false;
  }
  res.status = hook.status.value_or(200);
  const std::string body = hook.body.value_or("");
  if (hook.cutAfter) {
    // The provider runs after applyHook() has returned, when body is gone, so it shares ownership
    // of its own string. With a body of 100 bytes and cutAfter 30, the response announces 100
    // bytes and sends 30 before the connection drops. A cutAfter beyond the body is lowered to its
    // size.
    const auto shared = std::make_shared<std::string>(body);
    const std::size_t cut = std::min(*hook.cutAfter, body.size());
    res.set_content_provider(
        shared->size(), hook.contentType,
        [shared, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset < cut) {
            sink.write(shared->data() + offset, std::min(cut - offset, length));
          }
          return false;  // drop the connection with the rest unsent
        });
  } else {
    res.set_content(body, hook.contentType);
  }
  return true;
}

// Must be called with changeMutex_ held, which guards listeners_. The state has already changed by
// now, so a std::exception from one listener is only logged and the rest are still called.
void FakeServer::notify(const std::vector<Change>& changes) {
  for (const auto& change : changes) {
    for (const auto& listener : listeners_) {
      try {
        listener(change);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "change listener failed on %s %s: %s\n",
                     std::string(changeKindName(change.kind)).c_str(), change.id.c_str(), e.what());
      }
    }
  }
}

// One request on its way through the route table: its decoded path segments,
// and what its handler may do with the server's state.
class RouteCall {
 public:
  RouteCall(FakeServer& server, const std::vector<std::string>& segments,
            const httplib::Request& request, httplib::Response& response,
            std::optional<ApiFaultKind> faultKind)
      : req(request), res(response), fault(faultKind), server_(server), segments_(segments) {}

  // The path segment at index (0 is "api").
  [[nodiscard]] const std::string& segment(std::size_t index) const { return segments_[index]; }

  // Reads: the state lock only.
  template <typename F>
  void read(F&& f) {
    // The callback gets a state it could modify, but must not: a change made here would reach no
    // listener and would bypass the Ignore fault.
    const std::scoped_lock lock(server_.stateMutex_);
    std::forward<F>(f)(server_.state_);
  }

  // Changes: listeners hear of them in order, after the state lock is released.
  // An ignored change is made on a copy, which is then thrown away with its
  // changes: the answer is the one the change gives, and nothing changed.
  template <typename F>
  void change(F&& f) {
    // Held from the change until its listeners have returned, so two changes cannot be reported in
    // the wrong order. httplib sends the answer after the handler returns, so a client that has
    // its reply knows the listeners have run.
    const std::scoped_lock changeLock(server_.changeMutex_);
    std::vector<Change> changes;
    if (fault == ApiFaultKind::Ignore) {
      MeshState scratch = server_.snapshot();
      std::forward<F>(f)(scratch, changes);
      return;
    }
    {
      const std::scoped_lock lock(server_.stateMutex_);
      std::forward<F>(f)(server_.state_, changes);
    }
    server_.notify(changes);
  }

  template <typename Result>
  void answer(const Result& result) {
    if (result) {
      replyRecord(res, *result);
    } else {
      replyError(res, result.error().status, result.error().message);
    }
  }

  // A change of one node through /api/nodes/{network}/{node}/{operation}:
  // the change is heard of when it succeeds.
  template <typename Result>
  void nodeChanged(std::vector<Change>& changes, const Result& result, ChangeKind kind) {
    if (result) {
      changes.push_back({kind, segment(2), segment(3)});
    }
    answer(result);
  }

  const httplib::Request& req;
  httplib::Response& res;
  const std::optional<ApiFaultKind> fault;

 private:
  FakeServer& server_;
  const std::vector<std::string>& segments_;
};

namespace {

using RouteHandler = void (*)(RouteCall&);

void listNodes(RouteCall& call) {
  call.read([&](MeshState& st) { replyRecord(call.res, st.nodes()); });
}

void listHosts(RouteCall& call) {
  call.read([&](MeshState& st) { replyRecord(call.res, st.hosts()); });
}

void listNetworkNodes(RouteCall& call) {
  // A body is optional here and its content unused; only text that is not JSON is refused.
  if (!call.req.body.empty() && !nlohmann::json::accept(call.req.body)) {
    return replyError(call.res, 400, "invalid JSON body");
  }
  call.read([&](MeshState& st) { call.answer(st.networkNodes(call.segment(2))); });
}

void updateHost(RouteCall& call) {
  // The body is decoded before change() takes its locks, so a bad one neither waits for other
  // changes nor alters anything. The later handlers that take a body keep this order.
  const auto body = bodyAs<models::ApiHost>(call.req, call.res);
  if (!body) {
    return;
  }
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    auto result = st.updateHost(call.segment(2), *body);
    if (result) {
      changes.push_back({ChangeKind::HostUpdated, "", call.segment(2)});
    }
    call.answer(result);
  });
}

void updateNode(RouteCall& call) {
  const auto body = bodyAs<models::ApiNode>(call.req, call.res);
  if (!body) {
    return;
  }
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    auto result = st.updateNode(call.segment(2), call.segment(3), *body);
    if (result) {
      changes.push_back({ChangeKind::NodeUpdated, call.segment(2), call.segment(3)});
    }
    call.answer(result);
  });
}

void createEgress(RouteCall& call) {
  const auto body = bodyAs<models::EgressGatewayRequest>(call.req, call.res);
  if (!body) {
    return;
  }
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    call.nodeChanged(changes, st.createEgress(call.segment(2), call.segment(3), *body),
                     ChangeKind::EgressCreated);
  });
}

void deleteEgress(RouteCall& call) {
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    call.nodeChanged(changes, st.deleteEgress(call.segment(2), call.segment(3)),
                     ChangeKind::EgressDeleted);
  });
}

void createIngress(RouteCall& call) {
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    call.nodeChanged(changes, st.createIngress(call.segment(2), call.segment(3)),
                     ChangeKind::IngressCreated);
  });
}

// The ingress's clients go with it, each heard of as deleted.
void deleteIngress(RouteCall& call) {
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    // For an ingress with two clients the listeners hear three changes: the ingress first, then
    // each client.
    std::vector<std::string> removed;
    const auto result = st.deleteIngress(call.segment(2), call.segment(3), &removed);
    call.nodeChanged(changes, result, ChangeKind::IngressDeleted);
    for (auto& client : removed) {
      changes.push_back({ChangeKind::ExtClientDeleted, call.segment(2), std::move(client)});
    }
  });
}

void createRelay(RouteCall& call) {
  const auto body = bodyAs<models::RelayRequest>(call.req, call.res);
  if (!body) {
    return;
  }
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    call.nodeChanged(changes, st.createRelay(call.segment(2), call.segment(3), *body),
                     ChangeKind::RelayCreated);
  });
}

void deleteRelay(RouteCall& call) {
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    call.nodeChanged(changes, st.deleteRelay(call.segment(2), call.segment(3)),
                     ChangeKind::RelayDeleted);
  });
}

void createInternetGateway(RouteCall& call) {
  const auto body = bodyAs<models::InetGatewayRequest>(call.req, call.res);
  if (!body) {
    return;
  }
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    call.nodeChanged(changes, st.createInternetGateway(call.segment(2), call.segment(3), *body),
                     ChangeKind::InternetGatewayCreated);
  });
}

void deleteInternetGateway(RouteCall& call) {
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    call.nodeChanged(changes, st.deleteInternetGateway(call.segment(2), call.segment(3)),
                     ChangeKind::InternetGatewayDeleted);
  });
}

void createExtClient(RouteCall& call) {
  const auto body = bodyAs<models::ExtClientRequest>(call.req, call.res);
  if (!body) {
    return;
  }
  call.change([&](MeshState& st, std::vector<Change>& changes) {
    // The path names only the network and the node, so the new client's id comes back through
    // created; nodeChanged() would report the node instead.
    std::string created;
    const auto result = st.createExtClient(call.segment(2), call.segment(3), *body, &created);
    if (result) {
      changes.push_back({ChangeKind::ExtClientCreated, call.segment(2), created});
    }
    call.answer(result);
  });
}

void getExtClient(RouteCall& call) {
  call.read([&](MeshState& st) { call.answer(st.getExtClient(call.segment(2), call.segment(3))); });
}

// The client's wg-quick file, as text; under strip-peer without its [Peer].
void extClientFile(RouteCall& call) {
  call.read([&](MeshState& st) {
    const auto config = st.extClientConfig(call.segment(2), call.segment(3));
    if (config) {
      call.res.status = 200;
      call.res.set_content(
          call.fault == ApiFaultKind::StripPeer ? withoutPeerSections(*config) : *config,
          "text/plain");
    } else {
      replyError(call.res, config.error().status, config.error().message);
    }
  });
}

void serverInfo(RouteCall& call) {
  call.read([&](MeshState& st) { replyRecord(call.res, st.serverInfo()); });
}

// A route: the method and the decoded path segments, "*" for any one segment.
struct Route {
  std::string_view method;
  std::string_view pattern;
  RouteHandler handler;
};

// A new route also needs its case in operationOf(), or no fault can reach it. One path may stand
// here under several methods, as inet_gw does with POST and DELETE.
constexpr auto kRoutes = std::to_array<Route>({
    {"GET", "api/nodes", listNodes},
    {"GET", "api/hosts", listHosts},
    {"GET", "api/nodes/*", listNetworkNodes},
    {"PUT", "api/hosts/*", updateHost},
    {"PUT", "api/nodes/*/*", updateNode},
    {"POST", "api/nodes/*/*/creategateway", createEgress},
    {"DELETE", "api/nodes/*/*/deletegateway", deleteEgress},
    {"POST", "api/nodes/*/*/createingress", createIngress},
    {"DELETE", "api/nodes/*/*/deleteingress", deleteIngress},
    {"POST", "api/nodes/*/*/createrelay", createRelay},
    {"DELETE", "api/nodes/*/*/deleterelay", deleteRelay},
    {"POST", "api/nodes/*/*/inet_gw", createInternetGateway},
    {"DELETE", "api/nodes/*/*/inet_gw", deleteInternetGateway},
    {"POST", "api/extclients/*/*", createExtClient},
    {"GET", "api/extclients/*/*", getExtClient},
    {"GET", "api/extclients/*/*/file", extClientFile},
    {"GET", "api/server/getserverinfo", serverInfo},
});

// Whether the segments are those of the pattern, one for one.
bool routeMatches(std::string_view pattern, const std::vector<std::string>& segments) {
  std::size_t i = 0;
  while (true) {
    const std::size_t slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    // The size test comes first, so that segments[i] is read only when it exists.
    if (i == segments.size() || (part != "*" && segments[i] != part)) {
      return false;
    }
    ++i;
    if (slash == std::string_view::npos) {
      return i == segments.size();
    }
    pattern.remove_prefix(slash + 1);
  }
}

}  // namespace

void FakeServer::route(const std::string& method, const std::vector<std::string>& segments,
                       const httplib::Request& req, httplib::Response& res,
                       std::optional<ApiFaultKind> fault) {
  bool knownPath = false;
  for (const auto& entry : kRoutes) {
    if (!routeMatches(entry.pattern, segments)) {
      continue;
    }
    if (entry.method == method) {
      RouteCall call(*this, segments, req, res, fault);
      entry.handler(call);
      return;
    }
    // The search goes on after a path with the wrong method, since a later entry may have the same
    // path and the right one. DELETE /api/hosts/h1 ends as 405, /api/other as 404.
    knownPath = true;
  }
  if (knownPath) {
    replyError(res, 405, "method not allowed");
  } else {
    replyError(res, 404, "no such route");
  }
}

}  // namespace mw::lab
