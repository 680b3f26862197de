/*
 * Sends one HTTP request through libcurl per call to perform and returns the status and body, or a
 * Failure whose kind tells the stage that broke. The method and URL are checked before a handle is
 * made; onData then gathers the body into a capped BodySink, and curl's result, the status and the
 * overflow flag together pick the failure kind. Each call has its own handle, so the one-time
 * global set-up is all that calls share. Error texts that quote the URL pass it through redactUrl
 * first.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace mw::http {
namespace {

// call_once lets several threads make their first request together while the set-up still runs
// once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Why the URL cannot be parsed (a port that is no number, an unclosed IPv6
// bracket, ...), or nothing when it can.
std::optional<std::string> urlProblem(const std::string& url) {
  const CurlUrl parsed(curl_url());
  if (!parsed) {
    return "out of memory parsing the URL";
  }
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    return std::string(curl_url_strerror(code));
  }
  return std::nullopt;
}

// Owns a header list; append keeps ownership on failure.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool append(const std::string& line) {
    // A failed append returns null and leaves the old list as it was; storing that null in list_
    // would lose the list the destructor has to free.
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) {
      return false;
    }
    list_ = next;
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The body received so far. data never grows past limit, and overflow lets perform tell a body
// over the limit from other curl errors.
struct BodySink {
  std::string data;
  std::size_t limit = 0;
  bool overflow = false;
};

// curl calls this for each chunk of the body. With a limit of 10 and 8 bytes held, a chunk of 2 is
// kept, while a chunk of 3 sets overflow and none of it is stored.
size_t onData(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->data.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->data.append(ptr, n);
  return n;
}

// The method goes into the request line as it stands, so spaces, line breaks and an empty name
// must be refused here.
bool isToken(std::string_view method) {
  if (method.empty()) {
    return false;
  }
  return std::all_of(method.begin(), method.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool hasControlOrSpace(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a byte from 0x80 up could be a negative char and count as below 0x21; with
    // it, such bytes pass.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x21 || u == 0x7f;
  });
}

Failure fail(FailureKind kind, std::string text) {
  return Failure{kind, Error{std::move(text)}};
}

// The URL's scheme in lower case, or empty when it has none. curl would guess
// "http" for a URL without one; requests here name it.
std::string urlScheme(std::string_view url) {
  const std::size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0 ||
      std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    return {};
  }
  std::string scheme;
  for (const char c : url.substr(0, end)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '+' && c != '-' && c != '.') {
      return {};
    }
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  // Dots pass the loop below unescaped, yet a segment of just one or two dots would be read as a
  // step within the path.
  if (segment == "." || segment == "..") {
    return segment.size() == 1 ? "%2E" : "%2E%2E";
  }
  std::string out;
  out.reserve(segment.size());
  // Works byte by byte: "a b/c" becomes "a%20b%2Fc", so a slash in the input cannot start a new
  // segment.
  for (const char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string redactUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) {
    return std::string(url);
  }
  return std::string(url.substr(0, authority)) + "***@" + std::string(url.substr(at + 1));
}

std::string bodyExcerpt(std::string_view body) {
  if (body.size() <= kBodyExcerptBytes) {
    return std::string(body);
  }
  return fmt::format("{}... ({} bytes in all)", body.substr(0, kBodyExcerptBytes), body.size());
}

// An HTTP error status such as 404 is still a Response, not a Failure, so callers must look at the
// status themselves.
std::expected<Response, Failure> perform(const Request& request) {
  if (!isToken(request.method)) {
    return std::unexpected(fail(FailureKind::CreateRequest,
                                fmt::format("net/http: invalid method \"{}\"", request.method)));
  }
  if (hasControlOrSpace(request.url)) {
    return std::unexpected(
        fail(FailureKind::CreateRequest,
             fmt::format("parse \"{}\": invalid character in URL", redactUrl(request.url))));
  }
  const std::string scheme = urlScheme(request.url);
  // A URL without a scheme also ends here, with an empty scheme in the text.
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        fail(FailureKind::Transport, fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"",
                                                 request.method, redactUrl(request.url), scheme)));
  }
  globalInit();
  if (const auto problem = urlProblem(request.url)) {
    return std::unexpected(fail(FailureKind::CreateRequest,
                                fmt::format("parse \"{}\": {}", redactUrl(request.url), *problem)));
  }
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    return std::unexpected(fail(FailureKind::CreateRequest, "curl_easy_init failed"));
  }
  CURL* h = curl.get();
  // curl keeps pointers to errbuf, sink, the header list and the body rather than copies, so these
  // must outlive curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.limit = request.maxBodyBytes;

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!headers.append(std::string(name).append(": ").append(value))) {
      return std::unexpected(fail(FailureKind::CreateRequest, "out of memory building headers"));
    }
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headers.append("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  // Covers the whole transfer, redirects and body included; curl takes 0 as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS: from https only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  if (!request.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // With the size given, curl does not look for a terminating zero, so the body may contain zero
    // bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "HEAD") {
    // CURLOPT_CUSTOMREQUEST changes only the method's name; without this, curl would wait for the
    // body that a HEAD answer announces but does not send.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  // Stays 0 when no status line arrived, which the classification below relies on.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    // curl reports the stop by onData only as a write error, so the limit is named instead.
    if (sink.overflow) {
      reason = fmt::format("response body larger than {} bytes", request.maxBodyBytes);
    }
    const std::string text =
        fmt::format("{} \"{}\": {}", request.method, redactUrl(request.url), reason);
    // An answer whose status line arrived but whose body broke off is a read
    // failure. A redirect that cannot be followed (another scheme, too many
    // of them, a target that does not answer) failed in making the request.
    const bool redirecting = status >= 300 && status <= 399;
    // A 200 whose connection drops during the body is ReadBody, a 302 to a host that refuses the
    // connection is Transport, and a timeout is Transport even after a 200. Overflow is ReadBody
    // whatever the status.
    const bool answered = status != 0 && !redirecting && code != CURLE_OPERATION_TIMEDOUT;
    return std::unexpected(
        fail(answered || sink.overflow ? FailureKind::ReadBody : FailureKind::Transport, text));
  }
  return Response{status, std::move(sink.data)};
}

}  // namespace mw::http
