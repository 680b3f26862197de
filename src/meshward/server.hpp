#pragma once
// The server information query.

#include <expected>

#include "log/error.hpp"
#include "models/server_config.hpp"

namespace mw::meshward {

// The server's information record; the error when the call failed.
std::expected<models::ServerConfig, Error> ServerConfig();

}  // namespace mw::meshward
