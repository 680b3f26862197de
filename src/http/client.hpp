#pragma once
// HTTP requests on libcurl, shared by the server API client and the cloud
// client. One easy handle per request; nothing is kept between requests.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/error.hpp"

namespace mw::http {

struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Answers larger than this are cut off and reported as unreadable.
  std::size_t maxBodyBytes = 32U * 1024U * 1024U;
};

struct Response {
  long status = 0;
  std::string body;
};

enum class FailureKind {
  CreateRequest,  // the method or URL cannot form a request
  Transport,      // no answer: resolution, connection, TLS, scheme, time limit
  ReadBody,       // an answer came but its body could not be read whole
};

struct Failure {
  FailureKind kind;
  Error error;
};

std::expected<Response, Failure> perform(const Request& request);

// Percent-encodes one path segment. Letters, digits, "-", "_", "." and "~" stay
// as they are, so ordinary names are sent unchanged.
std::string escapePathSegment(std::string_view segment);

}  // namespace mw::http
