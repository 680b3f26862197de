#include "meshward/api.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

namespace {

// At most this many keys, each cut at kKeyBytes, are named.
constexpr std::size_t kMaxKeys = 20;
constexpr std::size_t kKeyBytes = 64;

// Collects the keys of a top-level JSON object without keeping any value.
class TopLevelKeys final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*elements*/) override {
    object_ = object_ || depth_ == 0;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ != 1) {
      return true;
    }
    if (keys_.size() < kMaxKeys) {
      keys_.push_back(cut(key));
    } else {
      ++more_;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

  [[nodiscard]] bool object() const { return object_; }
  [[nodiscard]] std::string names() const {
    std::string out = fmt::format("{}", fmt::join(keys_, ", "));
    if (more_ > 0) {
      out += fmt::format(" and {} more", more_);
    }
    return out;
  }

 private:
  // The key's start, never ending inside a UTF-8 sequence.
  static std::string cut(const std::string& key) {
    if (key.size() <= kKeyBytes) {
      return key;
    }
    std::size_t end = kKeyBytes;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0U) == 0x80U) {
      --end;
    }
    return key.substr(0, end) + "...";
  }

  std::size_t depth_ = 0;
  bool object_ = false;
  std::vector<std::string> keys_;
  std::size_t more_ = 0;
};

}  // namespace

std::string sizeAndKeys(std::string_view body) {
  TopLevelKeys keys;
  const bool parsed = nlohmann::json::sax_parse(body, &keys);
  if (!parsed) {
    return fmt::format("({} bytes, not logged; not JSON)", body.size());
  }
  if (!keys.object()) {
    return fmt::format("({} bytes, not logged; not a JSON object)", body.size());
  }
  return fmt::format("({} bytes, not logged; JSON keys: {})", body.size(), keys.names());
}

Exchange send(std::string_view method, const std::string& url,
              const std::optional<std::string>& jsonBody, Answer answer) {
  const bool forDownload = answer == Answer::File;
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
    // even when the status says otherwise: only its size is logged. An
    // error page of a route with secrets in its records may repeat them.
    std::string shown;
    switch (answer) {
      case Answer::File:
        shown = fmt::format("({} bytes, not logged)", response->body.size());
        break;
      case Answer::Secrets:
        shown = sizeAndKeys(response->body);
        break;
      case Answer::Plain:
        shown = http::bodyExcerpt(response->body);
        break;
    }
    log::error(fmt::format("Error Status: {} Response: {}", response->status, shown));
    return {};
  }
  return Exchange{true, std::move(response->body)};
}

}  // namespace detail

std::optional<std::string> download(std::string_view method, std::string_view route) {
  const std::string url = detail::url(route);
  log::debug("calling api", {{"endpoint", http::redactUrl(url)}});
  auto answer = detail::send(method, url, std::nullopt, detail::Answer::File);
  return answer.ok ? std::optional(std::move(answer.body)) : std::nullopt;
}

}  // namespace mw::meshward
