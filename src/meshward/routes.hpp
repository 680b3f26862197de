#pragma once
// Route building. Every part that comes from settings or server data is
// percent-encoded as one path segment, so a name cannot change which route is
// called; names of letters, digits, "-", "_" and "." go out unchanged.

#include <string>
#include <string_view>

#include "http/client.hpp"

namespace mw::meshward::routes {

inline std::string segment(std::string_view part) {
  return http::escapePathSegment(part);
}

// "/api/nodes/<network>"
inline std::string networkNodes(std::string_view network) {
  return "/api/nodes/" + segment(network);
}

// "/api/nodes/<network>/<node><suffix>"
inline std::string node(std::string_view network, std::string_view nodeId,
                        std::string_view suffix = {}) {
  return networkNodes(network) + "/" + segment(nodeId) + std::string(suffix);
}

// "/api/hosts/<host>"
inline std::string host(std::string_view hostId) {
  return "/api/hosts/" + segment(hostId);
}

// "/api/extclients/<network>/<id><suffix>"; id is a node ID or a client ID.
inline std::string extClient(std::string_view network, std::string_view id,
                             std::string_view suffix = {}) {
  return "/api/extclients/" + segment(network) + "/" + segment(id) + std::string(suffix);
}

}  // namespace mw::meshward::routes
