#pragma once
// The request core: every call to the management server goes through callapi
// (decoded answer) or download (raw answer). Both add the base URL and the
// master key, and log every failure themselves; callers get a record or
// bytes, or nothing.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/client.hpp"
#include "log/logger.hpp"
#include "models/codec.hpp"

namespace mw::meshward {

// The process-wide API client settings.
struct ApiSettings {
  std::string baseUrl;    // scheme and host of the API; routes are appended to it
  std::string masterKey;  // sent as the bearer token
  // No call waits longer than these; running out counts as a transport failure.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Stores the base URL and the master key; the time limits keep their values.
void SetCxt(std::string api, std::string masterkey);

// A copy of the current settings.
ApiSettings apiSettings();

// Changes the time limits of later calls (tests shorten them).
void setApiTimeouts(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds timeout);

namespace detail {

// What kind of answer a route gives, and so what of a failed answer the log
// may show.
enum class Answer {
  Plain,    // the body, cut at http::kBodyExcerptBytes
  Secrets,  // its records carry secrets: the body's size and JSON keys only
  File,     // a configuration download: the body's size only
};

// One request as sent: the body, when given, is the encoded JSON document.
struct Exchange {
  bool ok = false;
  std::string body;
};

// Sends the request and reports every failure through the log. For a file
// the prepared request is logged before the credentials are added.
Exchange send(std::string_view method, const std::string& url,
              const std::optional<std::string>& jsonBody, Answer answer);

// The log's view of an answer body whose records carry secrets: its size and
// the keys of its top-level JSON object, "(70 bytes, not logged; JSON keys:
// code, message)".
std::string sizeAndKeys(std::string_view body);

std::string url(std::string_view route);

bool debugEnabled();

void logMarshalError(const Error& error);
void logUnmarshalError(const Error& error);

template <typename T>
std::optional<T> decodeAnswer(const Exchange& answer) {
  if (!answer.ok) {
    return std::nullopt;
  }
  if (answer.body.empty()) {
    return T{};
  }
  auto decoded = models::decode<T>(answer.body);
  if (!decoded) {
    logUnmarshalError(decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

template <typename T>
std::optional<T> call(Answer kind, std::string_view method, std::string_view route) {
  const std::string url = detail::url(route);
  log::debug("calling api", {{"endpoint", http::redactUrl(url)}});
  return decodeAnswer<T>(send(method, url, std::nullopt, kind));
}

template <typename T, typename Body>
std::optional<T> call(Answer kind, std::string_view method, std::string_view route,
                      const Body& body) {
  const std::string url = detail::url(route);
  log::debug("calling api", {{"endpoint", http::redactUrl(url)}});
  if (debugEnabled()) {
    log::debug("debugging", {{"payload", body}});
  }
  auto encoded = models::encode(body);
  if (!encoded) {
    logMarshalError(encoded.error());
    return std::nullopt;
  }
  return decodeAnswer<T>(send(method, url, *encoded, kind));
}

}  // namespace detail

// A request without a body; the answer decoded into T on status 200.
template <typename T>
std::optional<T> callapi(std::string_view method, std::string_view route) {
  return detail::call<T>(detail::Answer::Plain, method, route);
}

// A request whose body is the JSON encoding of body (an empty text is a body too).
template <typename T, typename Body>
std::optional<T> callapi(std::string_view method, std::string_view route, const Body& body) {
  return detail::call<T>(detail::Answer::Plain, method, route, body);
}

// The same for routes whose records carry secrets (an external client's
// private key, the server's broker password): a failed answer is logged by
// its size and JSON keys only, since an error page may repeat the record.
template <typename T>
std::optional<T> callapiSecret(std::string_view method, std::string_view route) {
  return detail::call<T>(detail::Answer::Secrets, method, route);
}

template <typename T, typename Body>
std::optional<T> callapiSecret(std::string_view method, std::string_view route, const Body& body) {
  return detail::call<T>(detail::Answer::Secrets, method, route, body);
}

// The raw answer body on status 200 (possibly empty); nothing on any failure,
// so that a failed download never passes for an empty file.
std::optional<std::string> download(std::string_view method, std::string_view route);

template <typename Body>
std::optional<std::string> download(std::string_view method, std::string_view route,
                                    const Body& body) {
  const std::string url = detail::url(route);
  log::debug("calling api", {{"endpoint", http::redactUrl(url)}});
  auto encoded = models::encode(body);
  if (!encoded) {
    detail::logMarshalError(encoded.error());
    return std::nullopt;
  }
  auto answer = detail::send(method, url, *encoded, detail::Answer::File);
  return answer.ok ? std::optional(std::move(answer.body)) : std::nullopt;
}

}  // namespace mw::meshward
