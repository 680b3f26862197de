/*
 * Parses IPv4 and IPv6 text into a fixed 16-byte buffer with a family tag, and does ordering,
 * stepping, prefix arithmetic and formatting on those bytes. parseAddress picks a parser by the
 * presence of a colon, and parseCidr builds on it. Bytes are kept in network order, which lets
 * comparison and carrying work directly on the array. IPv4 uses the first four bytes and leaves
 * the rest zero, and equality and ordering rely on that. Range checks reduce addresses to their
 * network form through withHostBits.
 */
#include "meshward/ip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace mw::meshward {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Four decimal parts of one to three digits, no leading zeros, each at most 255.
std::optional<std::array<std::uint8_t, 4>> parseDotted(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = pos;
    int value = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      // Checked after each digit, so value never grows past 2559 and cannot overflow however long
      // the input is. "256" goes 2, 25, 256 and is refused at its last digit; "0000" is refused by
      // the length test.
      if (pos - start > 3 || value > 255) {
        return std::nullopt;
      }
    }
    const std::size_t digits = pos - start;
    // Refuses an empty part, as in "1..2.3", and a leading zero, as in "01", while a lone "0"
    // passes.
    if (digits == 0 || (digits > 1 && text[start] == '0')) {
      return std::nullopt;
    }
    out.at(part) = static_cast<std::uint8_t>(value);
    ++part;
    // Leaves before looking for another dot. Whatever follows the fourth part, such as ".5" in
    // "1.2.3.4.5", is caught by the end-of-text test after the loop.
    if (part == 4) {
      break;
    }
    if (pos >= text.size() || text[pos] != '.') {
      return std::nullopt;
    }
    ++pos;
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return out;
}

// Colon-separated groups of one to four hex digits; the last one may be a
// dotted IPv4 address (two groups) when v4Tail is allowed. An empty text holds
// no groups.
bool parseGroups(std::string_view text, bool v4Tail, std::vector<std::uint16_t>& out) {
  // Tested only once, before the loop, so that "::1" may have nothing ahead of its "::". Text that
  // runs out after a colon, as in "1:", reaches the loop as an empty piece and is refused.
  if (text.empty()) {
    return true;
  }
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    if (piece.find('.') != std::string_view::npos) {
      // A dotted piece must be the last one, so a colon after it is an error.
      if (!v4Tail || colon != std::string_view::npos) {
        return false;
      }
      const auto v4 = parseDotted(piece);
      if (!v4) {
        return false;
      }
      out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    if (piece.empty() || piece.size() > 4) {
      return false;
    }
    // At most four hex digits reach this loop, so the value fits the 16 bits it is narrowed to
    // below.
    unsigned value = 0;
    for (const char c : piece) {
      const int digit = hexValue(c);
      if (digit < 0) {
        return false;
      }
      value = (value << 4U) | static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(colon + 1);
  }
}

std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  // Splits at the first "::" only. A second one leaves an empty piece in the part after it, which
  // parseGroups refuses, so "1::2::3" fails.
  const std::size_t ellipsis = text.find("::");
  if (ellipsis == std::string_view::npos) {
    if (!parseGroups(text, true, head) || head.size() != 8) {
      return std::nullopt;
    }
  } else {
    const std::string_view before = text.substr(0, ellipsis);
    const std::string_view after = text.substr(ellipsis + 2);
    // A dotted tail is allowed only after the "::", because before it the address would not end
    // there.
    if (!parseGroups(before, false, head) || !parseGroups(after, true, tail)) {
      return std::nullopt;
    }
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) {
      return std::nullopt;
    }
  }
  std::array<std::uint8_t, 16> out{};
  auto put = [&out](std::size_t group, std::uint16_t value) {
    out.at(group * 2) = static_cast<std::uint8_t>(value >> 8U);
    out.at(group * 2 + 1) = static_cast<std::uint8_t>(value & 0xffU);
  };
  for (std::size_t i = 0; i < head.size(); ++i) {
    put(i, head[i]);
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // Tail groups are aligned to the end and the gap keeps its zeros: for "fe80::1" the head fills
    // group 0 and the single tail group lands at 8 - 1 + 0 = 7.
    put(8 - tail.size() + i, tail[i]);
  }
  return out;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

std::string dotted(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return fmt::format("{}.{}.{}.{}", a, b, c, d);
}

// Applies the prefix to the address: bits past it cleared or set.
IpAddress withHostBits(const IpAddress& ip, int prefixLength, bool set) {
  const auto src = ip.bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(src.begin(), src.end(), bytes.begin());
  for (int bit = prefixLength; bit < ip.bitLength(); ++bit) {
    // Bit 19, for example, is in byte 2 with mask 0x80 >> 3 = 0x10.
    const auto mask = static_cast<std::uint8_t>(0x80U >> static_cast<unsigned>(bit % 8));
    auto& byte = bytes.at(static_cast<std::size_t>(bit / 8));
    byte = set ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
  }
  if (ip.is4()) {
    return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  return IpAddress::v6(bytes);
}

}  // namespace

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddress ip;
  ip.family_ = Family::V4;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.family_ = Family::V6;
  ip.bytes_ = bytes;
  return ip;
}

std::span<const std::uint8_t> IpAddress::bytes() const {
  return {bytes_.data(), is4() ? std::size_t{4} : std::size_t{16}};
}

std::string IpAddress::toString() const {
  const auto& b = bytes_;
  if (is4()) {
    return dotted(b[0], b[1], b[2], b[3]);
  }
  // Must come before the general group form, which would write the last four bytes as hex.
  if (isV4Mapped(b)) {
    return "::ffff:" + dotted(b[12], b[13], b[14], b[15]);
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups.at(i) = (static_cast<unsigned>(b.at(2 * i)) << 8U) | b.at(2 * i + 1);
  }
  // The longest run of at least two zero groups becomes "::".
  int bestStart = -1;
  // Starting at 1 with a strict comparison below keeps a single zero group written out as "0" and
  // lets the first of two equally long runs win.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups.at(static_cast<std::size_t>(i)) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups.at(static_cast<std::size_t>(j)) == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run, the loop's own increment taking the last step. For
      // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so i becomes 6, then 7, and the
      // result is 2001:db8::1.
      i += bestLength - 1;
      continue;
    }
    // After "::" the text already ends in a colon, and adding another would give three.
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    out += fmt::format("{:x}", groups.at(static_cast<std::size_t>(i)));
  }
  return out;
}

std::optional<IpAddress> IpAddress::next() const {
  IpAddress out = *this;
  const auto size = static_cast<int>(bytes().size());
  for (int i = size - 1; i >= 0; --i) {
    auto& byte = out.bytes_.at(static_cast<std::size_t>(i));
    if (byte != 0xff) {
      ++byte;
      return out;
    }
    byte = 0;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::prev() const {
  IpAddress out = *this;
  const auto size = static_cast<int>(bytes().size());
  for (int i = size - 1; i >= 0; --i) {
    auto& byte = out.bytes_.at(static_cast<std::size_t>(i));
    if (byte != 0) {
      --byte;
      return out;
    }
    byte = 0xff;
  }
  return std::nullopt;
}

std::strong_ordering IpAddress::operator<=>(const IpAddress& other) const {
  if (family_ != other.family_) {
    return is4() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Comparing the arrays byte by byte gives numeric order because the most significant byte comes
  // first.
  return bytes_ <=> other.bytes_;
}

std::expected<IpAddress, Error> parseAddress(std::string_view text) {
  // A colon decides the family, so a dotted text without one is never tried as IPv6. Each parser
  // must consume the whole text, which is what refuses blanks, zones and prefix lengths.
  if (text.find(':') == std::string_view::npos) {
    if (const auto v4 = parseDotted(text)) {
      return IpAddress::v4(*v4);
    }
  } else if (const auto v6 = parseV6(text)) {
    return IpAddress::v6(*v6);
  }
  return std::unexpected(errorf("invalid IP address: {}", text));
}

IpAddress Cidr::network() const {
  return withHostBits(address, prefixLength, false);
}

IpAddress Cidr::broadcast() const {
  return withHostBits(address, prefixLength, true);
}

bool Cidr::contains(const IpAddress& ip) const {
  return ip.family() == address.family() && withHostBits(ip, prefixLength, false) == network();
}

std::string Cidr::toString() const {
  return fmt::format("{}/{}", address.toString(), prefixLength);
}

std::expected<Cidr, Error> parseCidr(std::string_view text) {
  const auto invalid = [text] { return std::unexpected(errorf("invalid CIDR address: {}", text)); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return invalid();
  }
  const auto address = parseAddress(text.substr(0, slash));
  if (!address) {
    return invalid();
  }
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty()) {
    return invalid();
  }
  int length = 0;
  for (const char c : prefix) {
    if (!isDigit(c)) {
      return invalid();
    }
    length = length * 10 + (c - '0');
    // Tested after each digit, which bounds length and keeps a long run of digits from
    // overflowing: "33" on an IPv4 address stops at 33 > 32.
    if (length > address->bitLength()) {
      return invalid();
    }
  }
  // The address is stored as written, host bits included; callers who want the range's base use
  // network or masked.
  return Cidr{*address, length};
}

void to_json(nlohmann::ordered_json& out, const IpAddress& value) {
  out = value.toString();
}

// nlohmann's plain and ordered JSON are separate types, so each needs its own overload for the
// conversion to be found.
void to_json(nlohmann::json& out, const IpAddress& value) {
  out = value.toString();
}

}  // namespace mw::meshward
