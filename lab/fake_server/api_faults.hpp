#pragma once
// Operations of the substitute server's API that the lab can make fail: a
// refused operation answers HTTP 500 and changes nothing, until it is healed.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mw::lab {

enum class ApiOperation {
  GetNodes,               // GET /api/nodes and /api/nodes/<network>
  GetHosts,               // GET /api/hosts
  UpdateNode,             // PUT /api/nodes/<network>/<node>
  UpdateHost,             // PUT /api/hosts/<host>
  GetServerInfo,          // GET /api/server/getserverinfo
  CreateGateway,          // POST .../creategateway
  DeleteGateway,          // DELETE .../deletegateway
  CreateIngress,          // POST .../createingress
  DeleteIngress,          // DELETE .../deleteingress
  CreateRelay,            // POST .../createrelay
  DeleteRelay,            // DELETE .../deleterelay
  CreateInternetGateway,  // POST .../inet_gw
  DeleteInternetGateway,  // DELETE .../inet_gw
  CreateExtClient,        // POST /api/extclients/<network>/<node>
  ExtClientFile,          // GET /api/extclients/<network>/<client>/file
  GetExtClient,           // GET /api/extclients/<network>/<client>
};

// The operation's name on the lab's command line, e.g. "createrelay".
std::string_view apiOperationName(ApiOperation operation);
// Every name, in the order of the enum.
const std::vector<std::string_view>& apiOperationNames();
std::optional<ApiOperation> parseApiOperation(std::string_view name);

// The operation a request calls, from its method and decoded path segments;
// nothing for a request that calls none (an unknown route or method).
std::optional<ApiOperation> operationOf(std::string_view method,
                                        const std::vector<std::string>& segments);

// The refused operations; safe to use from several threads.
class ApiFaults {
 public:
  void refuse(ApiOperation operation);
  // Replaces the whole set.
  void set(const std::vector<ApiOperation>& operations);
  void healAll();
  [[nodiscard]] bool refused(ApiOperation operation) const;
  // In the order of the enum.
  [[nodiscard]] std::vector<ApiOperation> list() const;

 private:
  mutable std::mutex mutex_;
  std::set<ApiOperation> refused_;
};

}  // namespace mw::lab
