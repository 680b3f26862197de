#pragma once
// Housekeeping between test runs: remove gateways and relays and reset the
// external client; delete the egress snapshot.

#include <expected>

#include "config/config.hpp"
#include "log/error.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

bool cleanNetwork(const config::Config& config, Context& context);

// Deletes the snapshot "egresssnapshot" + tag. The error means the command
// must end with exit status 1; the reason has been logged.
std::expected<void, Error> deleteEgressSnapshot(const config::Config& config);

}  // namespace mw::scenarios
