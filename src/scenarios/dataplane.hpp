#pragma once
// The data plane test: every ordered pair of mesh machines proves that its
// traffic goes through the tunnel, that WireGuard counts it, and that
// packets as large as the tunnel's MTU arrive; handshake ages and, where
// iperf3 is installed, TCP throughput are measured and shown, not judged.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

// The device "ip route get ADDRESS" names ("dev X"); none when the output
// has no route.
std::optional<std::string> routeDevice(std::string_view output);

// The MTU of "ip -o link show meshward" ("... mtu 1420 ..."), when it is a
// whole number from 576 to 9000.
std::optional<int> linkMtu(std::string_view output);

// Bytes sent to each peer, from "wg show meshward transfer" (key, received,
// sent); lines that do not read so are left out.
std::map<std::string, unsigned long long> sentBytes(std::string_view output);

// The age in seconds of each peer's latest handshake from
// "wg show meshward latest-handshakes; date +%s": none for a peer that never
// had one (0), and nothing at all when the last line is not the time.
std::map<std::string, std::optional<long long>> handshakeAges(std::string_view output);

// The bits per second iperf3 -J reports as received at the end of a test.
std::optional<double> iperfBitsPerSecond(std::string_view json);

bool dataplanetest(const config::Config& config, Context& context);

}  // namespace mw::scenarios
