#include "meshward/server.hpp"

#include "meshward/api.hpp"

namespace mw::meshward {

std::optional<models::ServerConfig> ServerConfig() {
  return callapiSecret<models::ServerConfig>("GET", "/api/server/getserverinfo");
}

}  // namespace mw::meshward
