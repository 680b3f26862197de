#pragma once
// The external client's WireGuard configuration as the server hands it out is
// run through wg-quick as root on the client machine. Only what WireGuard and
// wg-quick define for a plain tunnel is accepted: the sections [Interface] and
// [Peer] and their keys. The hook keys (PreUp, PostUp, PreDown, PostDown), which
// wg-quick runs as shell commands, and anything unknown are refused, and so
// is DNS naming anything but IP addresses (wg-quick hands other words to
// resolvconf). A file must hold a tunnel: an [Interface] with PrivateKey and
// Address, and a [Peer] with PublicKey, AllowedIPs and Endpoint.

#include <expected>
#include <string_view>

#include "log/error.hpp"

namespace mw::meshward {

// Checks the configuration text; the error names the refused key or section
// and its line number, never the line itself (it may hold the private key):
// a key or section is named only when it is a short word of letters. Keys and sections compare
// without regard to case and blanks, as WireGuard's own parsers read them; "#" starts a comment.
std::expected<void, Error> checkClientConfig(std::string_view text);

}  // namespace mw::meshward
