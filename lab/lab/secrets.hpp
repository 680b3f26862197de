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

// Makes a host key of its own for every machine with an sshd
// (ssh/host_<machine>_ed25519) and the known_hosts file that lists each of
// them by the machine's uplink address (ssh/known_hosts, readable by root
// only).
std::expected<void, Error> makeHostKeys(const LabDir& dir, const Lab& lab);

// One known_hosts line: the address, then the public key line's type and
// key (its comment left out).
std::string knownHostsLine(const std::string& address, const std::string& publicKeyLine);

// Random bytes as lower-case hex.
std::string randomHex(std::size_t bytes);

}  // namespace mw::lab
