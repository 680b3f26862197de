#pragma once
// Makes "ingress" an ingress gateway, attaches the external client and checks
// that every machine lists the client's address.

#include "config/config.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

bool ingresstest(const config::Config& config, Context& context);

}  // namespace mw::scenarios
