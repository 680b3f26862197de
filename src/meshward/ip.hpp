#pragma once
// IP addresses and CIDR ranges: parsing, text forms, ordering and the range
// arithmetic the scenarios use to pick mesh addresses.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::meshward {

// One IPv4 or IPv6 address, without prefix length or zone. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is an IPv6 address and is written that way.
class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // The IPv4 address 0.0.0.0.
  IpAddress() = default;

  static IpAddress v4(const std::array<std::uint8_t, 4>& bytes);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  [[nodiscard]] Family family() const { return family_; }
  [[nodiscard]] bool is4() const { return family_ == Family::V4; }
  [[nodiscard]] bool is6() const { return family_ == Family::V6; }
  // 32 or 128.
  [[nodiscard]] int bitLength() const { return is4() ? 32 : 128; }
  // The address in network byte order: 4 or 16 bytes.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const;

  // Dotted decimal for IPv4; for IPv6 lower-case hex groups with the longest run
  // of two or more zero groups written as "::" (the first one on a tie), and an
  // IPv4-mapped address with a dotted tail.
  [[nodiscard]] std::string toString() const;

  // The next address, or nothing when this is the last address of its family.
  [[nodiscard]] std::optional<IpAddress> next() const;
  // The previous address, or nothing when this is the first address of its family.
  [[nodiscard]] std::optional<IpAddress> prev() const;

  // IPv4 addresses order before IPv6 addresses; within a family by value.
  std::strong_ordering operator<=>(const IpAddress& other) const;
  bool operator==(const IpAddress& other) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

// Parses exactly one address: dotted IPv4 (four decimal parts, no leading zeros)
// or IPv6 text (with "::" and an optional dotted IPv4 tail). Anything else,
// including a prefix length, a zone or surrounding blanks, is an error reading
// "invalid IP address: <text>".
std::expected<IpAddress, Error> parseAddress(std::string_view text);

// An address with a prefix length, as written in CIDR text.
struct Cidr {
  IpAddress address;
  int prefixLength = 0;

  // The address with every bit past the prefix cleared.
  [[nodiscard]] IpAddress network() const;
  // The address with every bit past the prefix set (the IPv4 broadcast address,
  // the last address of an IPv6 range).
  [[nodiscard]] IpAddress broadcast() const;
  // Whether ip lies in this range (same family, same prefix bits).
  [[nodiscard]] bool contains(const IpAddress& ip) const;
  // The range with its network address: 10.1.2.3/16 gives 10.1.0.0/16.
  [[nodiscard]] Cidr masked() const { return Cidr{network(), prefixLength}; }
  // "<address>/<prefix length>".
  [[nodiscard]] std::string toString() const;

  bool operator==(const Cidr&) const = default;
};

// Parses "<address>/<prefix length>" with a decimal prefix length of at most
// the address's bit length. The error reads "invalid CIDR address: <text>".
std::expected<Cidr, Error> parseCidr(std::string_view text);

// Written as its text form.
void to_json(nlohmann::ordered_json& out, const IpAddress& value);
void to_json(nlohmann::json& out, const IpAddress& value);

}  // namespace mw::meshward
