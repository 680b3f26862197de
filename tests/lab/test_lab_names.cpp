// Labs side by side: every name a lab gives what it makes comes from the
// lab's own name, the default lab keeps the names of the single lab, and no
// lab claims another's namespaces or links.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/lab_names.hpp"
#include "lab/layout.hpp"
#include "support/process.hpp"

namespace mw::test {
namespace {

// Checks how a lab's name decides what the lab owns on the host. The tests go from the name itself
// to the names derived from it, then to the reverse question of which lab a given name belongs to.
// After that come the address blocks, the JSON description that carries name and block from one
// run to the next, and last the lab binary started as a process. An empty string stands for the
// default lab in all of these calls.
TEST(LabNamesTest, NamesThatAreNotShortLowercaseWordsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"n1", ""},
      {"abcdefgh", ""},
      {"abcdefghi",
       "the lab name \"abcdefghi\" is too long: the lab's interface names leave room for 8 "
       "characters"},
      {"N1",
       "the lab name \"N1\" is not valid: use lowercase letters and digits, starting with a "
       "letter"},
      {"1lab",
       "the lab name \"1lab\" is not valid: use lowercase letters and digits, starting "
       "with a letter"},
      {"a-b",
       "the lab name \"a-b\" is not valid: use lowercase letters and digits, starting with "
       "a letter"},
      {"a/b",
       "the lab name \"a/b\" is not valid: use lowercase letters and digits, starting with "
       "a letter"},
      {"a b",
       "the lab name \"a b\" is not valid: use lowercase letters and digits, starting with "
       "a letter"},
  };
  // An empty error text marks a name that must be accepted, so both expectations hang on that one
  // column. abcdefgh has 8 characters and passes; abcdefghi has 9 and is refused for its length,
  // not its letters.
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    const auto checked = lab::checkLabName(name);
    EXPECT_EQ(checked.has_value(), error.empty());
    EXPECT_EQ(checked ? "" : checked.error().text, error);
  }
}

TEST(LabNamesTest, TheDefaultLabKeepsItsNamesAndANamedLabDerivesItsOwn) {
  struct Case {
    std::string lab, netns, bridge, link, table, dir, lock;
  };
  // The default lab's names follow a pattern of their own, with no separator before the index in
  // mwlv3, while a named lab puts its name after mw. The nft table takes an underscore, mw_n1,
  // where the bridge takes a dash.
  const Case cases[] = {
      {"", "mwlab-egress", "mwlab0", "mwlv3", "mwlab", "/run/meshward-lab",
       "/run/meshward-lab.lock"},
      {"n1", "mw-n1-egress", "mw-n1", "mw-n1-3", "mw_n1", "/run/meshward-lab-n1",
       "/run/meshward-lab-n1.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lab);
    EXPECT_EQ(lab::namespaceName(c.lab, "egress"), c.netns);
    EXPECT_EQ(lab::bridgeName(c.lab), c.bridge);
    EXPECT_EQ(lab::hostLinkName(c.lab, 3), c.link);
    EXPECT_EQ(lab::nftTableName(c.lab), c.table);
    EXPECT_EQ(lab::defaultLabDir(c.lab), c.dir);
    EXPECT_EQ(lab::labLockPath(c.lab), c.lock);
  }
  // The longest link of the longest name still fits an interface name.
  EXPECT_EQ(lab::hostLinkName("abcdefgh", 209), "mw-abcdefgh-209");
  // Linux keeps an interface name in 16 bytes with the closing null, so 15 characters are the most
  // that fit. Here mw- takes 3, the name 8, the dash 1 and the index 3, exactly 15. A longer name
  // or a four-digit index would no longer fit.
  EXPECT_LE(lab::hostLinkName("abcdefgh", 209).size(), 15U);
}

TEST(LabNamesTest, NoLabClaimsAnotherLabsNamespacesOrLinks) {
  struct Case {
    std::string lab, thing;
    bool netns, link;
  };
  // The hard rows are those where one name begins another: mw-n12-3 starts with mw-n1 but is not
  // lab n1's, so a check by bare prefix fails here. In the last row, lab lv3 must not claim mwlv3,
  // the default lab's link; the dash in mw-lv3 keeps the two apart.
  const Case cases[] = {
      {"", "mwlab-egress", true, false},    {"", "mwlab0", false, true},
      {"", "mwlv12", false, true},          {"", "mw-n1-egress", false, false},
      {"", "mw-n1-3", false, false},        {"", "mw-n1", false, false},
      {"n1", "mw-n1-egress", true, false},  {"n1", "mw-n1", false, true},
      {"n1", "mw-n1-3", false, true},       {"n1", "mw-n12-egress", false, false},
      {"n1", "mw-n12-3", false, false},     {"n1", "mw-n12", false, false},
      {"n1", "mwlab-egress", false, false}, {"n1", "mwlab0", false, false},
      {"n1", "mwlv3", false, false},        {"lv3", "mwlv3", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lab + " " + c.thing);
    // Things with egress in their name are put to the namespace check and the rest to the link
    // check, so a row tests the flag that fits its kind of thing.
    if (c.thing.starts_with("mwlab-") || c.thing.find("egress") != std::string::npos) {
      EXPECT_EQ(lab::labOwnsNamespace(c.lab, c.thing), c.netns);
    } else {
      EXPECT_EQ(lab::labOwnsLink(c.lab, c.thing), c.link);
    }
  }
}

TEST(LabNamesTest, ANamedLabTakesTheLowestBlockNoHostAddressIsIn) {
  EXPECT_EQ(lab::blockAddress(0, 1), "198.18.0.1");
  EXPECT_EQ(lab::blockAddress(1, 10), "198.18.1.10");
  EXPECT_EQ(lab::blockAddress(258, 2), "198.19.2.2");
  const std::vector<std::pair<std::string, int>> blocks = {
      {"198.18.0.1/24", 0},   {"198.18.3.1", 3},  {"198.19.0.7/24", 256}, {"198.19.255.1", 511},
      {"198.17.255.255", -1}, {"198.20.0.1", -1}, {"10.0.0.1/8", -1},     {"not an address", -1}};
  for (const auto& [address, block] : blocks) {
    EXPECT_EQ(lab::blockOf(address), block) << address;
  }
  // Block 0 is the default lab's, up or not.
  EXPECT_EQ(lab::freeBlock({"127.0.0.1/8"}), 1);
  EXPECT_EQ(lab::freeBlock({"198.18.0.1/24", "198.18.1.1/24", "198.18.3.1/24"}), 2);
  std::vector<std::string> all;
  // Counting from 1 leaves block 0 out of the list, and freeBlock must still report a full range
  // instead of handing out 0.
  for (int block = 1; block < 512; ++block) {
    all.push_back(lab::blockAddress(block, 1) + "/24");
  }
  EXPECT_EQ(lab::freeBlock(all).error().text, "every /24 of 198.18.0.0/15 is in use on this host");
  // Index 0 holds block 1, so index 299 holds block 300, which then is the only gap to find.
  all.erase(all.begin() + 299);
  EXPECT_EQ(lab::freeBlock(all), 300);
}

TEST(LabNamesTest, TheDescriptionKeepsTheLabsNameAndBlockAndOldOnesAreTheDefaultLab) {
  lab::Lab named;
  named.name = "n2";
  named.block = 7;
  lab::Machine egress;
  egress.name = "egress";
  egress.index = 3;
  // A machine builds its namespace and link names from its own lab member, so that member has to
  // be right again after reading back, not just the lab's name.
  egress.lab = "n2";
  named.machines.push_back(egress);
  const auto back = lab::labFromJson(lab::toJson(named));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->name, "n2");
  EXPECT_EQ(back->block, 7);
  EXPECT_EQ(back->hostAddress(), "198.18.7.1");
  EXPECT_EQ(back->internetUplink(), "198.18.7.2");
  EXPECT_EQ(back->bridge(), "mw-n2");
  ASSERT_EQ(back->machines.size(), 1U);
  EXPECT_EQ(back->machines[0].netns(), "mw-n2-egress");
  EXPECT_EQ(back->machines[0].hostLink(), "mw-n2-3");

  // A description written before labs had names.
  const auto old = lab::labFromJson(nlohmann::json::parse(
      R"({"dir": "/run/meshward-lab", "machines": [{"name": "egress", "index": 3}]})"));
  // With no name and no block in the text, reading falls back to the empty name and block 0, which
  // yields the old names and 198.18.0.1.
  ASSERT_TRUE(old) << old.error().text;
  EXPECT_EQ(old->name, "");
  EXPECT_EQ(old->hostAddress(), "198.18.0.1");
  EXPECT_EQ(old->machines[0].netns(), "mwlab-egress");
  EXPECT_EQ(old->machines[0].hostLink(), "mwlv3");

  // One bad member is enough to refuse the whole description. 512 is one past the last block, and
  // ../x would otherwise end up in names and paths built from it.
  for (const char* bad : {R"({"name": "../x"})", R"({"name": "n1", "block": 512})"}) {
    const auto refused = lab::labFromJson(nlohmann::json::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text, "bad lab description: its name or block is not valid");
  }
}

// The command line refuses a bad name before it touches anything.
TEST(LabNamesTest, TheCommandLineRefusesABadNameWithAnErrorLine) {
  const std::vector<std::vector<std::string>> calls = {
      {"down", "--name", "toolongname"},
      {"status", "--name", "Bad"},
  };
  for (const auto& call : calls) {
    std::vector<std::string> argv = {MW_LAB_BINARY};
    argv.insert(argv.end(), call.begin(), call.end());
    ProcessOptions options;
    options.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    const auto run = runProcess(argv, options);
    EXPECT_EQ(run.exitCode, 1);
    // The expected text stops after "is " because the two calls fail for different reasons, one
    // for length and one for its capital letter.
    EXPECT_THAT(run.err, ::testing::StartsWith("Error: the lab name \"" + call[2] + "\" is "));
    EXPECT_EQ(run.out, "");
  }
  // The name can also come from the environment, and it passes the same check as one given with
  // --name.
  ProcessOptions fromEnvironment;
  fromEnvironment.env["MESHWARD_LAB_NAME"] = "x.y";
  const auto run = runProcess({MW_LAB_BINARY, "status"}, fromEnvironment);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "Error: the lab name \"x.y\" is not valid: use lowercase letters and digits, starting "
            "with a letter\n");
}

}  // namespace
}  // namespace mw::test
