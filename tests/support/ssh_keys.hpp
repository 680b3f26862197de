#pragma once
// SSH key pairs made with ssh-keygen for tests.

#include <string>

namespace mw::test {

struct KeyPair {
  std::string privateKey;  // the private key file's text
  std::string publicKey;   // one authorized_keys line, without line feed
};

struct KeySpec {
  std::string type = "ed25519";  // ed25519, ecdsa, rsa
  std::string format;            // "" (OpenSSH), "PEM" or "PKCS8"
  std::string passphrase;        // empty: unprotected
  int bits = 0;                  // 0: ssh-keygen's default
};

// Throws std::runtime_error when ssh-keygen fails.
KeyPair generateKey(const KeySpec& spec = {});

}  // namespace mw::test
