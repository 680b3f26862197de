/*
 * Translates between requests, command-line names and API operations, and holds the faults placed
 * on those operations. The free functions work on constant tables: operationOf() tells which
 * operation a request calls, parseApiFault() turns two words into a checked ApiFault, and the name
 * functions go the other way. ApiFaults keeps one kind per operation in a map behind a mutex; the
 * server asks on() about a request's operation and acts on the kind it gets. withoutPeerSections()
 * does the text work for the strip-peer kind.
 */
#include "fake_server/api_faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace mw::lab {
namespace {

// apiOperationNames() passes this order on as the enum's, so a new operation goes in at its enum
// position, with the size raised to match. A size above the number of entries would add a GetNodes
// with an empty name, and parseApiOperation("") would then find it.
constexpr std::array<std::pair<ApiOperation, std::string_view>, 16> kNames = {{
    {ApiOperation::GetNodes, "getnodes"},
    {ApiOperation::GetHosts, "gethosts"},
    {ApiOperation::UpdateNode, "updatenode"},
    {ApiOperation::UpdateHost, "updatehost"},
    {ApiOperation::GetServerInfo, "getserverinfo"},
    {ApiOperation::CreateGateway, "creategateway"},
    {ApiOperation::DeleteGateway, "deletegateway"},
    {ApiOperation::CreateIngress, "createingress"},
    {ApiOperation::DeleteIngress, "deleteingress"},
    {ApiOperation::CreateRelay, "createrelay"},
    {ApiOperation::DeleteRelay, "deleterelay"},
    {ApiOperation::CreateInternetGateway, "createinternetgateway"},
    {ApiOperation::DeleteInternetGateway, "deleteinternetgateway"},
    {ApiOperation::CreateExtClient, "createextclient"},
    {ApiOperation::ExtClientFile, "extclientfile"},
    {ApiOperation::GetExtClient, "getextclient"},
}};

// The operations under /api/nodes/<network>/<node>/<action>.
std::optional<ApiOperation> nodeAction(std::string_view method, std::string_view action) {
  struct Action {
    std::string_view method;
    std::string_view action;
    ApiOperation operation;
  };
  // The action in the path is not always the operation's name, and method and action must both
  // match: POST inet_gw gives CreateInternetGateway, DELETE inet_gw gives DeleteInternetGateway,
  // and PUT inet_gw gives nothing.
  static constexpr std::array<Action, 8> kActions = {{
      {"POST", "creategateway", ApiOperation::CreateGateway},
      {"DELETE", "deletegateway", ApiOperation::DeleteGateway},
      {"POST", "createingress", ApiOperation::CreateIngress},
      {"DELETE", "deleteingress", ApiOperation::DeleteIngress},
      {"POST", "createrelay", ApiOperation::CreateRelay},
      {"DELETE", "deleterelay", ApiOperation::DeleteRelay},
      {"POST", "inet_gw", ApiOperation::CreateInternetGateway},
      {"DELETE", "inet_gw", ApiOperation::DeleteInternetGateway},
  }};
  for (const auto& a : kActions) {
    if (a.method == method && a.action == action) {
      return a.operation;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view apiOperationName(ApiOperation operation) {
  for (const auto& [op, name] : kNames) {
    if (op == operation) {
      return name;
    }
  }
  return "unknown";
}

const std::vector<std::string_view>& apiOperationNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    out.reserve(std::size(kNames));
    for (const auto& entry : kNames) {
      out.push_back(entry.second);
    }
    return out;
  }();
  return names;
}

std::optional<ApiOperation> parseApiOperation(std::string_view name) {
  for (const auto& [op, known] : kNames) {
    if (known == name) {
      return op;
    }
  }
  return std::nullopt;
}

std::optional<ApiOperation> operationOf(std::string_view method,
                                        const std::vector<std::string>& s) {
  // The size is tested before s[0] and s[1] are read. The cases below mirror the server's route
  // table: a route left out here would still be served, but no fault could be placed on it.
  if (s.size() < 2 || s[0] != "api") {
    return std::nullopt;
  }
  const bool get = method == "GET";
  if (s[1] == "nodes") {
    // Sizes count "api" too: /api/nodes has 2 segments, /api/nodes/net1 has 3, /api/nodes/net1/n1
    // has 4, and /api/nodes/net1/n1/createrelay has 5, its last one going to nodeAction().
    switch (s.size()) {
      case 2:
      case 3:
        return get ? std::optional(ApiOperation::GetNodes) : std::nullopt;
      case 4:
        return method == "PUT" ? std::optional(ApiOperation::UpdateNode) : std::nullopt;
      case 5:
        return nodeAction(method, s[4]);
      default:
        return std::nullopt;
    }
  }
  if (s[1] == "hosts") {
    if (s.size() == 2) {
      return get ? std::optional(ApiOperation::GetHosts) : std::nullopt;
    }
    return s.size() == 3 && method == "PUT" ? std::optional(ApiOperation::UpdateHost)
                                            : std::nullopt;
  }
  if (s[1] == "server" && s.size() == 3 && s[2] == "getserverinfo" && get) {
    return ApiOperation::GetServerInfo;
  }
  if (s[1] == "extclients") {
    if (s.size() == 4 && method == "POST") {
      return ApiOperation::CreateExtClient;
    }
    if (s.size() == 4 && get) {
      return ApiOperation::GetExtClient;
    }
    if (s.size() == 5 && s[4] == "file" && get) {
      return ApiOperation::ExtClientFile;
    }
  }
  return std::nullopt;
}

bool changesState(ApiOperation operation) {
  switch (operation) {
    case ApiOperation::GetNodes:
    case ApiOperation::GetHosts:
    case ApiOperation::GetServerInfo:
    case ApiOperation::ExtClientFile:
    case ApiOperation::GetExtClient:
      return false;
    // An operation not listed above counts as changing, so a new read-only one must be added
    // there, or "ignore" would be accepted for it.
    default:
      return true;
  }
}

namespace {

constexpr std::array<std::pair<ApiFaultKind, std::string_view>, 3> kKindNames = {{
    {ApiFaultKind::Refuse, "refuse"},
    {ApiFaultKind::Ignore, "ignore"},
    {ApiFaultKind::StripPeer, "strip-peer"},
}};

// Derived through changesState(), so the list in the error text cannot drift from the check in
// parseApiFault().
std::string changingOperations() {
  std::vector<std::string_view> names;
  for (const auto& [op, name] : kNames) {
    if (changesState(op)) {
      names.push_back(name);
    }
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::string_view apiFaultKindName(ApiFaultKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) {
      return name;
    }
  }
  return "unknown";
}

const std::vector<std::string_view>& apiFaultKindNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    out.reserve(std::size(kKindNames));
    for (const auto& entry : kKindNames) {
      out.push_back(entry.second);
    }
    return out;
  }();
  return names;
}

std::optional<ApiFaultKind> parseApiFaultKind(std::string_view name) {
  for (const auto& [kind, known] : kKindNames) {
    if (known == name) {
      return kind;
    }
  }
  return std::nullopt;
}

// Checks the kind, then the operation, then the pair, and reports the first that fails. "refuse
// getnodes" passes, "ignore getnodes" fails because a read has nothing to ignore, and "strip-peer
// createrelay" fails because that kind works on the client file alone.
std::expected<ApiFault, Error> parseApiFault(std::string_view kindName,
                                             std::string_view operationName) {
  const auto kind = parseApiFaultKind(kindName);
  if (!kind) {
    return std::unexpected(
        errorf("unknown API fault {}; known: {}", kindName, fmt::join(apiFaultKindNames(), ", ")));
  }
  const auto operation = parseApiOperation(operationName);
  if (!operation) {
    return std::unexpected(errorf("{}; known: {}",
                                  operationName.empty()
                                      ? fmt::format("fault api {} needs an operation", kindName)
                                      : fmt::format("unknown API operation {}", operationName),
                                  fmt::join(apiOperationNames(), ", ")));
  }
  if (*kind == ApiFaultKind::Ignore && !changesState(*operation)) {
    return std::unexpected(errorf("{} changes nothing to ignore; ignore takes one of: {}",
                                  operationName, changingOperations()));
  }
  if (*kind == ApiFaultKind::StripPeer && *operation != ApiOperation::ExtClientFile) {
    return std::unexpected(
        errorf("strip-peer applies to extclientfile only, not {}", operationName));
  }
  return ApiFault{*kind, *operation};
}

std::string apiFaultText(const ApiFault& fault) {
  return fmt::format("{} {}", apiFaultKindName(fault.kind), apiOperationName(fault.operation));
}

// Walks the text line by line and carries inPeer from one header to the next. Given the lines
// [Interface], A, [Peer], B, [Other], C it returns [Interface], A, [Other], C; lines that stay are
// copied byte for byte, line ending included.
std::string withoutPeerSections(std::string_view config) {
  std::string out;
  bool inPeer = false;
  std::size_t start = 0;
  while (start < config.size()) {
    const std::size_t end = config.find('\n', start);
    // next lies past the newline, or at the end for a last line without one, so start moves
    // forward on each pass and the loop ends.
    const std::size_t next = end == std::string_view::npos ? config.size() : end + 1;
    const std::string_view line = config.substr(start, next - start);
    std::string_view trimmed = line;
    // Blanks are trimmed for the header test alone, so an indented header or one ending in a
    // carriage return is recognised. The cast is needed because isspace() is undefined for
    // negative char values.
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())) != 0) {
      trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())) != 0) {
      trimmed.remove_suffix(1);
    }
    if (trimmed.starts_with('[')) {
      // Each header decides anew: a second [Peer] keeps skipping, another name ends it. The
      // comparison is exact, so [peer] counts as another section.
      inPeer = trimmed == "[Peer]";
    }
    if (!inPeer) {
      out += line;
    }
    start = next;
  }
  return out;
}

void ApiFaults::add(ApiFault fault) {
  const std::scoped_lock lock(mutex_);
  faults_[fault.operation] = fault.kind;
}

void ApiFaults::set(const std::vector<ApiFault>& faults) {
  // Clearing and filling share one lock, so on() never sees a half-replaced set. Calling add()
  // here would lock mutex_ twice from one thread, which std::mutex does not allow.
  const std::scoped_lock lock(mutex_);
  faults_.clear();
  for (const auto& fault : faults) {
    faults_[fault.operation] = fault.kind;
  }
}

void ApiFaults::healAll() {
  const std::scoped_lock lock(mutex_);
  faults_.clear();
}

std::optional<ApiFaultKind> ApiFaults::on(ApiOperation operation) const {
  const std::scoped_lock lock(mutex_);
  const auto it = faults_.find(operation);
  return it == faults_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<ApiFault> ApiFaults::list() const {
  const std::scoped_lock lock(mutex_);
  std::vector<ApiFault> out;
  out.reserve(faults_.size());
  for (const auto& [operation, kind] : faults_) {
    out.push_back({kind, operation});
  }
  return out;
}

}  // namespace mw::lab
