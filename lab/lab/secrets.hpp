#pragma once
// The lab's keys and tokens: its SSH client and host keys, the server's
// master key, the cloud's token and the daemon's control token.

#include <cstddef>
#include <expected>
#include <string>

#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"

namespace mw::lab {

// Makes every key and token of the lab in its folder, readable by root only
// (the public keys by everyone, as ssh-keygen leaves them).
std::expected<void, Error> makeKeys(const LabDir& dir);

// Random bytes as lower-case hex.
std::string randomHex(std::size_t bytes);

}  // namespace mw::lab
