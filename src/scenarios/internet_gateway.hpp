#pragma once
// Routes the internet traffic of "node-ingress" through "node-gateway",
// checks the exit address, internet reach and reach of every peer, and
// removes the gateway again.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "meshward/ip.hpp"
#include "scenarios/context.hpp"
#include "scenarios/output_checks.hpp"

namespace mw::scenarios {

// The two addresses of the exit check's output, "<address seen by the echo
// service>\n<own address>\n": each nothing when its line is missing or not
// an address. An IPv4-mapped IPv6 address comes back as its IPv4 address.
struct ExitAddresses {
  std::optional<meshward::IpAddress> seen;
  std::optional<meshward::IpAddress> own;
};
ExitAddresses exitAddresses(const std::string& output);

// One peer check from host: at most two of ten pings lost.
bool pingPeers(const config::Config& config, Context& context, const std::string& host,
               const std::string& peer);

bool internetGateway(const config::Config& config, Context& context);

}  // namespace mw::scenarios
