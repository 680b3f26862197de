/*
 * Makes X25519 key pairs and derives public keys through OpenSSL's EVP interface. Both entry
 * points end in one step that pulls the raw 32-byte halves out of a key object and encodes them,
 * so generated and derived keys are spelled alike. No state is kept between calls, and OpenSSL
 * failures come back as Error values.
 */
#include "fake_server/keys.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace mw::lab {
namespace {

constexpr std::size_t kKeySize = 32;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Takes the oldest entry off the thread's OpenSSL error queue, so call it right after the failure.
Error opensslError(std::string_view what) {
  std::array<char, 256> text{};
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return errorf("{}: {}", what, text.data());
}

std::string base64(const std::array<unsigned char, kKeySize>& raw) {
  // 32 bytes make 4 * 11 = 44 characters; the extra byte holds the NUL that EVP_EncodeBlock writes
  // but leaves out of n.
  std::array<unsigned char, 4 * ((kKeySize + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), raw.data(), static_cast<int>(raw.size()));
  return {reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n)};
}

std::expected<WireGuardKeyPair, Error> pairOf(const Pkey& key) {
  std::array<unsigned char, kKeySize> priv{};
  std::array<unsigned char, kKeySize> pub{};
  std::size_t privLen = priv.size();
  std::size_t pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &privLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1 || privLen != kKeySize ||
      pubLen != kKeySize) {
    return std::unexpected(opensslError("reading key"));
  }
  return WireGuardKeyPair{base64(priv), base64(pub)};
}

}  // namespace

std::expected<WireGuardKeyPair, Error> generateKeyPair() {
  const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) {
    return std::unexpected(opensslError("generating key"));
  }
  return pairOf(key);
}

std::expected<std::string, Error> publicKeyFor(std::string_view privateKey) {
  // EVP_DecodeBlock counts padding as data: 44 characters give 33 bytes, one more than the key.
  std::array<unsigned char, 48> raw{};
  std::array<unsigned char, kKeySize> key32{};
  // A 32-byte key is 44 Base64 characters; only the canonical spelling counts.
  if (privateKey.size() != 44 ||
      EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(privateKey.data()),
                      static_cast<int>(privateKey.size())) != 33) {
    return std::unexpected(Error{"invalid WireGuard private key"});
  }
  std::copy_n(raw.begin(), kKeySize, key32.begin());
  // Encoding again catches what decoding lets through, such as a last character other than '=' or
  // stray low bits in the 43rd.
  if (base64(key32) != privateKey) {
    return std::unexpected(Error{"invalid WireGuard private key"});
  }
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key32.data(), kKeySize));
  if (!key) {
    return std::unexpected(opensslError("loading key"));
  }
  auto pair = pairOf(key);
  if (!pair) {
    return std::unexpected(pair.error());
  }
  return pair->publicKey;
}

}  // namespace mw::lab
