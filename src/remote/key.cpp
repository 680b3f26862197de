#include "remote/key.hpp"

#include <libssh/libssh.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mw::remote {
namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";

std::optional<std::string> decodeBase64(std::string_view text) {
  std::array<int, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      continue;
    }
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) {
      return std::nullopt;
    }
    buffer = (buffer << 6U) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> static_cast<unsigned>(bits)) & 0xFFU);
    }
  }
  return out;
}

// The cipher named in an OpenSSH private key container ("none" when the key
// is not encrypted), or nothing when the text is no such container.
std::optional<std::string> openSshCipher(std::string_view text) {
  const auto begin = text.find(kOpenSshBegin);
  if (begin == std::string_view::npos) {
    return std::nullopt;
  }
  const auto bodyStart = begin + kOpenSshBegin.size();
  const auto end = text.find(kOpenSshEnd, bodyStart);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const auto blob = decodeBase64(text.substr(bodyStart, end - bodyStart));
  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  if (!blob || blob->size() < magic.size() + 4 || std::string_view(*blob).substr(0, 15) != magic) {
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data()) + magic.size();
  const std::uint32_t length = (std::uint32_t{p[0]} << 24U) | (std::uint32_t{p[1]} << 16U) |
                               (std::uint32_t{p[2]} << 8U) | std::uint32_t{p[3]};
  if (length > blob->size() - magic.size() - 4) {
    return std::nullopt;
  }
  return blob->substr(magic.size() + 4, length);
}

bool isEncrypted(std::string_view text) {
  if (const auto cipher = openSshCipher(text)) {
    return *cipher != "none";
  }
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

}  // namespace

std::expected<Key, Error> parsePrivateKey(const std::string& text) {
  // A protected key must fail without a prompt, so it is recognised first and
  // never handed to the parser with a pass phrase callback.
  if (isEncrypted(text)) {
    return std::unexpected(Error{"the private key is protected by a pass phrase"});
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    ssh_key_free(key);
    return std::unexpected(Error{"no usable private key in the key text"});
  }
  return Key(key);
}

}  // namespace mw::remote
