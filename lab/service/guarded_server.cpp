#include "service/guarded_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // Recomputed on each round, so that signals interrupting the poll cannot stretch the total
    // wait. Once the time is up the poll still looks once without waiting.
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    // An error or a hang-up on the socket also counts as ready; the read or write that follows
    // reports it.
    if (n > 0) {
      return true;
    }
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

// For an address family other than these two, ip becomes empty and port keeps its value.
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

// The local TCP socket whose own end is local and whose other end is
// remote, as the kernel's socket diagnostics tell (an exact lookup, not a
// listing): whether there is one in this network namespace, and its owner
// while a process holds it. Of a socket its process has closed (one in
// TIME_WAIT too), the kernel tells uid 0: no owner.
struct LocalPeer {
  bool found = false;
  std::optional<uid_t> owner;
};

LocalPeer socketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  };
  Request request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(local.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  inet_diag_sockid& id = request.body.id;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
    const auto* mine = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* theirs = reinterpret_cast<const sockaddr_in*>(&remote);
    id.idiag_sport = mine->sin_port;
    id.idiag_dport = theirs->sin_port;
    std::memcpy(id.idiag_src, &mine->sin_addr, sizeof(mine->sin_addr));
    std::memcpy(id.idiag_dst, &theirs->sin_addr, sizeof(theirs->sin_addr));
  } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
    const auto* mine = reinterpret_cast<const sockaddr_in6*>(&local);
    const auto* theirs = reinterpret_cast<const sockaddr_in6*>(&remote);
    id.idiag_sport = mine->sin6_port;
    id.idiag_dport = theirs->sin6_port;
    std::memcpy(id.idiag_src, &mine->sin6_addr, sizeof(mine->sin6_addr));
    std::memcpy(id.idiag_dst, &theirs->sin6_addr, sizeof(theirs->sin6_addr));
  } else {
    return {};
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return {};
  }
  LocalPeer peer;
  std::array<char, 8192> answer{};
  if (::send(fd, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request)) &&
      ready(fd, POLLIN, milliseconds(1000))) {
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    int left = static_cast<int>(std::max<ssize_t>(n, 0));
    for (auto* msg = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          msg->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = reinterpret_cast<const inet_diag_msg*>(
            reinterpret_cast<const char*>(msg) + NLMSG_HDRLEN);
        peer.found = true;
        // No inode: no process holds the socket any more.
        if (found->idiag_inode != 0) {
          peer.owner = found->idiag_uid;
        }
        break;
      }
    }
  }
  ::close(fd);
  return peer;
}

// The answer to a connection that is not served: 503 with reason, closed.
void refuseBusy(int fd, std::string_view reason) {
  const std::string answer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      reason.size(), reason);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A connection whose reads end at the current request's deadline, and whose
// reads and writes end at the connection's.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, const ServiceLimits& limits, Clock::time_point end)
      : fd_(fd), limits_(limits), end_(end) {}

  void startRequest() {
    requestEnd_ = std::min(Clock::now() + limits_.requestTime, end_);
    answering_ = false;
  }
  [[nodiscard]] bool buffered() const { return begin_ < filled_; }

  bool is_readable() const override { return buffered() || ready(fd_, POLLIN, readWait()); }
  bool is_writable() const override { return ready(fd_, POLLOUT, writeWait()); }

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
      filled_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, filled_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!answering_) {
      // The answer's first part: it is sent by the connection's end, or
      // within the I/O timeout when its route ended later.
      answering_ = true;
      answerEnd_ = std::max(end_, Clock::now() + limits_.ioTimeout);
    }
    if (!ready(fd_, POLLOUT, writeWait())) {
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
  // Until the next read must have data: the I/O timeout, cut at the
  // request's deadline.
  [[nodiscard]] milliseconds readWait() const { return waitUntil(requestEnd_); }
  // Until the next write must go through: the I/O timeout, cut at the
  // answer's deadline.
  [[nodiscard]] milliseconds writeWait() const {
    return waitUntil(answering_ ? answerEnd_ : std::max(end_, Clock::now() + limits_.ioTimeout));
  }
  [[nodiscard]] milliseconds waitUntil(Clock::time_point until) const {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    return std::clamp(left, milliseconds(0), limits_.ioTimeout);
  }

  int fd_;
  const ServiceLimits& limits_;
  Clock::time_point end_;
  Clock::time_point requestEnd_ = Clock::now();
  Clock::time_point answerEnd_ = Clock::now();
  bool answering_ = false;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

std::string clientOf(int fd, const MachineAddresses& machines) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof(local);
  socklen_t remoteLength = sizeof(remote);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
    return "others";
  }
  // The client's socket has our ends the other way round.
  const LocalPeer peer = socketOwner(remote, local);
  if (peer.owner) {
    return "uid " + std::to_string(*peer.owner);
  }
  if (peer.found) {
    return "others";
  }
  std::string ip;
  int port = 0;
  addressOf(remote, ip, port);
  // An IPv4 peer of a socket that takes both families.
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) {
    ip.erase(0, 7);
  }
  if (const auto found = machines.find(ip); found != machines.end()) {
    return "machine " + found->second;
  }
  return "others";
}

bool sameSecret(std::string_view given, std::string_view expected) {
  // Runs over the expected secret whatever is given, so that neither the
  // first difference nor the given length shows in the time taken.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  // Missing characters compare as zero bytes. Extra ones are never looked at, so "abcd" against
  // "abc" differs only through the length check above.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

// The worker threads of one listen. The accepting thread hands each
// accepted connection to enqueue as a task that calls
// process_and_close_socket, which only counts it: run there and then.
class GuardedServer::Workers final : public httplib::TaskQueue {
 public:
  Workers(GuardedServer& server, std::size_t count) : server_(server) {
    {
      const std::lock_guard lock(server_.clientsMutex_);
      server_.stopping_ = false;
    }
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] { server_.work(); });
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() override { shutdown(); }

  void enqueue(std::function<void()> task) override { task(); }

  void shutdown() override {
    {
      const std::lock_guard lock(server_.clientsMutex_);
      server_.stopping_ = true;
    }
    server_.turnReady_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    server_.closeWaiting();
  }

 private:
  GuardedServer& server_;
  std::vector<std::thread> threads_;
};

GuardedServer::GuardedServer(ServiceLimits limits) : limits_(limits) {
  limits_.workers = std::max<std::size_t>(limits_.workers, 1);
  limits_.perClient = std::max<std::size_t>(limits_.perClient, 1);
  limits_.waitingPerClient = std::max<std::size_t>(limits_.waitingPerClient, 1);
  limits_.waitingTotal = std::max<std::size_t>(limits_.waitingTotal, 1);
  new_task_queue = [this] { return new Workers(*this, limits_.workers); };
  set_payload_max_length(limits_.maxBody);
  set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
}

httplib::Server::HandlerResponse GuardedServer::screen(const httplib::Request& req,
                                                       httplib::Response& res) {
  const auto refuse = [&res](int status, const char* message) {
    // Status 0 keeps the answer the gate has already put in the response.
    if (status != 0) {
      res.status = status;
      res.set_content(message, "text/plain");
    }
    res.set_header("Connection", "close");
    // Read by serveConnection after process_request returns; both run on the same thread, which is
    // why a thread_local flag is enough.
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

GuardedServer::~GuardedServer() {
  closeWaiting();
}

void GuardedServer::closeWaiting() {
  const std::lock_guard lock(clientsMutex_);
  for (auto& [name, client] : clients_) {
    for (const auto& waiting : client.waiting) {
      ::shutdown(waiting.sock, SHUT_RDWR);
      ::close(waiting.sock);
    }
  }
  clients_.clear();
  turns_.clear();
  waitingCount_ = 0;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto accepted = Clock::now();
  const std::string name = clientOf(sock, machines_);
  std::string_view refused;
  std::optional<socket_t> evicted;
  {
    const std::lock_guard lock(clientsMutex_);
    Client& client = clients_[name];
    if (stopping_ || svr_sock_ == INVALID_SOCKET) {
      refused = "the service is stopping\n";
    } else if (client.serving + client.waiting.size() >=
               limits_.perClient + limits_.waitingPerClient) {
      refused = "too many connections from one client\n";
    } else if (waitingCount_ >= limits_.waitingTotal) {
      // Full: the client with the most waiting gives up its latest, unless
      // that would leave it with fewer than this one.
      auto most =
          std::max_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
            return a.second.waiting.size() < b.second.waiting.size();
          });
      if (most->second.waiting.size() > client.waiting.size() + 1) {
        evicted = most->second.waiting.back().sock;
        most->second.waiting.pop_back();
        --waitingCount_;
      } else {
        refused = "too many connections\n";
      }
    }
    if (refused.empty()) {
      client.waiting.push_back({sock, accepted});
      ++waitingCount_;
      if (client.waiting.size() == 1 && client.serving < limits_.perClient) {
        turns_.push_back(name);
        turnReady_.notify_one();
      }
    } else if (client.serving == 0 && client.waiting.empty()) {
      clients_.erase(name);
    }
  }
  if (evicted) {
    refuseBusy(*evicted, "too many connections\n");
  }
  if (!refused.empty()) {
    refuseBusy(sock, refused);
    return false;
  }
  return true;
}

void GuardedServer::work() {
  std::unique_lock lock(clientsMutex_);
  while (true) {
    turnReady_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
    if (stopping_) {
      return;
    }
    const std::string name = std::move(turns_.front());
    turns_.pop_front();
    Client& client = clients_[name];
    const Waiting next = client.waiting.front();
    client.waiting.pop_front();
    --waitingCount_;
    ++client.serving;
    // Its next connection waits for the turns of the others.
    if (!client.waiting.empty() && client.serving < limits_.perClient) {
      turns_.push_back(name);
      turnReady_.notify_one();
    }
    lock.unlock();
    const auto end = next.accepted + limits_.connectionTime;
    if (Clock::now() < end) {
      serveConnection(next.sock, end);
    } else {
      refuseBusy(next.sock, "no worker was free in time\n");
    }
    lock.lock();
    Client& done = clients_[name];
    if (done.serving-- == limits_.perClient && !done.waiting.empty()) {
      turns_.push_back(name);
      turnReady_.notify_one();
    } else if (done.serving == 0 && done.waiting.empty()) {
      clients_.erase(name);
    }
  }
}

void GuardedServer::serveConnection(socket_t sock, Clock::time_point end) {
  GuardedStream stream(sock, limits_, end);
  for (std::size_t left = kRequestsPerConnection; left > 0; --left) {
    // Wait for the next request while the server runs, up to the idle time
    // and the connection's end.
    const auto idleUntil = std::min(Clock::now() + limits_.idleTime, end);
    bool arrived = stream.buffered();
    while (!arrived && svr_sock_ != INVALID_SOCKET && Clock::now() < idleUntil) {
      arrived = ready(sock, POLLIN, std::min(kStopCheck, limits_.idleTime));
    }
    if (!arrived || svr_sock_ == INVALID_SOCKET || Clock::now() >= end) {
      break;
    }
    stream.startRequest();
    refusedUnread = false;
    bool closed = false;
    const bool ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed || refusedUnread) {
      break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace mw::lab
