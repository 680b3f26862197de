#pragma once
// WireGuard key pairs: Curve25519 keys in standard Base64, as wg genkey and
// wg pubkey print them.

#include <expected>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::lab {

struct WireGuardKeyPair {
  std::string privateKey;
  std::string publicKey;
};

std::expected<WireGuardKeyPair, Error> generateKeyPair();

// The public key that belongs to a Base64 private key.
std::expected<std::string, Error> publicKeyFor(std::string_view privateKey);

}  // namespace mw::lab
