#pragma once
// Routes the internet traffic of "node-ingress" through "node-gateway",
// checks the exit address, internet reach and reach of every peer, and
// removes the gateway again.

#include <string>

#include "config/config.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

// One peer check from host: at most two of ten pings lost.
bool pingPeers(const config::Config& config, Context& context, const std::string& host,
               const std::string& peer);

bool internetGateway(const config::Config& config, Context& context);

}  // namespace mw::scenarios
