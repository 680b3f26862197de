#pragma once
// Checks on command output. Output is split into entries at white space and
// commas, and an expected address or range must equal a whole entry: a
// longer entry that merely contains it (10.0.0.40/32 for 10.0.0.4) does not
// count.

#include <string>
#include <string_view>
#include <vector>

namespace mw::scenarios {

std::vector<std::string_view> outputEntries(std::string_view output);

// Some entry, or the address part before its "/", is the address.
bool listsAddress(std::string_view output, std::string_view address);

// Some entry is the range: the same address and the same prefix length.
bool listsRange(std::string_view output, std::string_view cidr);

// The output without one trailing line feed.
std::string trimOneNewline(std::string_view output);

// One peer's line of "wg show meshward <field>" (allowed-ips, endpoints,
// latest-handshakes): the peer's public key and the values after it.
struct WgPeerLine {
  std::string key;
  std::vector<std::string> values;
};
std::vector<WgPeerLine> wgPeerLines(std::string_view output);

// The public key of the peer WireGuard sends traffic for address to, read
// from "wg show meshward allowed-ips": the peer whose allowed IPs hold the
// longest prefix that contains it. Empty when no peer carries it.
std::string peerCarrying(std::string_view allowedIps, std::string_view address);

// The value a peer has in "wg show meshward <field>" output ("" when the
// peer is not listed).
std::string peerValue(std::string_view output, std::string_view key);

// The host part of an endpoint, "1.2.3.4:51821" or "[fd00::1]:51821".
std::string endpointHost(std::string_view endpoint);

// How the summary line of a ping run reads: every echo answered, some lost
// but few enough to pass with a warning, or failed.
enum class PingOutcome { Passed, Lossy, Failed };

// A scenario's rule for the loss a "ping -c 10 ... | grep packet" summary may
// show: none passes, 10% up to lossyUpTo (in the tens a run of ten echoes
// gives) passes with a warning, anything else fails.
struct LossRule {
  int lossyUpTo = 0;
};
// ping: every pair of the mesh.
inline constexpr LossRule kMeshLoss{30};
// The internet gateway's check of the client's mesh peers.
inline constexpr LossRule kPeerLoss{20};
// The internet gateway's check of the internet itself: every echo answered.
inline constexpr LossRule kNoLoss{0};

// The one reading of a ping summary, under the scenario's rule.
PingOutcome pingVerdict(std::string_view output, LossRule rule);

}  // namespace mw::scenarios
