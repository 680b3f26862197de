/*
 * Asks the management server for its information record and turns a missing answer into an error
 * with a fixed message.
 */
#include "meshward/server.hpp"

#include "meshward/api.hpp"
#include "meshward/outcome.hpp"

namespace mw::meshward {

std::expected<models::ServerConfig, Error> ServerConfig() {
  return detail::answerOr(callapiSecret<models::ServerConfig>("GET", "/api/server/getserverinfo"),
                          Error{"could not fetch the server information"});
}

}  // namespace mw::meshward
