/*
 * Serves HTTP connections while limiting how long and how many of them a client can hold. A worker
 * enters at process_and_close_socket, which counts the connection under its client and either
 * serves it, queues it or refuses it; after serving, the same worker takes the client's next
 * waiting connection from release. Within a connection, serveConnection gives each request a fresh
 * deadline on the GuardedStream, and screen judges its headers before the body is read. The counts
 * and queues in clients_ are shared by the workers and touched only under clientsMutex_.
 */
#include "service/guarded_server.hpp"

#include <arpa/inet.h>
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

// The owner of the local TCP socket whose own end is local and whose other
// end is remote, asked of the kernel's socket diagnostics (an exact lookup,
// not a listing); nothing when there is no such socket in this network
// namespace.
std::optional<uid_t> socketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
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
  // No cookie is known for the socket, so the kernel is told to match on the addresses and ports
  // alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
    const auto* mine = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* theirs = reinterpret_cast<const sockaddr_in*>(&remote);
    // Ports and addresses are copied as they stand, since both structures hold them in network
    // byte order.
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
    return std::nullopt;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<uid_t> owner;
  std::array<char, 8192> answer{};
  if (::send(fd, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request)) &&
      ready(fd, POLLIN, milliseconds(1000))) {
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    // A failed receive counts as zero bytes, which ends the loop before it starts and leaves the
    // owner unset.
    int left = static_cast<int>(std::max<ssize_t>(n, 0));
    for (auto* msg = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      // An error answer from the kernel has another type and is passed over, so a socket that was
      // not found gives no owner.
      if (msg->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          msg->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        owner = reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(msg) +
                                                       NLMSG_HDRLEN)
                    ->idiag_uid;
        break;
      }
    }
  }
  ::close(fd);
  return owner;
}

// The answer to a connection that may not wait for its turn.
void refuseBusy(int fd) {
  // The Content-Length is the text's 36 characters and its newline. The send does not wait, so a
  // client that reads nothing cannot hold up the worker.
  constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
      "Content-Length: 37\r\nConnection: close\r\n\r\n"
      "too many connections from one client\n";
  (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A connection whose reads end at the current request's deadline.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, const ServiceLimits& limits) : fd_(fd), limits_(limits) {}

  // One deadline covers the whole request, so a client sending a byte now and then gains no time
  // with each byte.
  void startRequest() { deadline_ = Clock::now() + limits_.requestTime; }
  [[nodiscard]] bool buffered() const { return begin_ < end_; }

  bool is_readable() const override { return buffered() || ready(fd_, POLLIN, readWait()); }
  bool is_writable() const override { return ready(fd_, POLLOUT, limits_.ioTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!ready(fd_, POLLIN, readWait())) {
        return -1;
      }
      // Takes whatever has arrived, up to the buffer's size, even when less was asked for. If 300
      // bytes came and 1 was asked for, 299 stay buffered for later reads, possibly as the start
      // of the next request.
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
      // May send less than size; the caller gets the count. MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE, which would by default end the process.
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
    // With a 10 s request time and a 5 s I/O timeout, a read 2 s in may wait 5 s and one 7 s in
    // only 3 s. Past the deadline the wait is 0, so only bytes already here are read.
    return std::clamp(left, milliseconds(0), limits_.ioTimeout);
  }

  int fd_;
  // A reference to the server's own limits, which must outlive the stream.
  const ServiceLimits& limits_;
  Clock::time_point deadline_ = Clock::now();
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

std::string clientOf(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof(local);
  socklen_t remoteLength = sizeof(remote);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
    return "unknown";
  }
  // The client's socket has our ends the other way round.
  if (const auto owner = socketOwner(remote, local)) {
    return "uid " + std::to_string(*owner);
  }
  std::string ip;
  int port = 0;
  addressOf(remote, ip, port);
  // The port is left out, as it differs between connections and would make each one a client of
  // its own.
  return "address " + ip;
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

GuardedServer::GuardedServer(ServiceLimits limits) : limits_(limits) {
  // Both need at least 1: without workers nothing is served, and with perClient at 0 each
  // connection would queue with none being served to release it.
  limits_.workers = std::max<std::size_t>(limits_.workers, 1);
  limits_.perClient = std::max<std::size_t>(limits_.perClient, 1);
  new_task_queue = [workers = limits_.workers] { return new httplib::ThreadPool(workers); };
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
  // Waiting connections belong to no worker, so nothing else would close them.
  const std::lock_guard lock(clientsMutex_);
  for (auto& [name, client] : clients_) {
    for (const auto& waiting : client.waiting) {
      ::close(waiting.sock);
    }
  }
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // Done before taking the lock, because the kernel lookup may wait up to a second.
  const std::string client = clientOf(sock);
  {
    std::unique_lock lock(clientsMutex_);
    Client& counted = clients_[client];
    if (counted.serving >= limits_.perClient) {
      // With the default limits a client's 9th connection waits and its 73rd is refused. None is
      // queued once the server is stopping.
      if (counted.waiting.size() < limits_.waitingPerClient && svr_sock_ != INVALID_SOCKET) {
        // Served by the worker that ends one of the client's connections.
        counted.waiting.push_back({sock, Clock::now()});
        return true;
      }
      // Answering and closing need no shared state, so the lock is dropped first.
      lock.unlock();
      refuseBusy(sock);
      return false;
    }
    ++counted.serving;
  }
  bool ok = false;
  for (std::optional<socket_t> next = sock; next; next = release(client)) {
    // The loop runs while next holds a socket.
    ok = serveConnection(*next);  // NOLINT(bugprone-unchecked-optional-access)
  }
  return ok;
}

std::optional<socket_t> GuardedServer::release(const std::string& client) {
  std::vector<socket_t> refused;
  std::optional<socket_t> next;
  {
    const std::lock_guard lock(clientsMutex_);
    // The entry must exist: it is erased only when nothing is served or waiting, and the caller's
    // connection is still counted.
    const auto found = clients_.find(client);
    Client& counted = found->second;
    --counted.serving;
    // Oldest first, dropping those that waited too long. With a 60 s limit and waits of 61 s and
    // 40 s, the first is refused and the second served.
    while (!counted.waiting.empty() && !next) {
      const Waiting waiting = counted.waiting.front();
      counted.waiting.pop_front();
      if (svr_sock_ == INVALID_SOCKET || Clock::now() - waiting.since > limits_.waitTime) {
        refused.push_back(waiting.sock);
      } else {
        next = waiting.sock;
        // The slot is handed on under the same lock, so a newly arrived connection cannot take it
        // in between.
        ++counted.serving;
      }
    }
    // Without this the map would keep an entry for every client ever seen.
    if (counted.serving == 0 && counted.waiting.empty()) {
      clients_.erase(found);
    }
  }
  for (const socket_t sock : refused) {
    refuseBusy(sock);
  }
  return next;
}

bool GuardedServer::serveConnection(socket_t sock) {
  GuardedStream stream(sock, limits_);
  bool ok = false;
  for (std::size_t left = kRequestsPerConnection; left > 0; --left) {
    // Wait for the next request while the server runs, up to the idle time.
    const auto idleUntil = Clock::now() + limits_.idleTime;
    // Bytes already in the stream's buffer no longer show on the socket, so polling alone would
    // miss a request sent right behind the last.
    bool arrived = stream.buffered();
    while (!arrived && svr_sock_ != INVALID_SOCKET && Clock::now() < idleUntil) {
      arrived = ready(sock, POLLIN, kStopCheck);
    }
    if (!arrived || svr_sock_ == INVALID_SOCKET) {
      break;
    }
    // The request's time starts here, not during the idle wait.
    stream.startRequest();
    // The flag may still be set from an earlier connection served by this thread.
    refusedUnread = false;
    bool closed = false;
    // On the last allowed request, left == 1 tells httplib to close the connection after
    // answering.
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
