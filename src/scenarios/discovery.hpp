#pragma once
// The management server's API endpoint and master key, read from the server
// machine's "meshward.env".

#include <expected>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "log/error.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

// The value of the first line whose name, before its first "=", is exactly
// name: everything after that "=", without double quotes, trimmed. Nothing
// when no line has that name.
std::optional<std::string> settingValue(std::string_view output, std::string_view name);

// "https://api." followed by the server's domain.
std::expected<std::string, Error> getAPI(const config::Config& config, Context& context);

std::expected<std::string, Error> getMasterkey(const config::Config& config, Context& context);

}  // namespace mw::scenarios
