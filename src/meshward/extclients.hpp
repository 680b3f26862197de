#pragma once
// External (road-warrior) clients, server side: registration on an ingress
// gateway, download of the client's WireGuard configuration, read-back.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "log/error.hpp"
#include "meshward/inventory.hpp"
#include "models/ext_client.hpp"

namespace mw::meshward {

// Where the downloaded client configuration is kept.
inline constexpr std::string_view kExtClientConfigPath = "/tmp/meshward.conf";

// The fixed client ID of a test network, or nothing for any other network name.
// A pure look-up in a fixed table: CreateExtClient turns "nothing" into its error.
std::optional<std::string_view> clientIdFor(std::string_view network);

// Registers the network's client on the gateway's node (in the gateway's own
// network) and returns its ID. An error when the network has no client ID (the
// server is not called) or the server refused the registration.
std::expected<std::string, Error> CreateExtClient(std::string_view network,
                                                  const Wardagent& gateway);

// Downloads the client's configuration from the gateway's network, checks it
// (checkClientConfig) and stores it at path, owner-only, as a new file renamed
// over the old one; returns the bytes stored. A failed download or a refused
// configuration is an error and leaves whatever was at path untouched.
std::expected<std::string, Error> DownloadExtClientConfig(
    std::string_view clientId, const Wardagent& gateway,
    const std::string& path = std::string(kExtClientConfigPath));

// The client record; the error when the call failed.
std::expected<models::ExtClient, Error> GetExtClient(std::string_view network,
                                                     std::string_view clientId);

}  // namespace mw::meshward
