#include "fake_server/api_faults.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace mw::lab {
namespace {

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
  if (s.size() < 2 || s[0] != "api") {
    return std::nullopt;
  }
  const bool get = method == "GET";
  if (s[1] == "nodes") {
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

void ApiFaults::refuse(ApiOperation operation) {
  const std::scoped_lock lock(mutex_);
  refused_.insert(operation);
}

void ApiFaults::set(const std::vector<ApiOperation>& operations) {
  const std::scoped_lock lock(mutex_);
  refused_ = std::set<ApiOperation>(operations.begin(), operations.end());
}

void ApiFaults::healAll() {
  const std::scoped_lock lock(mutex_);
  refused_.clear();
}

bool ApiFaults::refused(ApiOperation operation) const {
  const std::scoped_lock lock(mutex_);
  return refused_.contains(operation);
}

std::vector<ApiOperation> ApiFaults::list() const {
  const std::scoped_lock lock(mutex_);
  return {refused_.begin(), refused_.end()};
}

}  // namespace mw::lab
