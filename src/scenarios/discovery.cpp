/*
 * Finds the droplet "server" by the configured tag, runs grep on its meshward.env and takes one
 * setting's value out of the lines that come back. Both public getters go through the same reader
 * and differ in the setting's name, the error for a blank value and, for the API, the prefix put
 * before it. The first step that fails ends the lookup, and its error is passed on.
 */
#include "scenarios/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cloud/droplet.hpp"

namespace mw::scenarios {
namespace {

std::string trimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Reads one setting of the server machine's environment file.
std::expected<std::string, Error> readSetting(const config::Config& config, Context& context,
                                              std::string_view name, std::string_view blank) {
  auto droplet = cloud::Name("server", config.Tag, config.DigitalOcean_Token);
  if (!droplet) {
    return std::unexpected(droplet.error());
  }
  auto address = cloud::PublicIPv4(*droplet);
  if (!address) {
    return std::unexpected(address.error());
  }
  auto output = context.runner.run(config.Key, *address, fmt::format("grep {} meshward.env", name));
  if (!output) {
    return std::unexpected(output.error());
  }
  if (output->empty()) {
    return std::unexpected(Error{std::string(blank)});
  }
  // grep matches the name anywhere in a line, so output such as "OLD_MW_DOMAIN=x" is not empty and
  // still holds no setting of exactly that name.
  auto value = settingValue(*output, name);
  if (!value) {
    return std::unexpected(errorf("no {} setting in meshward.env", name));
  }
  if (value->empty()) {
    return std::unexpected(Error{std::string(blank)});
  }
  return *value;
}

}  // namespace

std::optional<std::string> settingValue(std::string_view output, std::string_view name) {
  size_t start = 0;
  // A last line without a newline ends at the output's size; start then becomes size + 1, which
  // ends the loop.
  while (start <= output.size()) {
    const size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = output.substr(start, end - start);
    const size_t eq = line.find('=');
    // "MW_DOMAIN = x" and indented lines name the setting as well.
    if (eq != std::string_view::npos && trimSpace(line.substr(0, eq)) == name) {
      std::string value(line.substr(eq + 1));
      // Quotes go before the trimming, so blanks just inside them are trimmed too: "= \" x \""
      // gives x.
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      return trimSpace(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<std::string, Error> getAPI(const config::Config& config, Context& context) {
  auto domain = readSetting(config, context, "MW_DOMAIN", "api is blank");
  if (!domain) {
    return std::unexpected(domain.error());
  }
  return "https://api." + *domain;
}

std::expected<std::string, Error> getMasterkey(const config::Config& config, Context& context) {
  return readSetting(config, context, "MASTER_KEY", "masterkey is blank");
}

}  // namespace mw::scenarios
