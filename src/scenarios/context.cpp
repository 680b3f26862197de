/*
 * Supplies the real-time sleeper and the echo service address that scenarios use. The address
 * comes from the environment or a built-in default, and a value that is set must pass a syntax
 * check; no name is resolved here.
 */
#include "scenarios/context.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "remote/ssh.hpp"

namespace mw::scenarios {

void RealSleeper::sleep(std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
}

namespace {

bool isPort(std::string_view port) {
  // Five digits at most keep std::stoi within int, so it cannot throw; "65536" gets this far and
  // fails the range check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535;
}

}  // namespace

bool isEchoService(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string inside(text.substr(1, close - 1));
    std::array<unsigned char, sizeof(struct in6_addr)> buffer{};
    const std::string_view rest = text.substr(close + 1);
    // "[::1]:8080" splits into "::1" and ":8080". Anything after the bracket must be a colon and a
    // valid port, so "[::1]:" fails.
    return ::inet_pton(AF_INET6, inside.c_str(), buffer.data()) == 1 &&
           (rest.empty() || (rest.front() == ':' && isPort(rest.substr(1))));
  }
  // Dotted IPv4 addresses are host names by this rule too, and no host name
  // starts with "-".
  const std::size_t colon = text.find(':');
  // Without a colon the whole text is the host. An unbracketed "fe80::1" fails, because ":1" is
  // left as its port.
  return remote::isHostName(text.substr(0, colon)) &&
         (colon == std::string_view::npos || isPort(text.substr(colon + 1)));
}

std::expected<std::string, Error> echoServiceFromEnvironment() {
  // Read once, before any scenario starts a thread.
  const char* value = std::getenv("ECHO_SERVICE");  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || *value == '\0') {
    return std::string(kDefaultEchoService);
  }
  if (!isEchoService(value)) {
    return std::unexpected(
        errorf("ECHO_SERVICE {:?} is not a host name, an IPv4 address or a bracketed IPv6 "
               "address, with an optional :port",
               value));
  }
  return std::string(value);
}

}  // namespace mw::scenarios
