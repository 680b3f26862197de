/*
 * Serves in-memory droplet and snapshot records over HTTP, and lets a test seed them, inject
 * failures and read back what was asked. A request first meets intercept() as the server's gate,
 * which checks the token, records the request and spends an injected failure; what passes goes to
 * a route lambda that selects records under the mutex and answers through page() or sendJson().
 * The public data methods lock the same mutex, so they may be called while the server runs.
 * start() writes the address and port before the serving thread exists, so handlers read them
 * without the lock.
 */
#include "fake_cloud/fake_cloud.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "service/guarded_server.hpp"

namespace mw::lab {
namespace {

using Json = nlohmann::json;

constexpr int kDefaultPerPage = 20;
constexpr int kMaxPerPage = 200;
// The requests kept for tests: the most recent ones.
constexpr std::size_t kMaxRecorded = 10000;

// A missing, non-numeric or out-of-range value gives the fallback, since std::stoi reports the
// last two by throwing. It stops at the first character that is no digit, so "12abc" counts as 12.
int intParam(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) {
    return fallback;
  }
  try {
    return std::stoi(req.get_param_value(name));
  } catch (const std::exception&) {
    return fallback;
  }
}

// A droplet whose tags are missing or not an array carries no tag, and entries that are not
// strings are passed over, because get<std::string>() would throw on them.
bool hasTag(const Json& droplet, const std::string& tag) {
  const auto tags = droplet.find("tags");
  if (tags == droplet.end() || !tags->is_array()) {
    return false;
  }
  return std::any_of(tags->begin(), tags->end(), [&tag](const Json& t) {
    return t.is_string() && t.get<std::string>() == tag;
  });
}

// One page of items in the API's list form under key, with links and meta.
Json page(const std::string& key, const std::vector<Json>& items, const httplib::Request& req,
          const std::string& base) {
  // With 45 items, per_page=20 and page=3, first is 40, last is 45 and lastPage is (45 + 19) / 20
  // = 3, so five items go out with only the links first and prev. per_page=500 is cut to 200, and
  // 0 is raised to 1, which keeps the division below from dividing by zero.
  const int perPage = std::clamp(intParam(req, "per_page", kDefaultPerPage), 1, kMaxPerPage);
  const int number = std::max(1, intParam(req, "page", 1));
  const auto total = static_cast<int>(items.size());
  const int first = std::min(total, (number - 1) * perPage);
  const int last = std::min(total, first + perPage);
  Json list = Json::array();
  for (int i = first; i < last; ++i) {
    list.push_back(items[static_cast<std::size_t>(i)]);
  }
  Json pages = Json::object();
  const int lastPage = total == 0 ? 1 : (total + perPage - 1) / perPage;
  const auto link = [&](int n) {
    return base + req.path + "?page=" + std::to_string(n) + "&per_page=" + std::to_string(perPage);
  };
  if (number < lastPage) {
    pages["next"] = link(number + 1);
    pages["last"] = link(lastPage);
  }
  if (number > 1) {
    pages["first"] = link(1);
    pages["prev"] = link(number - 1);
  }
  return Json{{key, list}, {"links", {{"pages", pages}}}, {"meta", {{"total", total}}}};
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

}  // namespace

std::string RecordedRequest::param(const std::string& name) const {
  // The first value under the name wins. A missing parameter and one sent empty both come back as
  // an empty string, so only query itself tells them apart.
  for (const auto& [key, value] : query) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

// A status without its own case still gets a body, with the number in the message: 503 gives
// "Request failed with status 503".
Json errorBody(int status) {
  switch (status) {
    case 401:
      return {{"id", "unauthorized"}, {"message", "Unable to authenticate you"}};
    case 404:
      return {{"id", "not_found"}, {"message", "The resource you requested could not be found."}};
    case 429:
      return {{"id", "too_many_requests"}, {"message", "API Rate limit exceeded."}};
    case 500:
      return {{"id", "server_error"}, {"message", "Server was unable to give you a response."}};
    default:
      return {{"id", "error"}, {"message", "Request failed with status " + std::to_string(status)}};
  }
}

Json makeDroplet(std::int64_t id, const std::string& name, const std::vector<std::string>& tags,
                 const std::vector<std::pair<std::string, std::string>>& networks) {
  Json v4 = Json::array();
  for (const auto& [type, address] : networks) {
    v4.push_back({{"ip_address", address},
                  {"netmask", type == "public" ? "255.255.240.0" : "255.255.0.0"},
                  {"gateway", ""},
                  {"type", type}});
  }
  return Json{{"id", id},
              {"name", name},
              {"memory", 1024},
              {"vcpus", 1},
              {"disk", 25},
              {"status", "active"},
              {"tags", tags},
              {"networks", {{"v4", v4}, {"v6", Json::array()}}},
              {"region", {{"slug", "nyc1"}}}};
}

Json makeSnapshot(const std::string& id, const std::string& name, const std::string& resourceType) {
  return Json{{"id", id},
              {"name", name},
              {"regions", {"nyc1"}},
              {"created_at", "2024-01-01T00:00:00Z"},
              {"resource_id", "1"},
              {"resource_type", resourceType},
              {"min_disk_size", 25},
              {"size_gigabytes", 1.5}};
}

struct FakeCloud::State {
  explicit State(std::string t) : token(std::move(t)) {}

  const std::string token;
  GuardedServer server;
  std::thread thread;
  std::string address;
  int port = 0;

  // Guards the members declared below it: handlers run on the server's threads while tests call
  // the public methods from theirs.
  mutable std::mutex mutex;
  std::vector<Json> droplets;
  std::vector<Json> snapshots;
  int failStatus = 0;
  int failCount = 0;
  std::vector<RecordedRequest> requests;

  [[nodiscard]] std::string base() const {
    return "http://" + address + ":" + std::to_string(port);
  }

  // Refuses a request without the token, before anything else: it is not
  // recorded and uses up no injected failure, so that no other local user
  // can flood the record or spend a test's failures. Then records the request
  // (the API's requests have no body, and none is read here) and answers it
  // here when it must fail; true when answered.
  bool intercept(const httplib::Request& req, httplib::Response& res) {
    if (!sameSecret(req.get_header_value("Authorization"), "Bearer " + token)) {
      sendJson(res, 401, errorBody(401));
      return true;
    }
    RecordedRequest recorded{
        req.method, req.target, req.path, req.get_header_value("Authorization"), {}};
    for (const auto& [key, value] : req.params) {
      recorded.query.emplace_back(key, value);
    }
    const std::lock_guard lock(mutex);
    if (requests.size() >= kMaxRecorded) {
      requests.erase(requests.begin());
    }
    requests.push_back(std::move(recorded));
    // After failNext(500, 2) the next two recorded requests fail, whatever their path; the third
    // finds failCount at 0 and goes on to its route.
    if (failCount > 0) {
      --failCount;
      sendJson(res, failStatus, errorBody(failStatus));
      return true;
    }
    return false;
  }

  void routes() {
    server.set_tcp_nodelay(true);
    // The gate returns true to let a request go on, the reverse of intercept(), which returns true
    // when it has answered.
    server.setGate([this](const httplib::Request& req, httplib::Response& res) {
      return !intercept(req, res);
    });
    // Every route also takes a trailing slash, as the real API does.
    server.Get("/v2/droplets/?", [this](const httplib::Request& req, httplib::Response& res) {
      // Matches are copied inside the inner block, so paging and serialising run without the lock.
      std::vector<Json> selected;
      {
        const std::lock_guard lock(mutex);
        const bool byTag = req.has_param("tag_name");
        const std::string tag = req.get_param_value("tag_name");
        for (const auto& droplet : droplets) {
          if (!byTag || hasTag(droplet, tag)) {
            selected.push_back(droplet);
          }
        }
      }
      sendJson(res, 200, page("droplets", selected, req, base()));
    });
    server.Get("/v2/snapshots/?", [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<Json> selected;
      {
        const std::lock_guard lock(mutex);
        const std::string type = req.get_param_value("resource_type");
        for (const auto& snapshot : snapshots) {
          if (type.empty() || snapshot.value("resource_type", "") == type) {
            selected.push_back(snapshot);
          }
        }
      }
      sendJson(res, 200, page("snapshots", selected, req, base()));
    });
    server.Delete(
        R"(/v2/snapshots/(.+?)/?)", [this](const httplib::Request& req, httplib::Response& res) {
          // The lazy group leaves an optional final slash out: /v2/snapshots/abc and
          // /v2/snapshots/abc/ both give the id "abc".
          const std::string id = req.matches[1];
          const std::lock_guard lock(mutex);
          // Ids compare as text, so a seeded number 42, dumped as "42", is found by
          // /v2/snapshots/42.
          const auto it = std::find_if(snapshots.begin(), snapshots.end(), [&id](const Json& s) {
            const auto member = s.find("id");
            return member != s.end() &&
                   (member->is_string() ? member->get<std::string>() : member->dump()) == id;
          });
          if (it == snapshots.end()) {
            sendJson(res, 404, errorBody(404));
            return;
          }
          snapshots.erase(it);
          res.status = 204;
        });
    server.set_error_handler([](const httplib::Request& /*req*/, httplib::Response& res) {
      // httplib calls this for error statuses, among them the 404 of a path without a route; a
      // body that a handler has already set stays.
      if (res.body.empty()) {
        sendJson(res, res.status, errorBody(res.status));
      }
    });
  }
};

FakeCloud::FakeCloud(std::string token) : state_(std::make_unique<State>(std::move(token))) {
  state_->routes();
}

FakeCloud::~FakeCloud() {
  stop();
}

std::expected<int, std::string> FakeCloud::start(const std::string& address, int port) {
  if (state_->thread.joinable()) {
    return std::unexpected(std::string("already serving"));
  }
  int bound = 0;
  if (port == 0) {
    bound = state_->server.bind_to_any_port(address);
  } else {
    // bind_to_port() tells only success or failure, so its result is brought to the form of
    // bind_to_any_port(): the port, or -1.
    bound = state_->server.bind_to_port(address, port) ? port : -1;
  }
  if (bound <= 0) {
    return std::unexpected("cannot bind " + address + ":" + std::to_string(port));
  }
  state_->address = address;
  state_->port = bound;
  // The socket listens from here on and requests wait in its backlog, but
  // stop() does nothing until the accept loop runs: wait for the loop.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // ended is shared because the thread writes it after start() has returned. It also ends the wait
  // below when listen_after_bind() comes back at once and is_running() may never be seen true.
  state_->thread = std::thread([this, ended] {
    state_->server.listen_after_bind();
    ended->store(true);
  });
  while (!state_->server.is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return bound;
}

// Does nothing without a running thread, so the destructor can call it after an explicit stop().
// The join is needed because destroying a joinable std::thread terminates the program.
void FakeCloud::stop() {
  if (state_->thread.joinable()) {
    state_->server.stop();
    state_->thread.join();
  }
}

int FakeCloud::port() const {
  return state_->port;
}

std::string FakeCloud::url() const {
  return state_->base();
}

void FakeCloud::addDroplet(Json droplet) {
  const std::lock_guard lock(state_->mutex);
  state_->droplets.push_back(std::move(droplet));
}

void FakeCloud::addSnapshot(Json snapshot) {
  const std::lock_guard lock(state_->mutex);
  state_->snapshots.push_back(std::move(snapshot));
}

// seed must be a JSON object, since value() throws on any other type; a missing key leaves its
// list empty. Both lists are replaced under one lock, so no reader finds them half loaded.
void FakeCloud::load(const Json& seed) {
  const std::lock_guard lock(state_->mutex);
  state_->droplets.clear();
  state_->snapshots.clear();
  for (const auto& d : seed.value("droplets", Json::array())) {
    state_->droplets.push_back(d);
  }
  for (const auto& s : seed.value("snapshots", Json::array())) {
    state_->snapshots.push_back(s);
  }
}

void FakeCloud::clear() {
  // An empty object loads as two empty lists; recorded requests and pending failures stay.
  load(Json::object());
}

Json FakeCloud::droplets() const {
  const std::lock_guard lock(state_->mutex);
  return state_->droplets;
}

Json FakeCloud::snapshots() const {
  const std::lock_guard lock(state_->mutex);
  return state_->snapshots;
}

void FakeCloud::failNext(int status, int count) {
  // A later call replaces what is left of an earlier one instead of adding to it, and a count of 0
  // cancels it.
  const std::lock_guard lock(state_->mutex);
  state_->failStatus = status;
  state_->failCount = count;
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace mw::lab
