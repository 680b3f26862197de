#pragma once
// The server information query.

#include <optional>

#include "models/server_config.hpp"

namespace mw::meshward {

// The server's information record, or nothing when the call failed.
std::optional<models::ServerConfig> ServerConfig();

}  // namespace mw::meshward
