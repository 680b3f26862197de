/*
 * Sends one authenticated request to the cloud API and turns the answer into JSON or an error.
 * call builds the URL from apiBaseUrl, performs the request and sorts the outcome into transport
 * failure, bad status, empty body, bad JSON or parsed value. It keeps no state between calls, and
 * the base URL is read from the environment each time.
 */
#include "cloud/api.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "http/client.hpp"

namespace mw::cloud {
namespace {

// The API's error answers look like {"id": "unauthorized", "message": "..."}.
std::string messageOf(const std::string& body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
  // object and so falls through to the raw excerpt.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    if (const auto it = parsed.find("message"); it != parsed.end() && it->is_string()) {
      return http::bodyExcerpt(it->get<std::string>());
    }
  }
  return body.substr(0, 200);
}

}  // namespace

std::string apiBaseUrl() {
  // The environment is only read once the process runs: nothing sets it then.
  const char* value =
      std::getenv(std::string(ApiUrlVariable).c_str());  // NOLINT(concurrency-mt-unsafe)
  // A variable that is set but empty counts as unset.
  std::string url = (value != nullptr && *value != '\0') ? value : std::string(DefaultApiUrl);
  // Callers pass paths that start with a slash, so a base ending in "/" would otherwise put two
  // slashes in the URL.
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url;
}

std::expected<nlohmann::json, Error> call(std::string_view method, const std::string& path,
                                          const std::string& token) {
  http::Request request;
  request.method = std::string(method);
  request.url = apiBaseUrl() + path;
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Accept", "application/json"},
                     {"User-Agent", "meshward-test"}};
  request.timeout = std::chrono::seconds(30);
  auto response = http::perform(request);
  if (!response) {
    return std::unexpected(response.error().error);
  }
  // Redirect answers that reach this point, such as a 302, count as failures too.
  if (response->status < 200 || response->status > 299) {
    const std::string message = messageOf(response->body);
    return std::unexpected(errorf("{} {}: {}{}{}", request.method, http::redactUrl(request.url),
                                  response->status, message.empty() ? "" : " ", message));
  }
  if (response->body.empty()) {
    // A delete may succeed without a body, so this is a success holding JSON null. Callers must
    // check for an object before looking up members.
    return nlohmann::json();
  }
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(
        errorf("{} {}: the answer is not JSON", request.method, http::redactUrl(request.url)));
  }
  return parsed;
}

}  // namespace mw::cloud
