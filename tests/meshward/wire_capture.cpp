/*
 * Accepts loopback connections on one background thread, reads a single request from each, stores
 * it parsed, sends the fixed response and closes. A request is stored before its answer goes out,
 * so a client that has received the answer will find its request in the list. That list is shared
 * with the calling thread and guarded by the mutex, while the response and the pace stay unchanged
 * after construction. An eventfd, polled beside the sockets, tells the thread to stop.
 */
#include "wire_capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace mw::apitest {
namespace {

// The size check comes first because std::equal takes no end for the second range and would read
// past a shorter b.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads more bytes into buffer; false on end, error or five quiet seconds.
bool readMore(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) {
    return false;
  }
  std::array<char, 4096> chunk{};
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n <= 0) {
    return false;
  }
  buffer.append(chunk.data(), static_cast<std::size_t>(n));
  return true;
}

// Expects the head to keep the CRLF of its last line. For "GET / HTTP/1.1\r\nHost: x\r\n" (25
// bytes) the last CRLF is at 23, and 23 + 2 is not below 25, so the loop ends without an empty
// extra line.
WireRequest parse(const std::string& head, std::string body) {
  WireRequest request;
  std::size_t pos = head.find("\r\n");
  request.requestLine = head.substr(0, pos);
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    // Strips leading spaces only. For a value of nothing but spaces the search gives npos, and the
    // erase empties it.
    value.erase(0, value.find_first_not_of(' '));
    // Repeated headers are all kept, in wire order and with the name's case as sent.
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  request.body = std::move(body);
  return request;
}

}  // namespace

std::optional<std::string> WireRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

WireCapture::WireCapture(std::string response, std::chrono::milliseconds pace)
    : response_(std::move(response)), pace_(pace) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname below writes it back into addr
  // for baseUrl.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  port_ = ntohs(addr.sin_port);
  // Has to exist before the thread starts, as serve polls it at once.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

WireCapture::~WireCapture() {
  const std::uint64_t one = 1;
  // Makes stopFd_ readable, which wakes a poll that has no timeout; without it the join would
  // never return. The descriptors are closed after the join because the thread uses them until
  // then.
  static_cast<void>(::write(stopFd_, &one, sizeof(one)));
  thread_.join();
  ::close(stopFd_);
  ::close(listenFd_);
}

std::string WireCapture::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<WireRequest> WireCapture::requests() const {
  const std::scoped_lock lock(mutex_);
  return requests_;
}

void WireCapture::clear() {
  const std::scoped_lock lock(mutex_);
  requests_.clear();
}

void WireCapture::serve() {
  while (true) {
    std::array<pollfd, 2> fds{pollfd{listenFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0 || (fds[1].revents & POLLIN) != 0) {
      return;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::string buffer;
    std::size_t headEnd = std::string::npos;
    // Searches before each read, so no further read is made once the blank line has arrived.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos && readMore(fd, buffer)) {
    }
    // A client that leaves or falls silent before the blank line is neither recorded nor answered.
    if (headEnd != std::string::npos) {
      const WireRequest head = parse(buffer.substr(0, headEnd + 2), "");
      const auto length = head.header("Content-Length");
      const std::size_t want = length ? std::stoul(*length) : 0;
      // Cannot underflow, since the buffer holds at least headEnd + 4 bytes here. With a
      // Content-Length of 5 and 2 body bytes already in, 2 < 5 reads on; if the client stops
      // short, the partial body is recorded.
      while (buffer.size() - headEnd - 4 < want && readMore(fd, buffer)) {
      }
      WireRequest request = parse(buffer.substr(0, headEnd + 2), buffer.substr(headEnd + 4));
      {
        // The lock is released before answering, so a slow paced answer does not block requests().
        const std::scoped_lock lock(mutex_);
        requests_.push_back(std::move(request));
      }
      answer(fd);
    }
    ::close(fd);
  }
}

void WireCapture::answer(int fd) const {
  // MSG_NOSIGNAL: a client that hangs up must not end the test process.
  const auto send = [fd](std::string_view out) {
    // send may take only part of the data, so the rest is offered again until none is left.
    while (!out.empty()) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  const std::string_view response = response_;
  if (pace_.count() == 0) {
    send(response);
    return;
  }
  const std::size_t headEnd = response.find("\r\n\r\n");
  // A response without a blank line counts as all head and goes out in one piece, even with a
  // pace.
  const std::size_t bodyStart = headEnd == std::string_view::npos ? response.size() : headEnd + 4;
  if (!send(response.substr(0, bodyStart))) {
    return;
  }
  for (std::size_t i = bodyStart; i < response.size(); ++i) {
    pollfd stop{stopFd_, POLLIN, 0};
    // The poll is both the pause and the stop check: 0 means the pace ran out undisturbed,
    // anything else ends the answer. With 50 ms and the body "[]", "[" leaves after 50 ms and "]"
    // after about 100.
    if (::poll(&stop, 1, static_cast<int>(pace_.count())) != 0 || !send(response.substr(i, 1))) {
      return;
    }
  }
}

}  // namespace mw::apitest
