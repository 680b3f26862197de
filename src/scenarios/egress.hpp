#pragma once
// Makes "egress" an egress gateway for the configured ranges and checks that
// every other machine routes the first range to a peer and that the gateway
// forwards packets.

#include "config/config.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

bool egresstest(const config::Config& config, Context& context);

}  // namespace mw::scenarios
