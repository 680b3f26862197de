// IP addresses and CIDR ranges: what parses, how it prints, and the range
// arithmetic the scenarios build on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "meshward/ip.hpp"

namespace mw::meshward {
namespace {

// Exercises address and range parsing, printing, stepping, containment and ordering as plain value
// operations, with no server involved. Most tests walk a table whose inputs and expected results
// are text, so each row goes through the parser and is compared in printed form. The helper here
// turns known-good text into an address for the tests that are not about parsing. On bad text it
// records a failure and returns a default address, so the test runs on but cannot pass.
IpAddress ip(std::string_view text) {
  auto parsed = parseAddress(text);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().text;
    return {};
  }
  return *parsed;
}

TEST(IpAddress, ParsesAndPrintsInCanonicalForm) {
  struct Row {
    std::string text;
    std::string printed;
    bool v6;
  };
  const std::vector<Row> rows = {
      {"10.101.0.5", "10.101.0.5", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"::", "::", true},
      {"::1", "::1", true},
      {"FD00:0:0:0:0:0:0:5", "fd00::5", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", true},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // one zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", true},
      {"fe80::", "fe80::", true},
      {"0001:00:000a::", "1:0:a::", true},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", true},  // IPv4-mapped keeps its dotted tail
      {"::10.1.2.3", "::a01:203", true},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parseAddress(row.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(parsed->toString(), row.printed);
    EXPECT_EQ(parsed->is6(), row.v6);
    EXPECT_EQ(parsed->bitLength(), row.v6 ? 128 : 32);
    // The printed form parses back to the same address.
    EXPECT_EQ(parseAddress(parsed->toString()), parsed);
  }
}

TEST(IpAddress, RejectsAnythingButOneAddress) {
  // Nothing is trimmed or filled in: spaces, ports, prefixes and zone names all make the text
  // invalid. With eight groups already written, "::" has nothing left to stand for, so it is
  // refused at either end.
  const std::vector<std::string> rows = {
      "",
      " 10.0.0.1",
      "10.0.0.1 ",
      "10.0.0",
      "10.0.0.1.2",
      "10.0.0.256",
      "10.0.0.01",  // leading zero
      "10..0.1",
      "10.0.0.1/24",
      "10.0.0.-1",
      "1.2.3.4:80",
      ":",
      ":::",
      "1::2::3",
      ":1::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1::2:3:4:5:6:7:8",
      "12345::",
      "g::1",
      "fe80::1%eth0",
      "1.2.3.4::",
      "::1.2.3",
      "::1.2.3.4:5",
      "::ffff:1.2.3.04",
      "localhost",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    const auto parsed = parseAddress(text);
    ASSERT_FALSE(parsed.has_value()) << parsed->toString();
    // The message quotes the input whole and unchanged, spaces included.
    EXPECT_EQ(parsed.error().text, "invalid IP address: " + text);
  }
}

TEST(Cidr, ParsesAddressPrefixAndRange) {
  struct Row {
    std::string text;
    std::string address;
    int prefix;
    std::string network;
    std::string broadcast;
  };
  const std::vector<Row> rows = {
      {"10.101.0.5/16", "10.101.0.5", 16, "10.101.0.0", "10.101.255.255"},
      {"10.1.2.3/23", "10.1.2.3", 23, "10.1.2.0", "10.1.3.255"},
      {"192.168.7.9/32", "192.168.7.9", 32, "192.168.7.9", "192.168.7.9"},
      {"192.168.7.9/31", "192.168.7.9", 31, "192.168.7.8", "192.168.7.9"},
      {"8.8.8.8/0", "8.8.8.8", 0, "0.0.0.0", "255.255.255.255"},
      {"10.0.0.1/08", "10.0.0.1", 8, "10.0.0.0", "10.255.255.255"},
      {"fd00::5/64", "fd00::5", 64, "fd00::", "fd00::ffff:ffff:ffff:ffff"},
      {"fd00:1:2:3::9/56", "fd00:1:2:3::9", 56, "fd00:1:2::", "fd00:1:2:ff:ffff:ffff:ffff:ffff"},
      {"::1/128", "::1", 128, "::1", "::1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto cidr = parseCidr(row.text);
    ASSERT_TRUE(cidr.has_value()) << cidr.error().text;
    // The address keeps its host bits after parsing; only network() and masked() clear them.
    EXPECT_EQ(cidr->address.toString(), row.address);
    EXPECT_EQ(cidr->prefixLength, row.prefix);
    EXPECT_EQ(cidr->network().toString(), row.network);
    EXPECT_EQ(cidr->broadcast().toString(), row.broadcast);
    EXPECT_EQ(cidr->masked().toString(), row.network + "/" + std::to_string(row.prefix));
  }
}

TEST(Cidr, RejectsTextThatIsNotAddressSlashPrefix) {
  // The largest prefix depends on the family, so 33 fails for IPv4 and 129 for IPv6. A sign, a
  // space or a second slash is refused too, and a shortened address such as 10.101.0 is not padded
  // with zeros.
  const std::vector<std::string> rows = {
      "10.101.0.5",  // bare address
      "",
      "10.101.0.5/",
      "/16",
      "10.101.0.5/33",
      "10.101.0.5/-1",
      "10.101.0.5/+8",
      "10.101.0.5/1a",
      "10.101.0.5/16 ",
      " 10.101.0.5/16",
      "10.101.0.5/16/8",
      "fd00::/129",
      "fe80::1%eth0/64",
      "10.101.0/16",
      "10.101.0.5//16",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    const auto cidr = parseCidr(text);
    ASSERT_FALSE(cidr.has_value()) << cidr->toString();
    // The whole text is quoted even when only the address or only the prefix is at fault.
    EXPECT_EQ(cidr.error().text, "invalid CIDR address: " + text);
  }
}

TEST(IpAddress, StepsWithCarryAndReportsOverflow) {
  struct Row {
    std::string from;
    std::optional<std::string> next;
    std::optional<std::string> prev;
  };
  // A step carries or borrows across as many octets or groups as it must: one below fd00:: is fcff
  // followed by seven groups of ffff. At either end of a family the result is nullopt; the value
  // does not wrap round.
  const std::vector<Row> rows = {
      {"10.0.0.1", "10.0.0.2", "10.0.0.0"},
      {"10.0.0.255", "10.0.1.0", "10.0.0.254"},
      {"10.255.255.255", "11.0.0.0", "10.255.255.254"},
      {"10.1.0.0", "10.1.0.1", "10.0.255.255"},
      {"255.255.255.255", std::nullopt, "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", std::nullopt},
      {"fd00::ffff", "fd00::1:0", "fd00::fffe"},
      {"fd00::", "fd00::1", "fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"::", "::1", std::nullopt},
  };
  // Keeps nullopt as it is and turns an address into text, so a step off the end compares directly
  // with the row.
  const auto text = [](const std::optional<IpAddress>& a) {
    return a ? std::optional(a->toString()) : std::nullopt;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    const IpAddress from = ip(row.from);
    EXPECT_EQ(text(from.next()), row.next);
    EXPECT_EQ(text(from.prev()), row.prev);
    // IPv4 never spills into IPv6 or the other way round.
    if (const auto next = from.next()) {
      EXPECT_EQ(next->family(), from.family());
    }
  }
}

TEST(Cidr, ContainsOnlyAddressesOfItsFamilyAndPrefix) {
  const auto range = *parseCidr("10.101.0.9/16");
  const auto range6 = *parseCidr("fd00::/64");
  // A zero prefix matches every IPv4 address but still no IPv6 one, so the family has to be
  // compared as well as the prefix bits.
  const auto everything = *parseCidr("0.0.0.0/0");
  struct Row {
    // Points at the ranges declared above, which must outlive the rows.
    const Cidr* cidr;
    std::string address;
    bool inside;
  };
  const std::vector<Row> rows = {
      {&range, "10.101.0.0", true},     {&range, "10.101.255.255", true},
      {&range, "10.101.37.4", true},    {&range, "10.100.255.255", false},
      {&range, "10.102.0.0", false},    {&range, "::ffff:10.101.0.1", false},
      {&range6, "fd00::1", true},       {&range6, "fd00::ffff:ffff:ffff:ffff", true},
      {&range6, "fd00:0:0:1::", false}, {&range6, "10.101.0.1", false},
      {&everything, "255.1.2.3", true}, {&everything, "::", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cidr->toString() + " " + row.address);
    EXPECT_EQ(row.cidr->contains(ip(row.address)), row.inside);
  }
}

TEST(IpAddress, OrdersByFamilyThenValue) {
  std::vector<IpAddress> addresses = {ip("fd00::1"),  ip("10.0.0.10"),     ip("::ffff:1.2.3.4"),
                                      ip("10.0.0.9"), ip("9.255.255.255"), ip("::1")};
  std::sort(addresses.begin(), addresses.end());
  std::vector<std::string> printed;
  for (const auto& a : addresses) {
    printed.push_back(a.toString());
  }
  EXPECT_THAT(printed, ::testing::ElementsAre("9.255.255.255", "10.0.0.9", "10.0.0.10", "::1",
                                              "::ffff:1.2.3.4", "fd00::1"));
  // The mapped form is an IPv6 address and never equals the IPv4 address it embeds, in line with
  // its place among the IPv6 entries above.
  EXPECT_NE(ip("::ffff:1.2.3.4"), ip("1.2.3.4"));
}

TEST(IpAddress, IsWrittenAsItsTextInLogsAndJson) {
  const std::vector<IpAddress> list = {ip("10.101.0.5"), ip("fd00::5")};
  // The list is converted element by element, so this covers addresses nested in a container as
  // well as single ones.
  EXPECT_EQ(nlohmann::ordered_json(list).dump(), R"(["10.101.0.5","fd00::5"])");
  const log::Logger logger(std::nullopt, {});
  const std::string line = logger.format(log::Level::Info, "m", {{"ip", ip("fd00::5")}},
                                         std::source_location::current());
  // Only the field is matched, because the rest of the line holds details this test does not fix.
  EXPECT_THAT(line, ::testing::HasSubstr(R"("ip":"fd00::5")"));
}

}  // namespace
}  // namespace mw::meshward
