/*
 * Keeps the table of persistent options and turns what a parser stored for them into bindings for
 * the loader. optionSlots makes one slot per table row, a front-end fills the slots, and
 * commandLineOptions reads them once parsing is over.
 */
#include "config/options.hpp"

#include <cstddef>
#include <optional>

namespace mw::config {

const std::vector<OptionSpec>& persistentOptions() {
  // Built on the first call and constant afterwards, so the spec pointers that slots keep into it
  // stay valid.
  static const std::vector<OptionSpec> options = {
      {"config", 0, OptionKind::Text, std::string(), "config file (default is $HOME/.test.yaml)"},
      {"debug", 'd', OptionKind::Flag, false, "use debugg logging"},
      {"cleanup", 'c', OptionKind::Flag, false,
       "use to remove meshward interface and config from extclient"},
      {"network", 'n', OptionKind::Text, std::string("harbor"), "network name"},
      {"digitalocean_token", 0, OptionKind::Text, std::string(), "digitalocean token"},
      {"api", 'a', OptionKind::Text, std::string(kDefaultApi), "api endpoint"},
      {"tag", 't', OptionKind::Text, std::string("harbor"), "digital ocean droplet tag"},
      {"masterkey", 'm', OptionKind::Text, std::string(), "meshward masterkey"},
      {"timeout", 0, OptionKind::Integer, 1LL, "cleaup timeout in minutes "},
      {"key", 'k', OptionKind::Text, std::string(), "ssh private key"},
      {"ranges", 0, OptionKind::List, std::vector<std::string>{"10.0.3.0/24"},
       "egress gateway range(s)"},
      {"known-hosts", 0, OptionKind::Text, std::string(),
       "known_hosts file that must list each machine's host key (unset: any key is accepted)",
       "knownhosts"},
  };
  return options;
}

std::string settingKey(const OptionSpec& spec) {
  return spec.setting.empty() ? spec.name : spec.setting;
}

std::string optionNames(const OptionSpec& spec) {
  std::string names = "--" + spec.name;
  if (spec.shortName != 0) {
    // Starting from a std::string makes + append the character; a bare literal plus a char would
    // be pointer arithmetic.
    names = std::string("-") + spec.shortName + "," + names;
  }
  return names;
}

OptionValue OptionSlot::value() const {
  switch (spec->kind) {
    case OptionKind::Text:
      return text;
    case OptionKind::Flag:
      return flag;
    case OptionKind::Integer:
      return integer;
    case OptionKind::List:
      return list;
  }
  // Reached only when kind holds a value outside the enum.
  return text;
}

std::vector<OptionSlot> optionSlots() {
  std::vector<OptionSlot> slots(persistentOptions().size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].spec = &persistentOptions()[i];
  }
  return slots;
}

CommandLineOptions commandLineOptions(const std::vector<OptionSlot>& slots) {
  CommandLineOptions out;
  for (const auto& slot : slots) {
    // The left-hand test matters: calling an empty std::function throws.
    const bool given = slot.given && slot.given();
    if (slot.spec->name == "config") {
      out.configOption = given ? slot.text : "";
      continue;
    }
    if (slot.spec->name == "debug") {
      // There is no continue here, so debug also gets a binding below.
      out.debug = given && slot.flag;
    }
    // An option that was not given carries nullopt beside its default, so a lower layer can still
    // set it: without --tag, given is empty and defaultValue is "harbor".
    out.options.push_back(
        OptionBinding{settingKey(*slot.spec), slot.spec->defaultValue,
                      given ? std::optional<OptionValue>(slot.value()) : std::nullopt});
  }
  return out;
}

}  // namespace mw::config
