#pragma once
// Private keys given as text (OpenSSH or PEM encoding, unencrypted).

#include <expected>
#include <string>

#include "log/error.hpp"
#include "remote/handles.hpp"

namespace mw::remote {

// Parses the key text. The error says why the text cannot be used: a pass
// phrase protects it, or it holds no usable private key. No pass phrase is
// ever asked for.
std::expected<Key, Error> parsePrivateKey(const std::string& text);

}  // namespace mw::remote
