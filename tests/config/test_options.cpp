/*
 * Tests how filled option slots become settings. A test takes fresh slots from optionSlots(),
 * plays the parser by writing a slot's value and its given callback, and passes them to
 * commandLineOptions(). The result carries the config path and the debug switch in fields of their
 * own, and a list of bindings, each with a key, a default and a given value that is empty unless
 * the option was given. Debug shows up both as a field and as a binding.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/options.hpp"

namespace mw::config {
namespace {

// Looks a slot up by its option name ("known-hosts", not the key "knownhosts") and returns a
// reference into the vector, so that writes reach what commandLineOptions() reads. An unknown name
// fails the test but still yields the first slot, so slots must not be empty.
OptionSlot& slotNamed(std::vector<OptionSlot>& slots, const std::string& name) {
  for (auto& slot : slots) {
    if (slot.spec->name == name) {
      return slot;
    }
  }
  ADD_FAILURE() << "no option " << name;
  return slots.front();
}

// Stands in for the parser's answer to whether an option was given. The bool is captured by value,
// so the callback stays valid after this call returns.
std::function<bool()> answer(bool given) {
  return [given] { return given; };
}

TEST(OptionNames, ShortFormFirstWhereThereIsOne) {
  std::vector<std::string> names;
  for (const auto& spec : persistentOptions()) {
    names.push_back(optionNames(spec));
  }
  // Comparing the whole list also catches an option that was added, dropped or moved.
  EXPECT_EQ(names, (std::vector<std::string>{"--config", "-d,--debug", "-c,--cleanup",
                                             "-n,--network", "--digitalocean_token", "-a,--api",
                                             "-t,--tag", "-m,--masterkey", "--timeout", "-k,--key",
                                             "--ranges", "--known-hosts"}));
}

TEST(CommandLineOptions, NothingGivenLeavesEveryDefaultInOrder) {
  // A slot no parser was bound to counts as not given, as does one whose
  // parser says so; what was written into either does not count.
  std::vector<OptionSlot> slots = optionSlots();
  slotNamed(slots, "network").given = answer(false);
  slotNamed(slots, "config").text = "/ignored.yaml";
  slotNamed(slots, "debug").flag = true;
  slotNamed(slots, "network").text = "ignored";

  const CommandLineOptions line = commandLineOptions(slots);
  EXPECT_EQ(line.configOption, "");
  EXPECT_FALSE(line.debug);
  // Written in the order the bindings must have, since the loop below compares by index. There is
  // no row for config, which is reported through configOption alone. The values are typed
  // explicitly (1LL, std::string) to pick the kind each option has.
  const std::vector<std::pair<std::string, OptionValue>> defaults = {
      {"debug", false},
      {"cleanup", false},
      {"network", std::string("harbor")},
      {"digitalocean_token", std::string()},
      {"api", std::string("https://api.meshward.example.com")},
      {"tag", std::string("harbor")},
      {"masterkey", std::string()},
      {"timeout", 1LL},
      {"key", std::string()},
      {"ranges", std::vector<std::string>{"10.0.3.0/24"}},
      {"knownhosts", std::string()},
  };
  // Fatal on a mismatch, because the loop uses one index for both lists and would read past the
  // end of a shorter one.
  ASSERT_EQ(line.options.size(), defaults.size());
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    SCOPED_TRACE(defaults[i].first);
    EXPECT_EQ(line.options[i].key, defaults[i].first);
    EXPECT_EQ(line.options[i].defaultValue, defaults[i].second);
    EXPECT_EQ(line.options[i].given, std::nullopt);
  }
}

TEST(CommandLineOptions, GivenOptionsCarryTheValueOfTheirKind) {
  struct Row {
    std::string name;
    std::function<void(OptionSlot&)> fill;  // what the parser wrote
    bool given;
    std::optional<OptionValue> expected;  // the binding's given value
  };
  // A given value counts even when it looks like nothing: empty text stays an empty string and
  // --debug=false stays false, neither becomes nullopt. The second timeout row is the reverse: 5
  // was written, but the option was not given, so no value comes out.
  const std::vector<Row> rows = {
      {"network", [](OptionSlot& s) { s.text = "lab"; }, true, std::string("lab")},
      {"network", [](OptionSlot& s) { s.text = ""; }, true, std::string()},
      {"cleanup", [](OptionSlot& s) { s.flag = true; }, true, true},
      {"debug", [](OptionSlot& s) { s.flag = false; }, true, false},  // --debug=false
      {"timeout", [](OptionSlot& s) { s.integer = 5; }, true, 5LL},
      {"ranges",
       [](OptionSlot& s) {
         s.list = {"10.1.0.0/16", "10.2.0.0/16"};
       },
       true, std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}},
      {"timeout", [](OptionSlot& s) { s.integer = 5; }, false, std::nullopt},
      {"known-hosts", [](OptionSlot& s) { s.text = "/etc/lab/known_hosts"; }, true,
       std::string("/etc/lab/known_hosts")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + (row.given ? " given" : " not given"));
    std::vector<OptionSlot> slots = optionSlots();
    OptionSlot& slot = slotNamed(slots, row.name);
    row.fill(slot);
    slot.given = answer(row.given);

    const CommandLineOptions line = commandLineOptions(slots);
    for (const auto& binding : line.options) {
      // The option --known-hosts sets the key knownhosts (KNOWNHOSTS).
      if (binding.key == settingKey(*slot.spec)) {
        EXPECT_EQ(binding.given, row.expected);
      } else {
        // Only one slot was filled, so a value under any other key would have leaked from it.
        EXPECT_EQ(binding.given, std::nullopt) << binding.key;
      }
    }
  }
}

TEST(CommandLineOptions, ConfigIsNoBindingAndDebugNeedsToBeGivenAndSet) {
  struct Row {
    bool configGiven;
    bool debugGiven;
    bool debugFlag;
    std::string configOption;
    bool debug;
  };
  const std::vector<Row> rows = {
      {true, true, true, "/etc/lab.yaml", true},
      {true, true, false, "/etc/lab.yaml", false},
      {false, false, true, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.configGiven << row.debugGiven << row.debugFlag);
    std::vector<OptionSlot> slots = optionSlots();
    // The path is written in every row, so the given callback alone decides whether configOption
    // is "/etc/lab.yaml" or "".
    slotNamed(slots, "config").text = "/etc/lab.yaml";
    slotNamed(slots, "config").given = answer(row.configGiven);
    slotNamed(slots, "debug").flag = row.debugFlag;
    slotNamed(slots, "debug").given = answer(row.debugGiven);

    const CommandLineOptions line = commandLineOptions(slots);
    EXPECT_EQ(line.configOption, row.configOption);
    EXPECT_EQ(line.debug, row.debug);
    for (const auto& binding : line.options) {
      EXPECT_NE(binding.key, "config");
    }
  }
}

}  // namespace
}  // namespace mw::config
