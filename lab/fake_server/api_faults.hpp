#pragma once
// Operations of the substitute server's API that the lab can make fail, until
// healed: a refused operation answers HTTP 500 and changes nothing; an ignored
// one answers 200 with what it would have answered but changes nothing; the
// client-file download with strip-peer answers the file without its [Peer].

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"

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

// Whether an operation changes the server's state (the ones "ignore" applies to).
bool changesState(ApiOperation operation);

enum class ApiFaultKind {
  Refuse,     // HTTP 500, nothing changes
  Ignore,     // HTTP 200 with the answer the change would give, nothing changes
  StripPeer,  // the client file without its [Peer] section (extclientfile only)
};

// "refuse", "ignore", "strip-peer".
std::string_view apiFaultKindName(ApiFaultKind kind);
const std::vector<std::string_view>& apiFaultKindNames();
std::optional<ApiFaultKind> parseApiFaultKind(std::string_view name);

struct ApiFault {
  ApiFaultKind kind = ApiFaultKind::Refuse;
  ApiOperation operation = ApiOperation::GetNodes;
  auto operator<=>(const ApiFault&) const = default;
};

// The fault from its kind's and its operation's names; the error says what
// is wrong and what would be accepted.
std::expected<ApiFault, Error> parseApiFault(std::string_view kind, std::string_view operation);
// "ignore createrelay".
std::string apiFaultText(const ApiFault& fault);

// A client configuration without its [Peer] sections: every line from a
// "[Peer]" header up to the next other section header goes.
std::string withoutPeerSections(std::string_view config);

// The faults in place, at most one per operation; safe to use from several threads.
class ApiFaults {
 public:
  // Puts a fault on its operation, in place of any earlier one there.
  void add(ApiFault fault);
  void refuse(ApiOperation operation) { add({ApiFaultKind::Refuse, operation}); }
  // Replaces the whole set; of two faults on one operation the later stays.
  void set(const std::vector<ApiFault>& faults);
  void healAll();
  // The fault on the operation, if any.
  [[nodiscard]] std::optional<ApiFaultKind> on(ApiOperation operation) const;
  [[nodiscard]] bool refused(ApiOperation operation) const {
    return on(operation) == ApiFaultKind::Refuse;
  }
  // In the order of the operations' enum.
  [[nodiscard]] std::vector<ApiFault> list() const;

 private:
  mutable std::mutex mutex_;
  std::map<ApiOperation, ApiFaultKind> faults_;
};

}  // namespace mw::lab
