/*
 * Checks how the API address and the master key are read from the server's settings. A table feeds
 * raw grep output straight to settingValue, while the fixture tests follow getAPI and getMasterkey
 * through the whole path: list droplets in the cloud, pick the server, run one grep there, parse
 * its output. The cloud and the runner are scripted, and the runner's answers are keyed by host
 * and exact command text. A later answer for the same pair replaces the earlier one, which the
 * failure table relies on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/discovery.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Serves both as the droplet's public address and as the runner's key, so a scripted answer is
// reached through the address found in the cloud.
constexpr const char* kServerMachine = "203.0.113.5";
constexpr const char* kDomainGrep = "grep MW_DOMAIN meshward.env";
constexpr const char* kKeyGrep = "grep MASTER_KEY meshward.env";

TEST(SettingValue, TakesTheWholeValueOfTheFirstLineWithThatName) {
  struct Row {
    std::string output;
    std::string name;
    // nullopt means that no line carries the name; an empty string means the name is there with
    // nothing after the "=".
    std::optional<std::string> value;
  };
  // A line is split at its first "=", so "MASTER_KEY=a=b=c" has the value "a=b=c". The name must
  // then match as a whole: "#MW_DOMAIN" and "export MW_DOMAIN" are different names and are passed
  // over.
  const std::vector<Row> rows = {
      {"MW_DOMAIN=mesh.example.com\n", "MW_DOMAIN", "mesh.example.com"},
      {"MW_DOMAIN=\"mesh.example.com\"\n", "MW_DOMAIN", "mesh.example.com"},
      {"MW_DOMAIN=mesh.example.com", "MW_DOMAIN", "mesh.example.com"},
      {"MW_DOMAIN= \tmesh.example.com \r\n", "MW_DOMAIN", "mesh.example.com"},
      // Base64 keys end in "=", and a value may hold "=" anywhere.
      {"MASTER_KEY=\"c2EagyO6ZUrhjF==\"\n", "MASTER_KEY", "c2EagyO6ZUrhjF=="},
      {"MASTER_KEY=a=b=c\n", "MASTER_KEY", "a=b=c"},
      // grep also matches lines that merely mention the name.
      {"#MW_DOMAIN=old.example.com\nMW_DOMAIN=mesh.example.com\n", "MW_DOMAIN", "mesh.example.com"},
      {"MW_DOMAIN_OLD=old.example.com\nMW_DOMAIN=mesh.example.com\n", "MW_DOMAIN",
       "mesh.example.com"},
      {"MW_DOMAIN=first.example.com\nMW_DOMAIN=second.example.com\n", "MW_DOMAIN",
       "first.example.com"},
      {"MW_DOMAIN=mesh.example.com\n# MW_DOMAIN=other.example.com\n", "MW_DOMAIN",
       "mesh.example.com"},
      {"MW_DOMAIN=\n", "MW_DOMAIN", ""},
      {"MW_DOMAIN=\"\"\n", "MW_DOMAIN", ""},
      {"export MW_DOMAIN=mesh.example.com\n", "MW_DOMAIN", std::nullopt},
      // The name is read with the blanks around it trimmed.
      {"MW_DOMAIN = mesh.example.com\n", "MW_DOMAIN", "mesh.example.com"},
      {"  MW_DOMAIN=mesh.example.com\n", "MW_DOMAIN", "mesh.example.com"},
      {"\tMASTER_KEY =\t\"c2EagyO6ZUrhjF==\"\n", "MASTER_KEY", "c2EagyO6ZUrhjF=="},
      {"#MW_DOMAIN = old.example.com\n  MW_DOMAIN = mesh.example.com\n", "MW_DOMAIN",
       "mesh.example.com"},
      {"MW_DOMAIN_OLD = old.example.com\n", "MW_DOMAIN", std::nullopt},
      {"MW_DOMAIN\n", "MW_DOMAIN", std::nullopt},
      {"SERVER_DOMAIN=mesh.example.com\n", "MW_DOMAIN", std::nullopt},
      {"", "MW_DOMAIN", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(settingValue(row.output, row.name), row.value);
  }
}

// The server is added after another droplet, so a lookup that took the first entry instead of the
// one named "server" would ask the wrong machine.
class DiscoveryTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    addDroplet("extclient", "203.0.113.9");
    addDroplet("server", kServerMachine);
    runner.on(kServerMachine, kDomainGrep, std::string("MW_DOMAIN=\"mesh.example.com\"\n"));
    runner.on(kServerMachine, kKeyGrep, std::string("MASTER_KEY=\"c2EagyO6ZUrhjF==\"\n"));
  }
};

TEST_F(DiscoveryTest, ReadsTheSettingsFromTheServerMachine) {
  const auto api = getAPI(config, *context);
  ASSERT_TRUE(api.has_value()) << api.error().text;
  EXPECT_EQ(*api, "https://api.mesh.example.com");
  const auto key = getMasterkey(config, *context);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(*key, "c2EagyO6ZUrhjF==");

  // Two greps on the server and two calls in total together show that extclient was not asked for
  // anything.
  EXPECT_THAT(runner.commandsOn(kServerMachine), ElementsAre(kDomainGrep, kKeyGrep));
  EXPECT_EQ(runner.calls().size(), 2U);
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "/v2/droplets");
  EXPECT_EQ(requests[0].param("tag_name"), "harbor");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kToken);
  // These commands write no log lines.
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(DiscoveryTest, DropletWithoutPublicAddressIsAskedAtAnEmptyAddress) {
  cloud.clear();
  // A private address is not used as a substitute: the lookup still succeeds and the command goes
  // to host "". A droplet with no networks at all is an error instead, as the failure table shows.
  cloud.addDroplet(lab::makeDroplet(5, "server", {"harbor"}, {{"private", "10.10.0.5"}}));
  runner.on("", kKeyGrep, std::string("MASTER_KEY=k\n"));
  const auto key = getMasterkey(config, *context);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(*key, "k");
  EXPECT_THAT(runner.commandsOn(""), ElementsAre(kKeyGrep));
}

TEST_F(DiscoveryTest, Failures) {
  using Answer = test::ScriptedRunner::Answer;
  struct Row {
    std::string name;
    bool api;  // getAPI, or else getMasterkey
    std::function<void()> arrange;
    std::string error;  // the error's text; for a failing cloud API, a part of it
    bool ran;           // whether the grep was run at all
  };
  // Returns a step to run later, because the table is built before the loop resets the state. The
  // command and output are captured by copy, since these parameters are gone when the step runs.
  const auto answer = [&](const char* command, Answer output) {
    return [this, command, output] { runner.on(kServerMachine, command, output); };
  };
  // Blank and missing are told apart by the output. No output at all and "MW_DOMAIN=" both give
  // "api is blank", but "#MW_DOMAIN\nMW_DOMAINS=x\n" has text without the wanted name and gives
  // "no MW_DOMAIN setting".
  const std::vector<Row> rows = {
      {"no server droplet", true, [&] { cloud.clear(); }, "droplet not found", false},
      {"server under another tag", false,
       [&] {
         cloud.clear();
         cloud.addDroplet(lab::makeDroplet(6, "server", {"other"}, {{"public", kServerMachine}}));
       },
       "droplet not found", false},
      {"droplet without networks", true,
       [&] {
         cloud.clear();
         cloud.addDroplet(nlohmann::json{{"id", 7}, {"name", "server"}, {"tags", {"harbor"}}});
       },
       "no networks have been defined", false},
      {"cloud API failing", false, [&] { cloud.failNext(500); }, "500", false},
      {"login failed", true,
       answer(kDomainGrep, std::unexpected(Error{"error connecting to host 203.0.113.5 refused"})),
       "error connecting to host 203.0.113.5 refused", true},
      // A missing file or line makes grep exit non-zero: empty output.
      {"nothing found for the domain", true, answer(kDomainGrep, std::string()), "api is blank",
       true},
      {"nothing found for the key", false, answer(kKeyGrep, std::string()), "masterkey is blank",
       true},
      {"only other names", true, answer(kDomainGrep, std::string("#MW_DOMAIN\nMW_DOMAINS=x\n")),
       "no MW_DOMAIN setting in meshward.env", true},
      {"no \"=\" at all", false, answer(kKeyGrep, std::string("MASTER_KEY\n")),
       "no MASTER_KEY setting in meshward.env", true},
      {"empty domain", true, answer(kDomainGrep, std::string("MW_DOMAIN=\n")), "api is blank",
       true},
      {"empty key in quotes", false, answer(kKeyGrep, std::string("MASTER_KEY=\"\"\n")),
       "masterkey is blank", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a working setup and then breaks one thing. Both greps are scripted
    // again because the previous row may have replaced an answer.
    cloud.clear();
    addDroplet("server", kServerMachine);
    runner.on(kServerMachine, kDomainGrep, std::string("MW_DOMAIN=mesh.example.com\n"));
    runner.on(kServerMachine, kKeyGrep, std::string("MASTER_KEY=key\n"));
    row.arrange();
    // The runner keeps its calls across rows, so the row is judged by the increase: one if the
    // grep ran, none if the lookup failed before it.
    const size_t calls = runner.calls().size();

    const auto result = row.api ? getAPI(config, *context) : getMasterkey(config, *context);
    // The streamed *result is evaluated only when the assertion fails, which is when there is a
    // value to print.
    ASSERT_FALSE(result.has_value()) << *result;
    if (row.name == "cloud API failing") {
      EXPECT_THAT(result.error().text, HasSubstr(row.error));
    } else {
      EXPECT_EQ(result.error().text, row.error);
    }
    EXPECT_EQ(runner.calls().size(), calls + (row.ran ? 1 : 0));
  }
  // Checked once after all rows: failures are handed back as errors and leave the reporting to the
  // caller.
  EXPECT_THAT(records(), IsEmpty());
}

}  // namespace
}  // namespace mw::scenarios
