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
  std::size_t maxBodyBytes = std::size_t{32} * 1024 * 1024;
  // A PEM file of certificates to trust instead of the system's; empty: the
  // system's.
  std::string caFile;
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
// as they are, so ordinary names are sent unchanged; the segments "." and ".."
// go out as "%2E" and "%2E%2E", so that they cannot climb out of a route.
std::string escapePathSegment(std::string_view segment);

// The URL as a log or an error may show it: user information in the
// authority ("http://user:password@host") becomes "***".
std::string redactUrl(std::string_view url);

// How much of an answer body a log record or an error carries.
inline constexpr std::size_t kBodyExcerptBytes = 4096;

// The body whole when it is at most kBodyExcerptBytes long; otherwise its
// start and its full size, "<start>... (8388608 bytes in all)".
std::string bodyExcerpt(std::string_view body);

}  // namespace mw::http
