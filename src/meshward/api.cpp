#include "meshward/api.hpp"

#include <fmt/format.h>

#include <mutex>

#include "http/client.hpp"

namespace mw::meshward {
namespace {

std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}

ApiSettings& settingsSlot() {
  static ApiSettings settings;
  return settings;
}

}  // namespace

void SetCxt(std::string api, std::string masterkey) {
  const std::scoped_lock lock(settingsMutex());
  settingsSlot().baseUrl = std::move(api);
  settingsSlot().masterKey = std::move(masterkey);
}

ApiSettings apiSettings() {
  const std::scoped_lock lock(settingsMutex());
  return settingsSlot();
}

void setApiTimeouts(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds timeout) {
  const std::scoped_lock lock(settingsMutex());
  settingsSlot().connectTimeout = connectTimeout;
  settingsSlot().timeout = timeout;
}

namespace detail {

std::string url(std::string_view route) {
  return apiSettings().baseUrl + std::string(route);
}

bool debugEnabled() {
  return log::defaultLogger()->enabled(log::Level::Debug);
}

void logMarshalError(const Error& error) {
  log::error("Error in request JSON marshalling:", {{"err", error}});
}

void logUnmarshalError(const Error& error) {
  // The decoder's text may quote a long stretch of the answer.
  log::error("Error unmarshalling JSON:", {{"err", http::bodyExcerpt(error.text)}});
}

Exchange send(std::string_view method, const std::string& url,
              const std::optional<std::string>& jsonBody, bool forDownload) {
  const ApiSettings settings = apiSettings();
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.connectTimeout = settings.connectTimeout;
  request.timeout = settings.timeout;
  if (jsonBody) {
    request.body = *jsonBody;
    request.headers.emplace_back("Content-Type", "application/json");
  } else if (request.method != "GET" && request.method != "HEAD") {
    // Without a length a server may wait for a body that never comes; a
    // zero length says there is none.
    request.headers.emplace_back("Content-Length", "0");
  }
  if (forDownload && debugEnabled()) {
    // Logged before the credentials are added: method and URL only.
    nlohmann::ordered_json described;
    described["method"] = request.method;
    described["url"] = http::redactUrl(request.url);
    log::debug("debuging", {{"request", described}});
  }
  request.headers.emplace_back("Authorization", "Bearer " + settings.masterKey);

  auto response = http::perform(request);
  if (!response) {
    const auto& failure = response.error();
    switch (failure.kind) {
      case http::FailureKind::CreateRequest:
        log::error("Client could not create request:", {{"err", failure.error}});
        break;
      case http::FailureKind::Transport:
        log::error("Client error making http request:", {{"err", failure.error}});
        break;
      case http::FailureKind::ReadBody:
        log::error("Client could not read response body:", {{"err", failure.error}});
        break;
    }
    return {};
  }
  if (response->status != 200) {
    // A configuration download's answer may hold the client's private key
    // even when the status says otherwise: only its size is logged.
    const std::string shown = forDownload
                                  ? fmt::format("({} bytes, not logged)", response->body.size())
                                  : http::bodyExcerpt(response->body);
    log::error(fmt::format("Error Status: {} Response: {}", response->status, shown));
    return {};
  }
  return Exchange{true, std::move(response->body)};
}

}  // namespace detail

std::optional<std::string> download(std::string_view method, std::string_view route) {
  const std::string url = detail::url(route);
  log::debug("calling api", {{"endpoint", http::redactUrl(url)}});
  auto answer = detail::send(method, url, std::nullopt, true);
  return answer.ok ? std::optional(std::move(answer.body)) : std::nullopt;
}

}  // namespace mw::meshward
