#pragma once
// Makes "relay" relay "relayed" and checks pings between "relayed" and
// "egress" in both directions; passes without a change against a server that
// is not the enterprise edition.

#include "config/config.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

bool relaytest(const config::Config& config, Context& context);

}  // namespace mw::scenarios
